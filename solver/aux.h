// Field helpers, friction coefficients, energy and rescaling, state checks,
// the parameter sheet and the square matrix product.
//
// A field is 16 row pointers, each to a row of 16 `complex`; mode
// k = (k1, k2) sits at row k1 + 8, column k2 + 8 (field.h). The mode window
// is |k1|, |k2| <= 3 (rows and columns 5 to 11). Window traversals run k1
// from -3 to 3 outside and k2 from -3 to 3 inside.
#pragma once

#include <cstdio>
#include <string>

#include "solver/complessi.h"

namespace ns48 {

// A zero-filled field (pointer array and rows), or nullptr when memory
// cannot be had. Release it with free_field().
complex** alloc_field();
// Releases the rows, then the pointer array; nullptr is ignored.
void free_field(complex** w);

void zero(complex** w);  // all 16 x 16 entries <- 0 + 0i
void Zero(complex* w);   // all 256 grid entries <- 0 + 0i

// Constant-enstrophy friction: Re sum |k|^2 F(-k) u(k) / sum |k|^4 |u(k)|^2.
double alfa(const complex* const* u, const complex* const* F);
// Constant-energy friction: Re sum F(-k) u(k) / sum |k|^2 |u(k)|^2.
// Neither guards its denominator: the zero state gives NaN.
double alfak(const complex* const* u, const complex* const* F);

// Energy sum |u(k)|^2 and enstrophy sum |k|^2 |u(k)|^2 over the whole window,
// each conjugate pair counted twice.
void EE(const complex* const* u, double* E, double* En);
// E, En and, in one pass, the friction coefficient of mode ly: the enstrophy
// kind for ly = 0, 1, the energy kind for ly = 2, 3; all three outputs 0 for
// any other ly.
void EEEN(const complex* const* u, const complex* const* F, double* a, double* E, double* En,
          int ly);
// Scales the 48 non-zero window entries by x = sqrt(Efix/En) (ly 0, 1),
// sqrt(Efix/E) (ly 2, 3) or 1, clears mode (0, 0); returns x.
double riscalaL(complex** u, int ly, double Efix);
// Scales the upper half plane onto enstrophy Efix and rebuilds the lower half
// plane as its conjugate mirror; mode (0, 0) untouched. Returns the factor.
double riscala(complex** u, double Efix);
// As riscala, onto energy Efix.
double riscalak(complex** u, double Efix);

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

// J3 <- J1 * J2 for d x d row-major matrices; J3 may be J1 or J2.
void JJ_J(const double* J1, const double* J2, double* J3, int d);

}  // namespace ns48
