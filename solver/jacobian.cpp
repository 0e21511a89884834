#include "solver/jacobian.h"

#include <array>

#include "solver/J3.h"
#include "solver/friction_gradient.h"

namespace ns48 {
namespace {

constexpr int kDim = 48;
constexpr int kFirst = 5, kLast = 11;  // rows and columns of the mode window

// A copy of the mode window of a field, zero outside it, in automatic
// storage. NTR reads some entries outside the window with a zero weight; on
// the copy they are zeros, whatever the caller's field holds there.
struct WindowCopy {
  complex data[16][16] = {};
  complex* rows[16];

  explicit WindowCopy(complex** u) {
    for (int r = 0; r < 16; ++r) rows[r] = data[r];
    for (int r = kFirst; r <= kLast; ++r)
      for (int c = kFirst; c <= kLast; ++c) data[r][c] = u[r][c];
  }
};

}  // namespace

void jacobian(complex** u, complex** F, double* J, int ly) {
  WindowCopy window(u);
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

double contraction_rate(complex** u, complex** F, int ly) {
  const detail::FrictionGradient g = detail::friction_gradient(u, F, ly);
  double trace = 0;
  for (int i = 0; i < kDim; ++i) trace += detail::friction_derivative(g, i, i);
  return -trace;
}

}  // namespace ns48
