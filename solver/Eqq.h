// The right-hand side of the model.
#pragma once

#include "solver/complessi.h"

namespace ns48 {

// dudt(k) = N(k) + F(k) - a |k|^2 u(k) for the 48 window modes, where N is the
// quadratic term evaluated pseudospectrally on the 16 x 16 grid and a is
//   2^-11 for lyap 0 and 2, alfa(u, F) for 1, alfak(u, F) for 3, 0 otherwise
// (friction_coefficient of friction.h).
// Every other entry of dudt is set to 0 + 0i. dudt must be a field of its
// own, distinct from u and F. Always returns 0.0.
double equazione(const complex* const* u, const complex* const* F, complex** dudt, int lyap);

}  // namespace ns48
