#include "solver/jacobian.h"

#include <array>

#include "solver/J3.h"
#include "solver/constants.h"
#include "solver/friction.h"
#include "solver/friction_gradient.h"
#include "solver/quadratic_part.h"
#include "solver/simd.h"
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

// J <- JA, a row of entries at a time; off the diagonal the part with delta
// is the same in every lane, formed once a row.
struct FrictionPart {
  template <int W>
  NS48_KERNEL static void run(const detail::FrictionGradient* g, double* J) {
    for (int i = 0; i < kDim; ++i) {
      const double off_diagonal = detail::off_diagonal_part(g->w[i], g->al);
      for (int j = 0; j < kDim; j += W) {
        detail::Vec<W> A, entry;
        detail::load(A, &g->A[j]);
        if (j <= i && i < j + W) {
          detail::Vec<W> delta;
          detail::deltas<W>(delta, i, j);
          detail::friction_entry(entry, g->w[i], A, g->x[i], delta, g->al);
        } else {
          detail::friction_entry_less(entry, g->w[i], A, g->x[i], off_diagonal);
        }
        detail::store(&J[i * kDim + j], entry);
      }
    }
  }
};

}  // namespace

void jacobian(const complex* const* u, const complex* const* F, double* J, int ly) {
  jacobian(u, F, J, ly, friction_coefficient(u, F, ly));
}

void jacobian(const complex* const* u, const complex* const* F, double* J, int ly, double a) {
  const WindowCopy window(u);
  const detail::FrictionGradient g = detail::friction_gradient(window.rows, F, ly, a);
  // J = JA - JN, JN the derivative of Q as NTR forms it: the vector field's
  // quadratic term is -Q.
  detail::dispatch<FrictionPart>(&g, J);
  std::array<double*, kDim> rows;
  for (int i = 0; i < kDim; ++i) rows[i] = &J[i * kDim];
  detail::subtract_quadratic_part(&window.data[0][0], rows.data());
}

double contraction_rate(const complex* const* u, const complex* const* F, int ly) {
  return contraction_rate(u, F, ly, friction_coefficient(u, F, ly));
}

double contraction_rate(const complex* const* u, const complex* const* F, int ly, double a) {
  const detail::FrictionGradient g = detail::friction_gradient(u, F, ly, a);
  double trace = 0;
  for (int i = 0; i < kDim; ++i) trace += detail::friction_derivative(g, i, i);
  return -trace;
}

}  // namespace ns48
