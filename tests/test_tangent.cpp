#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <string>
#include <vector>

#include "solver/detail/rk_stages.h"
#include "solver/detail/window.h"
#include "support/fields.h"
#include "tangent_support.h"

namespace ns48 {
namespace {

using testing::Block;
using testing::central_differences;
using testing::copy_field;
using testing::coords;
using testing::Coords;
using testing::expect_matrix_near;
using testing::expect_same_bits;
using testing::fill_real_state;
using testing::random_block;
using testing::set_coords;
using testing::vector_field;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Block run_jacobian(const Field& u, const Field& F, int ly) {
  Block J(kDim * kDim);
  jacobian(u.rows(), F.rows(), J.data(), ly);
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
void fill_outside_window(Field& w, complex value) {
  for (int r = 0; r < N0; ++r)
    for (int c = 0; c < N0; ++c)
      if (!in_window(r - kCentre, c - kCentre)) w.rows()[r][c] = value;
}

bool same_bits(const Field& a, const Field& b) {
  for (int r = 0; r < N0; ++r)
    if (std::memcmp(a.rows()[r], b.rows()[r], N0 * sizeof(complex)) != 0) return false;
  return true;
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
    jacob(f.u.rows(), f.F.rows(), J1.data(), ly);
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
    EXPECT_EQ(contraction_rate(dirty.u.rows(), dirty.F.rows(), ly),
              contraction_rate(clean.u.rows(), clean.F.rows(), ly));
  }
}

// ---------------------------------------------------------------- contraction_rate

TEST(ContractionRate, IsMinusTheTraceOfTheJacobianToTheBit) {
  for (int ly : {0, 1, 2, 3, 5}) {
    for (double scale : {0.5, 1.0, 1.5}) {
      RandomFields f(61, scale);
      const Block J = run_jacobian(f.u, f.F, ly);
      double trace = 0;
      for (int i = 0; i < kDim; ++i) trace += J[i * kDim + i];
      EXPECT_EQ(contraction_rate(f.u.rows(), f.F.rows(), ly), -trace)
          << std::setprecision(17) << "ly = " << ly << " scale " << scale;
    }
  }
}

// The quadratic term conserves phase-space volume; the viscous friction
// 2^-11 |k|^2 summed over the 48 coordinates is 392 / 2048.
TEST(ContractionRate, IsTheViscousConstantInModes0And2) {
  for (int ly : {0, 2})
    for (double scale : {1e-3, 1.0, 40.0}) {
      RandomFields f(64, scale);
      EXPECT_EQ(contraction_rate(f.u.rows(), f.F.rows(), ly), 0.19140625) << "ly = " << ly << " scale " << scale;
    }
  RandomFields f(65);
  EXPECT_EQ(contraction_rate(f.u.rows(), f.F.rows(), 7), 0.0);
}

// ---------------------------------------------------------------- rk_tangent

// The state as rk leaves it, in every mode, with the default and with an
// explicit target, even with NaN outside the window, which both keep.
TEST(RkTangent, AdvancesTheStateAsRkToTheBit) {
  struct Case { int lyap; double target; };
  const Case cases[] = {{0, 7.0}, {1, EN}, {1, 100.0}, {2, 7.0}, {3, Ee}, {3, 50.0}, {9, 7.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lyap " << c.lyap << " target " << c.target);
    RandomFields f(71);
    fill_outside_window(f.u, {kNaN, 2.5});
    Field by_rk, by_default;
    copy_field(f.u, by_rk);
    copy_field(f.u, by_default);
    Block W = random_block(72);
    rk_tangent(f.u.rows(), f.F.rows(), c.lyap, c.target, W.data());
    rk(by_rk.rows(), f.F.rows(), c.lyap, c.target);
    EXPECT_TRUE(same_bits(f.u, by_rk));
    for (double w : W) ASSERT_TRUE(std::isfinite(w));

    rk(by_default.rows(), f.F.rows(), c.lyap);
    const bool default_target = c.target == (c.lyap == 3 ? Ee : EN);
    if (c.lyap == 0 || c.lyap == 2 || default_target) {
      EXPECT_TRUE(same_bits(by_rk, by_default));
    }
    double E, En;
    EE(f.u.rows(), &E, &En);
    if (c.lyap == 1 || c.lyap == 3) {
      EXPECT_NEAR(c.lyap == 1 ? En : E, c.target, 1e-13 * c.target);
    }
  }
}

// The forms that take the state's friction coefficient from the caller give
// the bits of those that form it, and apply the coefficient given: another
// one changes a reversible mode's step.
TEST(KnownFriction, FormsWithTheCoefficientGivenKeepTheBits) {
  for (int lyap : {0, 1, 2, 3, 9}) {
    SCOPED_TRACE(::testing::Message() << "lyap " << lyap);
    RandomFields f(73);
    const double a = friction_coefficient(f.u.rows(), f.F.rows(), lyap);
    const double target = lyap == 3 ? 50.0 : 100.0;

    expect_same_bits(run_jacobian(f.u, f.F, lyap), [&] {
      Block J(kDim * kDim);
      jacobian(f.u.rows(), f.F.rows(), J.data(), lyap, a);
      return J;
    }(), "jacobian");
    const double sigma = contraction_rate(f.u.rows(), f.F.rows(), lyap);
    const double sigma_given = contraction_rate(f.u.rows(), f.F.rows(), lyap, a);
    EXPECT_EQ(std::memcmp(&sigma, &sigma_given, sizeof sigma), 0) << "contraction_rate";

    Field plain, given, other;
    for (Field* v : {&plain, &given, &other}) copy_field(f.u, *v);
    rk(plain.rows(), f.F.rows(), lyap, target);
    rk(given.rows(), f.F.rows(), lyap, target, a);
    EXPECT_TRUE(same_bits(plain, given)) << "rk";
    rk(other.rows(), f.F.rows(), lyap, target, 2 * a + 1e-3);
    if (lyap == 1 || lyap == 3) {
      EXPECT_FALSE(same_bits(plain, other)) << "rk ignores the coefficient given";
    }

    Block W = random_block(74), V = W;
    for (Field* v : {&plain, &given}) copy_field(f.u, *v);
    rk_tangent(plain.rows(), f.F.rows(), lyap, target, W.data());
    rk_tangent(given.rows(), f.F.rows(), lyap, target, V.data(), a);
    EXPECT_TRUE(same_bits(plain, given)) << "rk_tangent";
    expect_same_bits(V, W, "rk_tangent's tangent set");
  }
}

Coords unrescaled_step(Field& v, const Field& F, int lyap) {
  detail::unrescaled_step(v.rows(), F.rows(), lyap, friction_coefficient(v.rows(), F.rows(), lyap), nullptr);
  return coords(v);
}

// Each tangent vector's image against the central difference of the
// unrescaled step along it. Where the stage Jacobians were taken at the
// wrong states (all at u, say), the images would be off by about 1e-8.
TEST(RkTangent, IsTheDerivativeOfTheUnrescaledStep) {
  for (int lyap : {0, 1, 3}) {
    SCOPED_TRACE(::testing::Message() << "lyap " << lyap);
    RandomFields f(73, 2.0);
    const Coords x = coords(f.u);
    const Block W0 = random_block(74);
    Block W = W0;
    Field u;
    copy_field(f.u, u);
    rk_tangent(u.rows(), f.F.rows(), lyap, 1.0, W.data());
    constexpr double eps = 1e-4;
    for (int r = 0; r < kDim; ++r) {
      Coords xp = x, xm = x;
      for (int c = 0; c < kDim; ++c) {
        xp[c] += eps * W0[r * kDim + c];
        xm[c] -= eps * W0[r * kDim + c];
      }
      Field v;
      set_coords(v, xp);
      const Coords fp = unrescaled_step(v, f.F, lyap);
      set_coords(v, xm);
      const Coords fm = unrescaled_step(v, f.F, lyap);
      for (int c = 0; c < kDim; ++c)
        ASSERT_NEAR(W[r * kDim + c], (fp[c] - fm[c]) / (2 * eps), 1e-10)
            << std::setprecision(17) << "vector " << r << " component " << c;
    }
  }
}

// FNV-1a over the bytes of a block.
std::uint64_t block_hash(const Block& b) {
  std::uint64_t hash = 1469598103934665603ull;
  for (double x : b) {
    unsigned char bytes[sizeof x];
    std::memcpy(bytes, &x, sizeof bytes);
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  }
  return hash;
}

// The tangent vectors and the lengths are reproducible to the last bit, at
// every vector width the kernels may use, like the trajectory itself.
TEST(RkTangent, TangentBitsAreFixed) {
  struct Case { int lyap; std::uint64_t w_hash, r_hash; };
  const Case cases[] = {{0, 0x4ffc2e4428bca87bull, 0x28aa2f90a8dd0f08ull},
                        {1, 0x2403ca595f70092aull, 0x80d8d2451ac42a85ull},
                        {3, 0xc90a5c8e51b388abull, 0xb4bc92f25eb55a2dull}};
  for (const Case& c : cases) {
    Field u, F;
    fill_real_state(u, 11);
    F.at(2, -1) = {0.65, 0.0};
    F.at(-2, 1) = {0.65, 0.0};
    Block W = random_block(75), r(kDim);
    for (int n = 0; n < QR_INTERVAL; ++n)
      rk_tangent(u.rows(), F.rows(), c.lyap, c.lyap == 3 ? Ee : EN, W.data());
    ASSERT_EQ(qr_orthonormalise(W.data(), r.data()), -1);
    EXPECT_EQ(block_hash(W), c.w_hash) << "lyap " << c.lyap << std::hex << " 0x" << block_hash(W);
    EXPECT_EQ(block_hash(r), c.r_hash) << "lyap " << c.lyap << std::hex << " 0x" << block_hash(r);
  }
}

// ---------------------------------------------------------------- qr_orthonormalise

// Row j of the set is r[j] times new row j plus a combination of new rows
// 0 ... j-1 alone: no pivoting, rows taken in order. Modified Gram-Schmidt
// keeps orthogonality to about 1e-16 times the condition number: tight for a
// set a few steps away from orthonormal, as Benettin's method has it, looser
// for a random one.
TEST(QrOrthonormalise, FactorsTheRowsInOrder) {
  Block near_orthonormal = random_block(80);
  for (int j = 0; j < kDim; ++j)
    for (int c = 0; c < kDim; ++c) near_orthonormal[j * kDim + c] = (j == c) + 0.05 * near_orthonormal[j * kDim + c];
  struct Case { Block W0; double tol; };
  for (const Case& k : {Case{near_orthonormal, 1e-14}, Case{random_block(81), 1e-12}}) {
    const Block& W0 = k.W0;
    Block Q = W0, r(kDim);
    ASSERT_EQ(qr_orthonormalise(Q.data(), r.data()), -1);
    testing::expect_orthonormal(Q, k.tol);
    double log_r = 0;
    for (int j = 0; j < kDim; ++j) {
      log_r += std::log(r[j]);
      const double length = std::sqrt(testing::row_dot(W0.data(), j, j, kDim));
      for (int i = j; i < kDim; ++i) {
        double dot = 0;
        for (int c = 0; c < kDim; ++c) dot += W0[j * kDim + c] * Q[i * kDim + c];
        EXPECT_NEAR(dot, i == j ? r[j] : 0.0, k.tol * length) << "row " << j << " on new row " << i;
      }
    }
    EXPECT_NEAR(log_r, testing::log_abs_det(W0), 1e-12);
  }
}

// Modified Gram-Schmidt exactly as it reads, one row at a time.
void literal_gram_schmidt(Block& x, Block& r) {
  for (int j = 0; j < kDim; ++j) {
    r[j] = std::sqrt(testing::row_dot(x.data(), j, j, kDim));
    for (int c = 0; c < kDim; ++c) x[j * kDim + c] /= r[j];
    for (int i = j + 1; i < kDim; ++i) {
      const double t = testing::row_dot(x.data(), j, i, kDim);
      for (int c = 0; c < kDim; ++c) x[i * kDim + c] -= t * x[j * kDim + c];
    }
  }
}

TEST(QrOrthonormalise, EqualsRowByRowGramSchmidtToTheBit) {
  for (std::uint64_t seed : {82, 83}) {
    Block x = random_block(seed), x_ref = x, r(kDim), r_ref(kDim);
    ASSERT_EQ(qr_orthonormalise(x.data(), r.data()), -1);
    literal_gram_schmidt(x_ref, r_ref);
    expect_same_bits(x, x_ref, "vectors");
    expect_same_bits(r, r_ref, "lengths");
  }
}

// The first row whose remaining length is zero or not finite is reported,
// and the set is left as it was, ready for a checkpoint.
TEST(QrOrthonormalise, ReportsADegenerateRowAndKeepsTheSet) {
  struct Case {
    const char* what;
    int row;
    void (*spoil)(Block& W, int row);
  };
  const Case cases[] = {
      {"zero row", 5, [](Block& W, int j) { std::fill(&W[j * kDim], &W[(j + 1) * kDim], 0.0); }},
      {"NaN entry", 0, [](Block& W, int j) { W[j * kDim + 17] = kNaN; }},
      {"infinite entry", 47, [](Block& W, int j) { W[j * kDim + 3] = -INFINITY; }},
  };
  for (const Case& c : cases) {
    Block W = random_block(84);
    c.spoil(W, c.row);
    const Block W0 = W;
    Block r(kDim, -1.0);
    EXPECT_EQ(qr_orthonormalise(W.data(), r.data()), c.row) << c.what;
    EXPECT_TRUE(std::memcmp(W.data(), W0.data(), W.size() * sizeof(double)) == 0) << c.what;
    for (int j = 0; j < c.row; ++j) EXPECT_GT(r[j], 0.0) << c.what << " row " << j;
  }
}

// Finite rows far from length 1, whose squared lengths would overflow or
// underflow, are orthonormalised as the same set scaled by a power of two:
// the same bits of Q, the lengths scaled exactly. A row of 1e300 among
// ordinary ones is no failure.
TEST(QrOrthonormalise, ScalesFiniteSetsOutOfRangeExactly) {
  const Block W0 = random_block(85);
  Block Q0 = W0, r0(kDim);
  ASSERT_EQ(qr_orthonormalise(Q0.data(), r0.data()), -1);
  for (int e : {996, -900}) {
    Block W(W0.size()), r(kDim);
    for (size_t i = 0; i < W.size(); ++i) W[i] = std::ldexp(W0[i], e);
    ASSERT_EQ(qr_orthonormalise(W.data(), r.data()), -1) << "scaled by 2^" << e;
    EXPECT_TRUE(std::memcmp(W.data(), Q0.data(), W.size() * sizeof(double)) == 0) << "scaled by 2^" << e;
    for (int j = 0; j < kDim; ++j) EXPECT_EQ(r[j], std::ldexp(r0[j], e)) << "scaled by 2^" << e << " row " << j;
  }
  Block W = W0, ones = W0, r(kDim), r_ones(kDim);
  std::fill(&W[20 * kDim], &W[21 * kDim], 1e300);
  std::fill(&ones[20 * kDim], &ones[21 * kDim], 1.0);
  ASSERT_EQ(qr_orthonormalise(W.data(), r.data()), -1);
  ASSERT_EQ(qr_orthonormalise(ones.data(), r_ones.data()), -1);
  EXPECT_NEAR(r[20] / 1e300, r_ones[20], 1e-13 * r_ones[20]);
}

// ---------------------------------------------------------------- the spectrum

// The default forcing 0.72 on (2, -1) and its mirror.
void default_forcing(Field& F) {
  F.at(2, -1) = {0.72, 0.0};
  F.at(-2, 1) = {0.72, 0.0};
}

// Liouville: the exponents of the step sum to the time average of -sigma up
// to the integrator's error, here O(h^4). The viscous sigma is constant, so
// the sum is known exactly; the local spectrum (jacob and ogs) misses it by
// about 0.036.
TEST(LyapunovSpectrum, ViscousSumIsMinusTheContractionRate) {
  Field u = read_state_file(NS48_EXAMPLES_DIR "/attractor.state"), F;
  default_forcing(F);
  Block W(kDim * kDim), r(kDim);
  for (int i = 0; i < kDim; ++i) W[i * kDim + i] = 1;
  constexpr int kSteps = 2 * HINV;
  double log_volume = 0;
  for (int n = 1; n <= kSteps; ++n) {
    rk_tangent(u.rows(), F.rows(), 0, EN, W.data());
    if (n % QR_INTERVAL != 0) continue;
    ASSERT_EQ(qr_orthonormalise(W.data(), r.data()), -1) << "step " << n;
    double sum = 0;
    for (double x : r) sum += std::log(x);
    log_volume += sum;
  }
  const double exponent_sum = log_volume / (kSteps / double(HINV));
  EXPECT_NEAR(exponent_sum, -0.19140625, 1e-6) << std::setprecision(17) << exponent_sum;
}

}  // namespace
}  // namespace ns48
