// The Jacobian of the vector field, its trace and the one-step tangent matrix.
//
// Coordinates and sign conventions are those of J3.h: real coordinate 2s is
// Re u(k_s), 2s + 1 is Im u(k_s) for the 24 upper-half-plane modes k_s, the
// lower half plane being the conjugate mirror; entry (i, j) of a 48 x 48
// row-major block is at i*48 + j.
#pragma once

#include "solver/complessi.h"

namespace ns48 {

// J <- the Jacobian J = JA - JN of the vector field that equazione evaluates
// in friction mode ly (2304 doubles, J(i, j) = df(i)/dx(j), not symmetrised):
// JA is the friction part ATR forms, JN the quadratic part NTR forms. jacob's
// J1 is I + h (J + J^T) / 2 of this J, bit for bit. Reads only the mode
// window of u and F and writes neither.
void jacobian(const complex* const* u, const complex* const* F, double* J, int ly);

// jacobian(u, F, J, ly), bit for bit, with the friction coefficient
// a = friction_coefficient(u, F, ly) of u given rather than formed again.
void jacobian(const complex* const* u, const complex* const* F, double* J, int ly, double a);

// sigma = -trace J, the phase-space contraction rate of the vector field of
// mode ly at u: the diagonal of J summed in coordinate order 0 ... 47, then
// negated, so that it equals -sum J(i, i) of jacobian bit for bit. The
// quadratic part adds nothing to the diagonal, so only the friction part is
// formed. For every finite state exactly 392 * 2^-11 = 0.19140625 in modes 0
// and 2, and 0 for modes other than 0 ... 3. Reads only the mode window of u
// and F, writes neither.
double contraction_rate(const complex* const* u, const complex* const* F, int ly);

// contraction_rate(u, F, ly), bit for bit, with the friction coefficient
// a = friction_coefficient(u, F, ly) of u given rather than formed again.
double contraction_rate(const complex* const* u, const complex* const* F, int ly, double a);

// J1 <- I + h (J + J^T) / 2 with h = 2^-13 (2304 doubles, row-major), where J
// is the Jacobian of the vector field that equazione evaluates: J = JA - JN,
// since equazione's quadratic term is -Q. Sets the entries of u outside the
// mode window to 0.
void jacob(complex** u, const complex* const* F, double* J1, int ly);

}  // namespace ns48
