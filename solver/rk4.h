// One classical Runge-Kutta step.
#pragma once

#include "solver/complessi.h"

namespace ns48 {

// Advances u by h = 2^-13 with the vector field of friction mode lyap, then
// rescales onto enstrophy EN (lyap 1) or energy Ee (lyap 3). F is never
// written. The scratch fields and the vector field's grids live in automatic
// storage (46 KB) for the duration of the call; nothing survives it.
void rk(complex** u, const complex* const* F, int lyap);

// As rk(u, F, lyap), rescaling onto enstrophy `target` in mode 1 and onto
// energy `target` in mode 3; the other modes do not use it. With EN (mode 1)
// or Ee (mode 3) it is rk(u, F, lyap).
void rk(complex** u, const complex* const* F, int lyap, double target);

// As rk(u, F, lyap, target), bit for bit, for a caller that holds the
// friction coefficient a = friction_coefficient(u, F, lyap) of u (from its
// observables, say): the first stage applies a instead of forming it again.
void rk(complex** u, const complex* const* F, int lyap, double target, double a);

}  // namespace ns48
