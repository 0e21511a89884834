#include "solver/tangent.h"

#include <algorithm>
#include <array>
#include <cmath>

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

namespace {

// Beyond 2^kLargestExponent a row's squared length can overflow, below
// 2^-kLargestExponent underflow, though the row is finite and not zero.
constexpr int kLargestExponent = 500;

// The power of two that brings the largest entry of row j of W near 1, or
// 0 for a row within range (or with an entry not finite, which fails as
// it is).
int row_scale_exponent(const double* W, int j) {
  double largest = 0;
  for (int c = 0; c < kDim; ++c) {
    const double a = std::fabs(W[j * kDim + c]);
    if (!std::isfinite(a)) return 0;
    largest = std::max(largest, a);
  }
  if (largest == 0) return 0;
  const int e = std::ilogb(largest);
  return e > kLargestExponent || e < -kLargestExponent ? e : 0;
}

}  // namespace

// Modified Gram-Schmidt scales with each row: a row scaled by a power of
// two (exact) gives the same bits of every q and its length scaled exactly.
// So a row out of range is scaled into it, and its length scaled back; a
// set whose rows are all in range is never touched.
int qr_orthonormalise(double* W, double* r) {
  TangentSet t;
  std::array<double, kDim * kDim> q;
  std::array<int, kDim> e;
  bool scaled = false;
  for (int j = 0; j < kDim; ++j) scaled = (e[j] = row_scale_exponent(W, j)) != 0 || scaled;
  if (!scaled) {
    detail::to_working(W, t);
  } else {
    std::array<double, kDim * kDim> in_range;
    for (int i = 0; i < kDim * kDim; ++i) in_range[i] = std::ldexp(W[i], -e[i / kDim]);
    detail::to_working(in_range.data(), t);
  }
  const int failed = detail::gram_schmidt_in_order(t, r, q.data());
  if (scaled)
    for (int j = 0; j <= (failed < 0 ? kDim - 1 : failed); ++j) r[j] = std::ldexp(r[j], e[j]);
  if (failed < 0) std::copy(q.begin(), q.end(), W);
  return failed;
}

}  // namespace ns48
