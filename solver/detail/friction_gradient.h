// The friction part of the vector field's Jacobian, shared by ATR, jacobian
// and contraction_rate so that all three form its entries alike. Internal to
// the library: drivers use the functions of J3.h and jacobian.h.
#pragma once

#include <array>

#include "solver/complessi.h"
#include "solver/constants.h"

namespace ns48::detail {

// What the derivative of the friction term -al(x) |k|^2 x needs, in the 48
// real coordinates of J3.h: the coefficient al of mode ly, its gradient A
// (zero unless ly is 1 or 3), the coordinates x and their weights w = |k|^2.
struct FrictionGradient {
  double al;
  std::array<double, kDim> A, x, w;
};

// Reads the mode window of u and F; writes neither. al is
// friction_coefficient(u, F, ly), which the caller has formed.
FrictionGradient friction_gradient(const complex* const* u, const complex* const* F, int ly, double al);

// entry <- entry (i, j) of the friction part JA, delta being 1 on the
// diagonal and 0 off it. A template, so that a vector kernel forms a row of
// entries with the same operations (T a vector of entries j, j + 1, ...);
// inlined into it, and by reference, so that no vector passes by value.
template <class T, class D>
[[gnu::always_inline]] inline void friction_entry_less(T& entry, double w_i, const T& A_j, double x_i,
                                                       const D& diagonal_part) {
  entry = -w_i * A_j * x_i - diagonal_part;
}
template <class T>
[[gnu::always_inline]] inline void friction_entry(T& entry, double w_i, const T& A_j, double x_i,
                                                  const T& delta, double al) {
  friction_entry_less(entry, w_i, A_j, x_i, delta * al * w_i);
}

// The part delta al w_i of the entries off the diagonal, where delta = 0.
inline double off_diagonal_part(double w_i, double al) { return 0.0 * al * w_i; }

inline double friction_derivative(const FrictionGradient& g, int i, int j) {
  double entry;
  friction_entry(entry, g.w[i], g.A[j], g.x[i], i == j ? 1.0 : 0.0, g.al);
  return entry;
}

}  // namespace ns48::detail
