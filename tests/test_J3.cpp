#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <utility>
#include <vector>

#include "support/fields.h"
#include "tangent_support.h"

namespace ns48 {
namespace {

using testing::central_differences;
using testing::coords;
using testing::Coords;
using testing::expect_matrix_near;
using testing::fill_real_state;
using testing::vector_field;
using Matrix = testing::Block;

// The 48 x 48 matrices ATR and NTR write, as row pointers into one block.
struct RowMatrix {
  Matrix m = Matrix(kDim * kDim);
  std::array<double*, kDim> rows;
  RowMatrix() {
    for (int i = 0; i < kDim; ++i) rows[i] = &m[i * kDim];
  }
  double** ptr() { return rows.data(); }
  double operator()(int i, int j) const { return m[i * kDim + j]; }
};

// |k_s|^2 for each coordinate.
Coords coordinate_weights() {
  Coords w{};
  int s = 0;
  for_each_upper_half_mode([&](int k1, int k2) {
    w[2 * s] = w[2 * s + 1] = norm2(k1, k2);
    ++s;
  });
  return w;
}

// Sends standard output to standard error, which death tests match.
void stdout_to_stderr() {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

// The Galerkin quadratic term Q(k) = sum over window pairs h + p = k of
// EU(h, p) u(h) u(p), written out independently of NTR.
Coords quadratic_term(const Field& u) {
  Coords q{};
  int s = 0;
  for_each_upper_half_mode([&](int k1, int k2) {
    complex sum = RaC(0);
    for_each_window_entry([&](int h1, int h2) {
      sum = Cadd(sum, Cmul(RaC(EU(h1, h2, k1 - h1, k2 - h2)),
                           Cmul(u.at(h1, h2), u.at(k1 - h1, k2 - h2))));
    });
    q[2 * s] = sum.re;
    q[2 * s + 1] = sum.im;
    ++s;
  });
  return q;
}

RowMatrix run_ATR(Field& u, const Field& F, int ly) {
  RowMatrix JA;
  ATR(u.rows(), F.rows(), JA.ptr(), ly);
  return JA;
}

RowMatrix run_NTR(const Field& u) {
  RowMatrix JN;
  NTR(u.rows(), JN.ptr());
  return JN;
}

// The derivative loops of NTR exactly as they read, EU evaluated on the spot,
// adding into JN.
Matrix literal_NTR(const Field& u, Matrix JN) {
  for (int s = 0; s < 24; ++s) {
    int kk1, kk2;
    NUMS(&kk1, &kk2, s);
    for (int t = 0; t < 24; ++t) {
      int hh1, hh2;
      NUMS(&hh1, &hh2, t);
      for (int t1 = -1; t1 <= 1; t1 += 2) {
        for (int t2 = -1; t2 <= 1; t2 += 2) {
          const int pp1 = kk1 - t1 * hh1, pp2 = kk2 - t1 * hh2;
          const double eu1 = in_window(pp1, pp2) && !(pp1 == 0 && pp2 == 0) &&
                                     in_upper_half(t2 * pp1, t2 * pp2)
                                 ? EU(t1 * hh1, t1 * hh2, pp1, pp2) : 0.0;
          const complex p = u.at(t2 * pp1, t2 * pp2);
          const double xr1 = eu1 * p.re, xi1 = eu1 * p.im;
          const int pq1 = kk1 - t2 * hh1, pq2 = kk2 - t2 * hh2;
          const double eu2 = in_window(pq1, pq2) && !(pq1 == 0 && pq2 == 0) &&
                                     in_upper_half(t1 * pq1, t1 * pq2)
                                 ? EU(pq1, pq2, t2 * hh1, t2 * hh2) : 0.0;
          const complex q = u.at(t1 * pq1, t1 * pq2);
          const double xr2 = eu2 * q.re, xi2 = eu2 * q.im;
          const double d1 = t1, d2 = t2;
          JN[(2 * s) * kDim + 2 * t] += xr1 + xr2;
          JN[(2 * s) * kDim + 2 * t + 1] -= d1 * d2 * (xi1 + xi2);
          JN[(2 * s + 1) * kDim + 2 * t] += d2 * xi1 + d1 * xi2;
          JN[(2 * s + 1) * kDim + 2 * t + 1] += d1 * xr1 + d2 * xr2;
        }
      }
    }
  }
  return JN;
}

Matrix run_jacob(Field& u, const Field& F, int ly) {
  Matrix J1(kDim * kDim);
  jacob(u.rows(), F.rows(), J1.data(), ly);
  return J1;
}

// ---------------------------------------------------------------- numbering

struct NumberedMode {
  int s, k1, k2, norm2;
};

constexpr NumberedMode kModeTable[] = {
    {0, 0, 1, 1},    {1, 0, 2, 4},    {2, 0, 3, 9},    {3, 1, -3, 10},  {4, 1, -2, 5},
    {5, 1, -1, 2},   {6, 1, 0, 1},    {7, 1, 1, 2},    {8, 1, 2, 5},    {9, 1, 3, 10},
    {10, 2, -3, 13}, {11, 2, -2, 8},  {12, 2, -1, 5},  {13, 2, 0, 4},   {14, 2, 1, 5},
    {15, 2, 2, 8},   {16, 2, 3, 13},  {17, 3, -3, 18}, {18, 3, -2, 13}, {19, 3, -1, 10},
    {20, 3, 0, 9},   {21, 3, 1, 10},  {22, 3, 2, 13},  {23, 3, 3, 18},
};

TEST(Numbering, MatchesTheModeTableBothWays) {
  for (const NumberedMode& m : kModeTable) {
    int s = -1, a = 99, b = 99;
    SNUM(m.k1, m.k2, &s);
    NUMS(&a, &b, m.s);
    EXPECT_EQ(s, m.s) << m.k1 << " " << m.k2;
    EXPECT_EQ(a, m.k1) << "s = " << m.s;
    EXPECT_EQ(b, m.k2) << "s = " << m.s;
    EXPECT_EQ(norm2(a, b), m.norm2) << "s = " << m.s;
  }
}

TEST(Numbering, UpperHalfTraversalVisitsTheModesInNumberOrder) {
  int next = 0;
  for_each_upper_half_mode([&](int k1, int k2) {
    int s = -1;
    SNUM(k1, k2, &s);
    EXPECT_EQ(s, next) << k1 << " " << k2;
    ++next;
  });
  EXPECT_EQ(next, kModes);
}

TEST(Numbering, ModesOutsideTheUpperHalfPlaneGetNumberZero) {
  const std::vector<std::pair<int, int>> outside = {{0, 0}, {0, -2}, {-1, 2}, {-3, -3}, {0, -1}};
  for (auto [a, b] : outside) {
    int s = -1;
    SNUM(a, b, &s);
    EXPECT_EQ(s, 0) << a << " " << b;
  }
}

TEST(NumberingDeathTest, SNUMOutsideTheWindowEndsTheProcess) {
  for (auto [a, b] : std::vector<std::pair<int, int>>{{4, 0}, {0, -4}, {-4, 1}}) {
    int s;
    EXPECT_EXIT((stdout_to_stderr(), SNUM(a, b, &s)), ::testing::ExitedWithCode(1),
                "^Errore SNUM\n$")
        << a << " " << b;
  }
}

TEST(NumberingDeathTest, NUMSAbove23EndsTheProcess) {
  int a, b;
  EXPECT_EXIT((stdout_to_stderr(), NUMS(&a, &b, 24)), ::testing::ExitedWithCode(1),
              "^errore: s>=24\n$");
}

// ---------------------------------------------------------------- EU

TEST(TriadCoefficient, Examples) {
  EXPECT_DOUBLE_EQ(EU(1, -1, 0, 2), -0.5);
  EXPECT_DOUBLE_EQ(EU(1, 0, 0, 2), -3 / std::sqrt(20.0));
  EXPECT_DOUBLE_EQ(EU(0, 2, 1, 0), -3 / std::sqrt(20.0));
  EXPECT_EQ(EU(1, 0, 0, 1), 0.0);    // equal lengths
  EXPECT_EQ(EU(1, 0, 2, 0), 0.0);    // parallel
  EXPECT_EQ(EU(3, 0, 1, 0), 0.0);    // sum outside the window
  EXPECT_EQ(EU(2, 1, -2, -1), 0.0);  // zero sum
  EXPECT_EQ(EU(4, 0, -1, 0), 0.0);   // component outside the window
}

TEST(TriadCoefficient, SymmetricAndEvenOverAllPairs) {
  for (int h1 = -4; h1 <= 4; ++h1)
    for (int h2 = -4; h2 <= 4; ++h2)
      for (int p1 = -4; p1 <= 4; ++p1)
        for (int p2 = -4; p2 <= 4; ++p2) {
          const double e = EU(h1, h2, p1, p2);
          EXPECT_EQ(e, EU(p1, p2, h1, h2)) << h1 << " " << h2 << " " << p1 << " " << p2;
          EXPECT_EQ(e, EU(-h1, -h2, -p1, -p2)) << h1 << " " << h2 << " " << p1 << " " << p2;
        }
}

// The vector field's Galerkin sum N(k) = (1/|k|) sum (q1 r2 - q2 r1)(|r|/|q|)
// u(q) u(r), symmetrised over (q, r), is -EU(q, r) u(q) u(r).
TEST(TriadCoefficient, IsMinusTheSymmetrisedAdvectionCoefficient) {
  for_each_window_mode([&](int q1, int q2) {
    for_each_window_mode([&](int r1, int r2) {
      const int k1 = q1 + r1, k2 = q2 + r2;
      if (norm2(k1, k2) == 0 || !in_window(k1, k2)) return;
      const double q = std::sqrt(norm2(q1, q2)), r = std::sqrt(norm2(r1, r2));
      const double cross = q1 * r2 - q2 * r1;
      const double advection = (cross * r / q - cross * q / r) / (2 * std::sqrt(norm2(k1, k2)));
      EXPECT_NEAR(EU(q1, q2, r1, r2), -advection, 1e-15)
          << q1 << " " << q2 << " " << r1 << " " << r2;
    });
  });
}

// ---------------------------------------------------------------- NTR

TEST(QuadraticJacobian, MatchesCentralDifferencesOfQ) {
  Field u;
  fill_real_state(u, 11);
  const RowMatrix JN = run_NTR(u);
  // Q is quadratic: central differences are exact up to rounding.
  expect_matrix_near(JN.m, central_differences(u, quadratic_term, 1e-3), 1e-11);
}

TEST(QuadraticJacobian, DiagonalBlocksVanish) {
  Field u;
  fill_real_state(u, 12);
  const RowMatrix JN = run_NTR(u);
  for (int s = 0; s < 24; ++s)
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) EXPECT_EQ(JN(2 * s + a, 2 * s + b), 0.0) << s;
}

TEST(QuadraticJacobian, SingleModeExampleBlocks) {
  Field u;
  u.at(1, 0) = u.at(-1, 0) = RaC(1);
  const RowMatrix JN = run_NTR(u);
  const double c = 3 / std::sqrt(5.0);
  // k = (1, 2), h = (0, 2), partner k - h = (1, 0).
  EXPECT_DOUBLE_EQ(JN(16, 2), -c);
  EXPECT_EQ(JN(16, 3), 0.0);
  EXPECT_EQ(JN(17, 2), 0.0);
  EXPECT_DOUBLE_EQ(JN(17, 3), -c);
  // k = (1, -2), h = (0, 2), partner k + h = (1, 0), through conj(u(h)).
  EXPECT_DOUBLE_EQ(JN(8, 2), c);
  EXPECT_EQ(JN(8, 3), 0.0);
  EXPECT_EQ(JN(9, 2), 0.0);
  EXPECT_DOUBLE_EQ(JN(9, 3), -c);
}

// The coefficient table of NTR gives the bits of the loops as they read,
// whatever the entries that those loops read with a zero coefficient hold,
// and adds into what the matrix holds.
TEST(QuadraticJacobian, BitIdenticalToTheLiteralLoops) {
  for (std::uint64_t seed : {21, 22, 23}) {
    Field u;
    std::mt19937_64 g(seed);
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) u.rows()[r][c] = {testing::uniform(g), testing::uniform(g)};
    RowMatrix JN;
    if (seed == 23)
      for (double& x : JN.m) x = testing::uniform(g);
    const Matrix expected = literal_NTR(u, JN.m);
    NTR(u.rows(), JN.ptr());
    for (int i = 0; i < kDim * kDim; ++i)
      ASSERT_EQ(JN.m[i], expected[i]) << std::setprecision(17) << "seed " << seed << " entry "
                                      << i;
  }
}

// ---------------------------------------------------------------- ATR

// The derivative of the friction term -al(x) |k|^2 x for a forcing with
// non-zero imaginary parts: A is the true gradient of alfa and alfak.
TEST(FrictionJacobian, MatchesCentralDifferencesInTheReversibleModes) {
  for (int ly : {1, 3}) {
    Field u, F;
    fill_real_state(u, 31);
    fill_real_state(F, 32);
    const Coords w = coordinate_weights();
    auto friction_term = [&](const Field& v) {
      const double al = ly == 1 ? alfa(v.rows(), F.rows()) : alfak(v.rows(), F.rows());
      const Coords x = coords(v);
      Coords f{};
      for (int i = 0; i < kDim; ++i) f[i] = -al * w[i] * x[i];
      return f;
    };
    const Matrix fd = central_differences(u, friction_term, 1e-5);
    const RowMatrix JA = run_ATR(u, F, ly);
    SCOPED_TRACE(::testing::Message() << "ly = " << ly);
    expect_matrix_near(JA.m, fd, 1e-9);
  }
}

TEST(FrictionJacobian, ViscousModesGiveTheDiagonalAndOtherModesNothing) {
  Field u, F;
  fill_real_state(u, 33);
  fill_real_state(F, 34);
  const Coords w = coordinate_weights();
  for (int ly : {0, 2, 5, -1}) {
    const RowMatrix JA = run_ATR(u, F, ly);
    const double viscosity = ly == 0 || ly == 2 ? 0x1p-11 : 0.0;
    for (int i = 0; i < kDim; ++i)
      for (int j = 0; j < kDim; ++j)
        EXPECT_EQ(JA(i, j), i == j ? -viscosity * w[i] : 0.0)
            << "ly = " << ly << " entry (" << i << ", " << j << ")";
  }
}

// ---------------------------------------------------------------- jacob

// Full Jacobian JA - JN against central differences of equazione itself.
TEST(Jacobian, IsTheDerivativeOfTheVectorField) {
  for (int ly : {0, 1, 3}) {
    Field u, F;
    fill_real_state(u, 41);
    fill_real_state(F, 42);
    const RowMatrix JA = run_ATR(u, F, ly);
    const RowMatrix JN = run_NTR(u);
    Matrix J(kDim * kDim);
    for (int i = 0; i < kDim * kDim; ++i) J[i] = JA.m[i] - JN.m[i];
    const Matrix fd =
        central_differences(u, [&](const Field& v) { return vector_field(v, F, ly); }, 1e-5);
    SCOPED_TRACE(::testing::Message() << "ly = " << ly);
    expect_matrix_near(J, fd, 1e-8);

    const Matrix J1 = run_jacob(u, F, ly);
    Matrix expected(kDim * kDim);
    for (int i = 0; i < kDim; ++i)
      for (int t = 0; t < kDim; ++t)
        expected[i * kDim + t] =
            (i == t) + 0x1p-13 * (fd[i * kDim + t] + fd[t * kDim + i]) / 2;
    expect_matrix_near(J1, expected, 1e-12);
  }
}

// jacobian forms JA - JN as ATR and NTR form them, to the bit, whether the
// state is finite or holds an infinity or a NaN: entries whose terms never
// weight the non-finite mode keep the values ATR and NTR give them.
TEST(Jacobian, IsATRLessNTRToTheBitForFiniteAndNonFiniteStates) {
  const double values[] = {0.25, INFINITY, NAN};
  for (int ly : {0, 1, 3}) {
    for (double value : values) {
      Field u, F;
      fill_real_state(u, 49);
      fill_real_state(F, 50);
      u.at(1, 2) = {value, -0.5};
      const RowMatrix JA = run_ATR(u, F, ly);
      const RowMatrix JN = run_NTR(u);
      Matrix expected(kDim * kDim), J(kDim * kDim);
      for (int i = 0; i < kDim * kDim; ++i) expected[i] = JA.m[i] - JN.m[i];
      jacobian(u.rows(), F.rows(), J.data(), ly);
      SCOPED_TRACE(::testing::Message() << "ly = " << ly << ", Re u(1, 2) = " << value);
      for (int i = 0; i < kDim * kDim; ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(J[i]), std::bit_cast<std::uint64_t>(expected[i]))
            << std::setprecision(17) << "entry " << i << ": " << J[i] << ", not " << expected[i];
    }
  }
}

TEST(Jacobian, SymmetricToTheBit) {
  for (int ly : {0, 1, 3}) {
    Field u, F;
    fill_real_state(u, 43);
    fill_real_state(F, 44);
    const Matrix J1 = run_jacob(u, F, ly);
    for (int i = 0; i < kDim; ++i)
      for (int t = 0; t < i; ++t)
        EXPECT_EQ(J1[i * kDim + t], J1[t * kDim + i]) << "ly = " << ly << " " << i << " " << t;
  }
}

// The quadratic term conserves phase-space volume, so in the viscous modes
// the diagonal of J is the friction alone, for every state.
TEST(Jacobian, ViscousDiagonalAndTrace) {
  for (int ly : {0, 2}) {
    Field u, F;
    fill_real_state(u, 45, 3.0);
    fill_real_state(F, 46);
    const Matrix J1 = run_jacob(u, F, ly);
    const Coords w = coordinate_weights();
    double trace = 0;
    for (int i = 0; i < kDim; ++i) {
      EXPECT_EQ(J1[i * kDim + i], 1 - 0x1p-24 * w[i]) << "ly = " << ly << " i = " << i;
      trace += J1[i * kDim + i];
    }
    EXPECT_DOUBLE_EQ(trace, 48 + 0x1p-13 * -0.19140625) << "ly = " << ly;
  }
}

TEST(Jacobian, ClearsTheFieldOutsideTheWindowOnly) {
  Field u, F;
  fill_real_state(u, 47);
  fill_real_state(F, 48);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c)
      if (r < 5 || r > 11 || c < 5 || c > 11) u.rows()[r][c] = F.rows()[r][c] = {1.5, -2.5};
  Field u0, F0;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      u0.rows()[r][c] = u.rows()[r][c];
      F0.rows()[r][c] = F.rows()[r][c];
    }
  run_jacob(u, F, 1);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      const bool window = r >= 5 && r <= 11 && c >= 5 && c <= 11;
      EXPECT_EQ(u.rows()[r][c].re, window ? u0.rows()[r][c].re : 0.0) << r << " " << c;
      EXPECT_EQ(u.rows()[r][c].im, window ? u0.rows()[r][c].im : 0.0) << r << " " << c;
      EXPECT_EQ(F.rows()[r][c].re, F0.rows()[r][c].re) << r << " " << c;
      EXPECT_EQ(F.rows()[r][c].im, F0.rows()[r][c].im) << r << " " << c;
    }
}

}  // namespace
}  // namespace ns48
