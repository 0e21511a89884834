#include "solver/jacobian.h"

#include <array>

#include "solver/constants.h"
#include "solver/friction.h"
#include "solver/detail/friction_gradient.h"
#include "solver/detail/quadratic_part.h"
#include "solver/detail/simd.h"
#include "solver/detail/window.h"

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

// J1(i, t) <- delta(i, t) + ((J(t, i) + J(i, t)) h) / 2 with h = 2^-13, W x W
// tiles at a time: tile (i0, t0) of J and tile (t0, i0) transposed.
struct OneStepMatrix {
  template <int W>
  NS48_KERNEL static void run(const double* J, double* J1) {
    for (int i0 = 0; i0 < kDim; i0 += W) {
      for (int t0 = 0; t0 < kDim; t0 += W) {
        detail::Vec<W> mirror[W], mirrored[W];
#pragma GCC unroll 8
        for (int l = 0; l < W; ++l) detail::load(mirror[l], &J[(t0 + l) * kDim + i0]);
        detail::transpose<W>(mirrored, mirror);
#pragma GCC unroll 8
        for (int l = 0; l < W; ++l) {
          detail::Vec<W> direct, delta;
          detail::load(direct, &J[(i0 + l) * kDim + t0]);
          detail::deltas<W>(delta, i0 + l, t0);
          const detail::Vec<W> entry = delta + ((mirrored[l] + direct) * kTimeStep) * 0.5;
          detail::store(&J1[(i0 + l) * kDim + t0], entry);
        }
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

void jacob(complex** u, const complex* const* F, double* J1, int ly) {
  detail::clear_outside_window(u);
  std::array<double, kDim * kDim> J;
  jacobian(u, F, J.data(), ly);
  detail::dispatch<OneStepMatrix>(static_cast<const double*>(J.data()), J1);
}

}  // namespace ns48
