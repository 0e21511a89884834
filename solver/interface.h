// The library's full interface: solver.h, which holds what a driver needs to
// integrate the flow and measure it, and every other function the library
// offers: the transforms, the mode numbering and the two parts of the
// one-step tangent matrix, the covariant Lyapunov vectors and their factor
// files, the record format of state files, the further complex functions,
// the field helpers, the diagnostics of a mode's kind, the growth bound, the
// checks of a state and of a vector set, the parameter sheet and the matrix
// product. The library itself calls few of them; they are kept for drivers
// and tests that work at this level.
#pragma once

#include <cstdio>
#include <string>

#include "solver/FF.h"
#include "solver/J3.h"
#include "solver/clv.h"
#include "solver/clv_store.h"
#include "solver/records.h"
#include "solver/solver.h"

namespace ns48 {

// Further complex functions (complessi.cpp).

complex CexpI(double _y);   // (cos y, sin y)
complex Cexp(complex _z);   // (e^re cos im, e^re sin im)

// Principal square root; a negative real number -x gives
// (sqrt(x) * cos(pi/2), sqrt(x)) whichever the sign of its zero imaginary part.
complex Csqrt(complex _z);

// Integer power by n successive products; n = -1 gives the reciprocal.
// A zero base with n <= 0 is fatal (fatal.h: the process ends, or
// ns48::Error is thrown) with
// "errore divisione per 0 in Cpow" and status 2. Exponents below -1 give the
// reciprocal of the power -n.
complex Cpow(complex _z, int n);

// C <- C * B for square matrices of order _s0 in row-pointer form.
// A receives _s0 newly allocated rows holding a second copy of the product;
// they belong to the caller, who releases each with free(). B may be C;
// A must be distinct from both. Nothing happens for _s0 <= 0.
void Cmatmul(complex** A, complex** C, const complex* const* B, int _s0);

// 1 * 2 * ... * _s in double precision; 1 for _s <= 0.
double fatt(int _s);

// Field helpers (aux.cpp).

// A zero-filled field (pointer array and rows), or nullptr when memory
// cannot be had. Release it with free_field().
complex** alloc_field();
// Releases the rows, then the pointer array; nullptr is ignored.
void free_field(complex** w);

void zero(complex** w);  // all 16 x 16 entries <- 0 + 0i
void Zero(complex* w);   // all 256 grid entries <- 0 + 0i

// Diagnostics of a mode's kind, and rescaling by a mode (aux.cpp).

// E, En and, in one pass, the friction coefficient of mode ly: the enstrophy
// kind for ly = 0, 1, the energy kind for ly = 2, 3; all three outputs 0 for
// any other ly.
void EEEN(const complex* const* u, const complex* const* F, double* a, double* E, double* En,
          int ly);
// Scales the 48 non-zero window entries by x = sqrt(Efix/En) (ly 0, 1),
// sqrt(Efix/E) (ly 2, 3) or 1, clears mode (0, 0); returns x.
double riscalaL(complex** u, int ly, double Efix);

// The growth bound of a state (Eqq.cpp).

// Largest |dudt(k)| / |u(k)| over the 48 window modes with u(k) != 0, where
// dudt is the vector field in friction mode lyap; 0 when all are 0.
// A NaN ratio never replaces the running maximum. NaN when its scratch
// field cannot be allocated.
double Massimo(const complex* const* u, const complex* const* F, int lyap);

// The check of a vector set (OGS.cpp).

// Sum of all dot products x_i . x_j of the d rows of x: d for an orthonormal set.
double prova(const double* x, int d);

// Checks of a state, the parameter sheet, the matrix product (aux.cpp).

// Reality defect sum |u(k) - conj(u(-k))| over the window. Prints one line
// "%2d %2d  x=%.14e z=%.14e" per defective entry; with c == '1' rebuilds the
// mirrors of the upper half plane. Always clears mode (0, 0).
double controllo(complex** u, char c);
// controllo for drivers: the same defect and repair, the lines going to
// `report` instead of standard output, or nowhere when it is nullptr.
double controllo(complex** u, char c, std::FILE* report);
// Euclidean norm of all 256 entries.
double modulo(const complex* const* F);

// The name of the parameter sheet of mode ly: "nsdati-16-15-13_11.<ly>".
std::string parameter_sheet_name(int ly);

// Writes the parameter sheet parameter_sheet_name(ly) in the current
// directory, replacing an older one. If it cannot be created, says so on
// standard error (file name and reason) and writes nothing.
void nsdat(int ly);
// nsdat(ly) in the directory `dir` (which must exist) rather than the
// current one, the same sheet byte for byte, failures reported alike;
// true when the whole sheet was written.
bool nsdat(int ly, const std::string& dir);

// J3 <- J1 * J2 for d x d row-major matrices; J3 may be J1 or J2.
void JJ_J(const double* J1, const double* J2, double* J3, int d);

}  // namespace ns48
