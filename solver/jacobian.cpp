#include "solver/jacobian.h"

#include <array>

#include "solver/J3.h"
#include "solver/constants.h"
#include "solver/friction_gradient.h"
#include "solver/window.h"

namespace ns48 {
namespace {

// A copy of the mode window of a field, zero outside it, in automatic
// storage. NTR reads some entries outside the window with a zero weight; on
// the copy they are zeros, whatever the caller's field holds there.
struct WindowCopy {
  complex data[N0][N0] = {};
  complex* rows[N0];

  explicit WindowCopy(const complex* const* u) {
    for (int r = 0; r < N0; ++r) rows[r] = data[r];
    for_each_window_entry([&](int k1, int k2) { at(rows, k1, k2) = at(u, k1, k2); });
  }
};

}  // namespace

void jacobian(const complex* const* u, const complex* const* F, double* J, int ly) {
  const WindowCopy window(u);
  const detail::FrictionGradient g = detail::friction_gradient(window.rows, F, ly);
  std::array<double, kDim * kDim> jn{};
  std::array<double*, kDim> JN;
  for (int i = 0; i < kDim; ++i) JN[i] = &jn[i * kDim];
  NTR(window.rows, JN.data());
  // The vector field's quadratic term is -Q, whose derivative NTR forms.
  for (int i = 0; i < kDim; ++i)
    for (int j = 0; j < kDim; ++j)
      J[i * kDim + j] = detail::friction_derivative(g, i, j) - jn[i * kDim + j];
}

double contraction_rate(const complex* const* u, const complex* const* F, int ly) {
  const detail::FrictionGradient g = detail::friction_gradient(u, F, ly);
  double trace = 0;
  for (int i = 0; i < kDim; ++i) trace += detail::friction_derivative(g, i, i);
  return -trace;
}

}  // namespace ns48
