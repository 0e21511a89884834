// One classical Runge-Kutta step.
#pragma once

#include "solver/complessi.h"

namespace ns48 {

// Advances u by h = 2^-13 with the vector field of friction mode lyap, then
// rescales onto enstrophy EN (lyap 1) or energy Ee (lyap 3). F is never
// written. The scratch fields live in automatic storage (20 KB) for the
// duration of the call; nothing survives it.
void rk(complex** u, complex** F, int lyap);
// The same step, rescaled onto enstrophy target (lyap 1) or energy target
// (lyap 3) instead; target is not used in the other modes. rk(u, F, lyap) is
// this call with target EN or Ee, bit for bit.
void rk(complex** u, complex** F, int lyap, double target);

}  // namespace ns48
