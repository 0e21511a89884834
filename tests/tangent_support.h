// Fixtures of the tangent-dynamics tests: central differences of maps of the
// 48 real coordinates of a field, and checks of 48 x 48 blocks and
// vector sets (row-major, 2304 doubles).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <random>
#include <utility>
#include <vector>

#include "support/fields.h"

namespace ns48::testing {

using Block = std::vector<double>;  // 48 x 48, row-major

// Central differences of a map of the state coordinates, df(i)/dx(j) at i*48 + j.
inline Block central_differences(Field& u, const std::function<Coords(const Field&)>& f,
                                 double eps) {
  const Coords x = coords(u);
  Block d(kDim * kDim);
  for (int j = 0; j < kDim; ++j) {
    Coords xp = x, xm = x;
    xp[j] += eps;
    xm[j] -= eps;
    set_coords(u, xp);
    const Coords fp = f(u);
    set_coords(u, xm);
    const Coords fm = f(u);
    for (int i = 0; i < kDim; ++i) d[i * kDim + j] = (fp[i] - fm[i]) / (2 * eps);
  }
  set_coords(u, x);
  return d;
}

inline Coords vector_field(const Field& u, const Field& F, int ly) {
  Field dudt;
  equazione(u.rows(), F.rows(), dudt.rows(), ly);
  return coords(dudt);
}

inline void expect_matrix_near(const Block& actual, const Block& expected, double tol) {
  for (int i = 0; i < kDim; ++i)
    for (int j = 0; j < kDim; ++j)
      EXPECT_NEAR(actual[i * kDim + j], expected[i * kDim + j], tol)
          << std::setprecision(17) << "entry (" << i << ", " << j << ")";
}

inline void expect_same_bits(const Block& actual, const Block& expected, const char* what) {
  for (std::size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(actual[i], expected[i]) << std::setprecision(17) << what << " entry " << i;
}

inline Block random_block(std::uint64_t seed) {
  std::mt19937_64 g(seed);
  Block m(kDim * kDim);
  for (double& x : m) x = uniform(g);
  return m;
}

inline double row_dot(const double* x, int i, int j, int d) {
  double sum = 0;
  for (int c = 0; c < d; ++c) sum += x[i * d + c] * x[j * d + c];
  return sum;
}

inline void expect_orthonormal(const Block& x, double tol) {
  for (int i = 0; i < kDim; ++i)
    for (int j = 0; j <= i; ++j)
      EXPECT_NEAR(row_dot(x.data(), i, j, kDim), i == j, tol) << "rows " << i << ", " << j;
}

// log |det m| by Gaussian elimination with partial pivoting in long double.
inline double log_abs_det(const Block& m) {
  std::vector<long double> a(m.begin(), m.end());
  long double log_det = 0;
  for (int j = 0; j < kDim; ++j) {
    int p = j;
    for (int i = j + 1; i < kDim; ++i)
      if (std::fabs(a[i * kDim + j]) > std::fabs(a[p * kDim + j])) p = i;
    for (int c = 0; c < kDim; ++c) std::swap(a[j * kDim + c], a[p * kDim + c]);
    log_det += std::log(std::fabs(a[j * kDim + j]));
    for (int i = j + 1; i < kDim; ++i) {
      const long double f = a[i * kDim + j] / a[j * kDim + j];
      for (int c = j; c < kDim; ++c) a[i * kDim + c] -= f * a[j * kDim + c];
    }
  }
  return static_cast<double>(log_det);
}

}  // namespace ns48::testing
