/*
 * Checks complex arithmetic, the complex matrix product and the factorial against worked values.
 * Tests go through expect_bits where exact bits count, down to the sign of a zero, and use a
 * tolerance where rounding is allowed. Arguments that make Cpow end the process run as death
 * tests, in a child process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "solver/interface.h"

namespace ns48 {
namespace {

// Not zero, because the double nearest pi/2 is slightly off; the root of -4 therefore has 2 *
// 6.1e-17 as its real part.
constexpr double kCosHalfPi = 6.123233995736766e-17;

// Compares bytes, so 0.0 and -0.0 differ and a NaN matches a NaN of the same bits, both unlike ==.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_bits(complex got, complex want) {
  EXPECT_TRUE(same_bits(got.re, want.re) && same_bits(got.im, want.im))
      << std::hexfloat << "got (" << got.re << ", " << got.im << ") want (" << want.re << ", "
      << want.im << ")";
}

TEST(Csqrt, NegativeRealAxisGivesUpperRootForBothZeros) {
  expect_bits(Csqrt({-4.0, 0.0}), {2 * kCosHalfPi, 2.0});
  // For im = -0.0 atan2 gives the angle -pi, whose half would lead to -2i; the root wanted here is
  // still +2i.
  expect_bits(Csqrt({-4.0, -0.0}), {2 * kCosHalfPi, 2.0});
  expect_bits(Csqrt({0.0, 0.0}), {0.0, 0.0});
  const complex r = Csqrt({0.0, -4.0});
  EXPECT_NEAR(r.re, std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(r.im, -std::sqrt(2.0), 1e-15);
}

TEST(Csqrt, SquaresBackWithNonNegativeRealPart) {
  for (double re : {-3.0, -0.5, 0.0, 0.7, 5.0}) {
    for (double im : {-2.0, -1e-3, 0.0, 1e-3, 4.0}) {
      const complex r = Csqrt({re, im});
      const complex sq = Cmul(r, r);
      EXPECT_GE(r.re, 0.0);
      EXPECT_NEAR(sq.re, re, 1e-14) << re << " " << im;
      EXPECT_NEAR(sq.im, im, 1e-14) << re << " " << im;
    }
  }
}

TEST(Cpow, WorkedValues) {
  struct Case { complex z; int n; complex want; };
  const Case cases[] = {
      {{0.0, 2.0}, -1, {0.0, -0.5}},
      {{1.0, 1.0}, 3, {-2.0, 2.0}},
      {{0.3, -7.0}, 0, {1.0, 0.0}},
      {{0.0, 0.0}, 3, {0.0, 0.0}},
      {{2.0, 0.0}, -3, {0.125, 0.0}},
  };
  for (const Case& c : cases) {
    const complex got = Cpow(c.z, c.n);
    EXPECT_DOUBLE_EQ(got.re, c.want.re) << c.n;
    EXPECT_DOUBLE_EQ(got.im, c.want.im) << c.n;
  }
}

TEST(Cpow, IsSuccessiveProducts) {
  const complex z{0.9, -1.3};
  complex x{1.0, 0.0};
  for (int n = 1; n <= 12; ++n) {
    // Both parts are computed from the old x before the assignment. The order of operations
    // matters, since expect_bits accepts no rounding difference from Cpow.
    x = {z.re * x.re - z.im * x.im, x.im * z.re + x.re * z.im};
    expect_bits(Cpow(z, n), x);
  }
}

// The message goes to standard output; send it to stderr, where the death
// test looks, so that the match also shows it was flushed before exit.
void cpow_to_stderr(complex z, int n) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  Cpow(z, n);
}

TEST(CpowDeathTest, ZeroBaseWithExponentAtMostZeroExits2) {
  // Exponent 0 is fatal for a zero base, whereas the nonzero base in WorkedValues gives 1.
  for (int n : {0, -1, -5}) {
    EXPECT_EXIT(cpow_to_stderr({0.0, 0.0}, n), ::testing::ExitedWithCode(2),
                "errore divisione per 0 in Cpow");
  }
  EXPECT_EXIT(cpow_to_stderr({-0.0, -0.0}, 0), ::testing::ExitedWithCode(2),
              "errore divisione per 0 in Cpow");
}

TEST(Complex, UnguardedDivisionAndSignedZeros) {
  const complex q = Cdiv({1.0, 0.0}, {0.0, 0.0});
  EXPECT_FALSE(std::isfinite(q.re) && std::isfinite(q.im));
  expect_bits(Cneg({0.0, 0.0}), {-0.0, -0.0});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (complex z : {complex{nan, -0.0}, complex{-0.0, 0.0}, complex{1.5, nan}})
    expect_bits(CoCo(z), Ccj(z));
  expect_bits(Cfabs({3.0, -4.0}), {5.0, 0.0});
}

TEST(Complex, Exponentials) {
  const complex e = Cexp({std::log(2.0), M_PI / 2});
  EXPECT_NEAR(e.re, 0.0, 1e-15);
  EXPECT_NEAR(e.im, 2.0, 1e-15);
  const complex c = CexpI(M_PI);
  EXPECT_DOUBLE_EQ(c.re, -1.0);
  EXPECT_NEAR(c.im, 0.0, 1e-15);
}

TEST(Cmatmul, OrderZeroTouchesNothing) {
  // A non-null address that must not be dereferenced or freed: order 0 has to leave the row
  // pointer as it is.
  complex* slot = reinterpret_cast<complex*>(0x1);
  complex* A[1] = {slot};
  Cmatmul(A, nullptr, nullptr, 0);
  EXPECT_EQ(A[0], slot);
}

TEST(Cmatmul, SquareInPlaceWhenRightFactorIsLeftFactor) {
  complex r0[2] = {{1, 2}, {0, -1}};
  complex r1[2] = {{3, 0}, {1, 1}};
  complex* C[2] = {r0, r1};
  complex* A[2] = {nullptr, nullptr};
  // [[1+2i, -i], [3, 1+i]]^2
  const complex want[2][2] = {{{-3, 1}, {3, -2}}, {{6, 9}, {0, -1}}};
  // C is both factors and also receives the product, as A does. Entry (0, 0) is (1+2i)^2 + (-i)*3
  // = -3+i.
  Cmatmul(A, C, C, 2);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      expect_bits(C[i][j], want[i][j]);
      expect_bits(A[i][j], want[i][j]);
    }
  }
  // The rows were null before the call, so Cmatmul supplied them and the caller releases them with
  // free.
  std::free(A[0]);
  std::free(A[1]);
}

TEST(fatt, Table) {
  EXPECT_EQ(fatt(0), 1.0);
  EXPECT_EQ(fatt(-3), 1.0);
  EXPECT_EQ(fatt(5), 120.0);
  EXPECT_EQ(fatt(20), 2432902008176640000.0);
  // 170! still fits a double; 171!, about 1.24e309, overflows to infinity.
  EXPECT_TRUE(std::isinf(fatt(171)));
}

}  // namespace
}  // namespace ns48
