#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <string>
#include <vector>

#include "tangent_support.h"
#include "test_support.h"

namespace ns48 {
namespace {

using testing::Block;
using testing::central_differences;
using testing::expect_matrix_near;
using testing::expect_same_bits;
using testing::Field;
using testing::fill_real_state;
using testing::kDim;
using testing::vector_field;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Block run_jacobian(const Field& u, const Field& F, int ly) {
  Block J(kDim * kDim);
  jacobian(u, F, J.data(), ly);
  return J;
}

// A random real state and a forcing whose coefficients have non-zero
// imaginary parts.
struct RandomFields {
  Field u, F;
  RandomFields(std::uint64_t seed, double scale = 1.0) {
    fill_real_state(u, seed, scale);
    fill_real_state(F, seed + 1, 0.5);
  }
};

// Every entry outside the mode window <- value.
void fill_outside_window(const Field& w, complex value) {
  complex** rows = w;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c)
      if (r < 5 || r > 11 || c < 5 || c > 11) rows[r][c] = value;
}

bool same_bits(const Field& a, const Field& b) {
  complex** x = a;
  complex** y = b;
  for (int r = 0; r < 16; ++r)
    if (std::memcmp(x[r], y[r], 16 * sizeof(complex)) != 0) return false;
  return true;
}

void copy_field(const Field& from, const Field& to) {
  complex** x = from;
  complex** y = to;
  for (int r = 0; r < 16; ++r) std::memcpy(y[r], x[r], 16 * sizeof(complex));
}

// ---------------------------------------------------------------- jacobian

// Mode 5 has no friction at all.
TEST(FullJacobian, IsTheDerivativeOfTheVectorFieldInEveryMode) {
  for (int ly : {0, 1, 2, 3, 5}) {
    RandomFields f(51);
    const Block fd = central_differences(
        f.u, [&](const Field& v) { return vector_field(v, f.F, ly); }, 1e-5);
    SCOPED_TRACE(::testing::Message() << "ly = " << ly);
    expect_matrix_near(run_jacobian(f.u, f.F, ly), fd, 1e-8);
  }
}

TEST(FullJacobian, SymmetricPartIsJacobsMatrixToTheBit) {
  for (int ly : {0, 1, 2, 3}) {
    RandomFields f(52);
    const Block J = run_jacobian(f.u, f.F, ly);
    Block J1(kDim * kDim), expected(kDim * kDim);
    jacob(f.u, f.F, J1.data(), ly);
    for (int i = 0; i < kDim; ++i)
      for (int t = 0; t < kDim; ++t)
        expected[i * kDim + t] =
            (i == t ? 1.0 : 0.0) + ((J[t * kDim + i] + J[i * kDim + t]) * 0x1p-13) * 0.5;
    SCOPED_TRACE(::testing::Message() << "ly = " << ly);
    expect_same_bits(J1, expected, "J1");
  }
}

// jacob clears u outside the window; jacobian neither writes u nor depends
// on what the caller keeps there, not even NaN.
TEST(FullJacobian, ReadsOnlyTheWindowAndWritesNothing) {
  for (int ly : {0, 1, 3}) {
    RandomFields clean(53), dirty(53);
    fill_outside_window(dirty.u, {kNaN, kNaN});
    fill_outside_window(dirty.F, {kNaN, 1e300});
    Field u0, F0;
    copy_field(dirty.u, u0);
    copy_field(dirty.F, F0);
    SCOPED_TRACE(::testing::Message() << "ly = " << ly);
    expect_same_bits(run_jacobian(dirty.u, dirty.F, ly), run_jacobian(clean.u, clean.F, ly), "J");
    EXPECT_TRUE(same_bits(dirty.u, u0));
    EXPECT_TRUE(same_bits(dirty.F, F0));
    EXPECT_EQ(contraction_rate(dirty.u, dirty.F, ly), contraction_rate(clean.u, clean.F, ly));
  }
}

// ---------------------------------------------------------------- contraction_rate

TEST(ContractionRate, IsMinusTheTraceOfTheJacobianToTheBit) {
  for (int ly : {0, 1, 2, 3, 5}) {
    for (std::uint64_t seed : {61, 62, 63}) {
      RandomFields f(seed, 0.5 * seed - 30);
      const Block J = run_jacobian(f.u, f.F, ly);
      double trace = 0;
      for (int i = 0; i < kDim; ++i) trace += J[i * kDim + i];
      EXPECT_EQ(contraction_rate(f.u, f.F, ly), -trace)
          << std::setprecision(17) << "ly = " << ly << " seed " << seed;
    }
  }
}

// The quadratic term conserves phase-space volume; the viscous friction
// 2^-11 |k|^2 summed over the 48 coordinates is 392 / 2048.
TEST(ContractionRate, IsTheViscousConstantInModes0And2) {
  for (int ly : {0, 2})
    for (double scale : {1e-3, 1.0, 40.0}) {
      RandomFields f(64, scale);
      EXPECT_EQ(contraction_rate(f.u, f.F, ly), 0.19140625) << "ly = " << ly << " scale " << scale;
    }
  RandomFields f(65);
  EXPECT_EQ(contraction_rate(f.u, f.F, 7), 0.0);
}

}  // namespace
}  // namespace ns48
