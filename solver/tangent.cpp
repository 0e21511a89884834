#include "solver/tangent.h"

#include <algorithm>
#include <array>

#include "solver/constants.h"
#include "solver/friction.h"
#include "solver/jacobian.h"
#include "solver/detail/rk_stages.h"
#include "solver/detail/tangent_kernels.h"

namespace ns48 {
namespace {

using detail::ImageUpdate;
using detail::TangentSet;

// The tangent step, one stage at a time as the state's step reaches it: the
// stage Jacobian is formed at the stage state and applied at once, each
// image K taken into the combinations as it is formed.
class TangentStages final : public detail::StageObserver {
 public:
  TangentStages(const complex* const* F, int lyap, const double* W) : F_(F), lyap_(lyap) {
    detail::to_working(W, w_);
  }

  void stage(int i, const complex* const* y, double a) override {
    jacobian(y, F_, J_.data(), lyap_, a);
    switch (i) {
      case 0:  // K1 = J(u) w; s = w + h/6 K1; t = w + h/2 K1
        detail::apply_matrix(J_.data(), w_, nullptr, ImageUpdate{&s_, &w_, detail::rk_h6},
                             ImageUpdate{&t_, &w_, detail::rk_hh});
        break;
      case 1:  // K2 = J(y2) t, kept for the combination; t' = w + h/2 K2
        detail::apply_matrix(J_.data(), t_, &k2_, ImageUpdate{&t2_, &w_, detail::rk_hh});
        break;
      case 2:  // K3 = J(y3) t'; s += h/6 (2 (K2 + K3)), the middle term; t = w + h K3
        detail::apply_matrix(J_.data(), t2_, nullptr, ImageUpdate{&s_, &s_, detail::rk_h6, &k2_},
                             ImageUpdate{&t_, &w_, detail::rk_h});
        break;
      case 3:  // K4 = J(y4) t; w = s + h/6 K4
        detail::apply_matrix(J_.data(), t_, nullptr, ImageUpdate{&w_, &s_, detail::rk_h6});
        break;
    }
  }

  void result(double* W) const { detail::from_working(w_, W); }

 private:
  const complex* const* F_;
  int lyap_;
  // Every entry the step reads it has written first: no clearing needed.
  std::array<double, kDim * kDim> J_;
  TangentSet w_, t_, t2_, k2_, s_;  // t and t': the stage points, read while the other is written
};

}  // namespace

void rk_tangent(complex** u, const complex* const* F, int lyap, double target, double* W) {
  rk_tangent(u, F, lyap, target, W, friction_coefficient(u, F, lyap));
}

void rk_tangent(complex** u, const complex* const* F, int lyap, double target, double* W, double a) {
  TangentStages tangent(F, lyap, W);
  detail::unrescaled_step(u, F, lyap, a, &tangent);
  detail::rescale_onto(u, lyap, target);
  tangent.result(W);
}

int qr_orthonormalise(double* W, double* r) {
  TangentSet t;
  std::array<double, kDim * kDim> q;
  detail::to_working(W, t);
  const int failed = detail::gram_schmidt_in_order(t, r, q.data());
  if (failed < 0) std::copy(q.begin(), q.end(), W);
  return failed;
}

}  // namespace ns48
