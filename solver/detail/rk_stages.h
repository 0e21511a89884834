// The stages of the classical Runge-Kutta step, shared by rk and rk_tangent
// so that both advance the state by one set of operations. Internal to the
// library: drivers use rk4.h and tangent.h.
#pragma once

#include "solver/complessi.h"
#include "solver/constants.h"

namespace ns48::detail {

inline constexpr double rk_h = kTimeStep;  // 2^-13
inline constexpr double rk_hh = rk_h / 2;  // 2^-14
inline constexpr double rk_h6 = rk_h / 6;  // the double nearest 2^-13 / 6
static_assert(rk_h6 == 0x1.5555555555555p-16);

// Sees the state at which each stage of a step evaluates the vector field,
// before the next stage is formed.
class StageObserver {
 public:
  // y: u itself for stage 0; for stages 1 to 3 a scratch field, zero outside
  // the mode window, that lives for this call only. a: the friction
  // coefficient friction_coefficient(y, F, lyap) the stage applies.
  virtual void stage(int i, const complex* const* y, double a) = 0;

 protected:
  ~StageObserver() = default;
};

// u <- u + h/6 k1 + h/6 (2 (k2 + k3)) + h/6 k4 on the mode window, the
// classical step of the vector field of mode lyap, without the rescaling rk
// applies in modes 1 and 3. a0 is friction_coefficient(u, F, lyap), the
// coefficient of the first stage; each later stage forms its own once.
// observer, when given, sees the four stage states. The entries of u outside
// the window are left as they are; F is never written.
void unrescaled_step(complex** u, const complex* const* F, int lyap, double a0, StageObserver* observer);

// The rescaling that ends rk: onto enstrophy target (lyap 1) or energy target
// (lyap 3); nothing for other modes.
void rescale_onto(complex** u, int lyap, double target);

}  // namespace ns48::detail
