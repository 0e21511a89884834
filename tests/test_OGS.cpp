#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <limits>
#include <random>
#include <vector>

#include "support/fields.h"
#include "tangent_support.h"

namespace ns48 {
namespace {

using testing::Block;
using testing::expect_orthonormal;
using testing::expect_same_bits;
using testing::log_abs_det;
using testing::random_block;
using testing::row_dot;

Block identity() {
  Block m(kDim * kDim);
  for (int i = 0; i < kDim; ++i) m[i * kDim + i] = 1;
  return m;
}

// Sends standard output to standard error, which death tests match.
void stdout_to_stderr() {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

// The pivoted Gram-Schmidt of mx exactly as it reads, row by row.
void literal_mx(double* x, double* L) {
  double s[kDim], t[kDim], y1[kDim], y2[kDim];
  for (int j = 0; j < kDim; ++j) {
    for (int r = j; r < kDim; ++r) s[r] = row_dot(x, r, r, kDim);
    int h = j;
    double z = s[j];
    for (int m = j + 1; m < kDim; ++m)
      if (s[m] > z) {
        z = s[m];
        h = m;
      }
    if (h > j) {
      for (int c = 0; c < kDim; ++c) {
        y1[c] = x[j * kDim + c];
        y2[c] = x[h * kDim + c];
      }
      for (int c = 0; c < kDim; ++c) {
        x[j * kDim + c] = y2[c];
        x[h * kDim + c] = y1[c];
      }
    }
    L[j] = std::sqrt(s[h]);
    for (int c = 0; c < kDim; ++c) x[j * kDim + c] /= L[j];
    if (j == kDim - 1) break;
    for (int r = j + 1; r < kDim; ++r) t[r] = row_dot(x, j, r, kDim);
    for (int r = j + 1; r < kDim; ++r)
      for (int c = 0; c < kDim; ++c) x[r * kDim + c] = x[r * kDim + c] - t[r] * x[j * kDim + c];
  }
}

// One ogs step (g != 0) exactly as it reads.
void literal_ogs(const Block& M, double* Ly, Block& w) {
  const Block e = w;
  for (int i = 0; i < kDim; ++i)
    for (int r = 0; r < kDim; ++r) {
      double sum = 0;
      for (int c = 0; c < kDim; ++c) sum += M[i * kDim + c] * e[r * kDim + c];
      w[r * kDim + i] = sum;
    }
  literal_mx(w.data(), Ly);
}

// ---------------------------------------------------------------- ogs and mx

// M diagonal and w the identity rows: each step takes the longest remaining
// unit vector, ties to the lowest row, and exchanges it with row j, so the
// rows come out in `order`, each as sign(M_oo) e_o with growth factor |M_oo|.
struct DiagonalCase {
  const char* name;
  std::vector<double> head;  // leading diagonal entries
  double rest;               // the remaining diagonal entries
  double largest;
  std::vector<int> order_head;  // leading row order; the rest in place
  friend void PrintTo(const DiagonalCase& c, std::ostream* os) { *os << c.name; }
};

const DiagonalCase kDiagonalCases[] = {
    {"identity", {}, 1, 1, {}},
    {"one_three_two", {1, 3, 2}, 1, 3, {1, 2, 0}},
    {"minus_two", {}, -2, 2, {}},
    {"exchange_moves_a_row_down", {1, 1, 3}, 1, 3, {2, 1, 0}},
};

class DiagonalStep : public ::testing::TestWithParam<DiagonalCase> {};

TEST_P(DiagonalStep, GrowthFactorsAndRowOrder) {
  const DiagonalCase& c = GetParam();
  std::vector<double> diag(kDim, c.rest);
  std::copy(c.head.begin(), c.head.end(), diag.begin());
  std::vector<int> order(kDim);
  for (int j = 0; j < kDim; ++j) order[j] = j < int(c.order_head.size()) ? c.order_head[j] : j;

  Block M(kDim * kDim), w = identity(), Ly(kDim);
  for (int i = 0; i < kDim; ++i) M[i * kDim + i] = diag[i];
  EXPECT_EQ(ogs(M.data(), Ly.data(), w.data(), 1), c.largest);
  for (int j = 0; j < kDim; ++j) {
    const int o = order[j];
    EXPECT_EQ(Ly[j], std::fabs(diag[o])) << "j = " << j;
    for (int col = 0; col < kDim; ++col)
      EXPECT_EQ(w[j * kDim + col], col == o ? std::copysign(1.0, diag[o]) : 0.0)
          << "row " << j << " col " << col;
  }
}

INSTANTIATE_TEST_SUITE_P(Ogs, DiagonalStep, ::testing::ValuesIn(kDiagonalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ogs, LargestMagnitudeIgnoresNaN) {
  Block M = identity(), w = identity(), Ly(kDim);
  M[0] = std::numeric_limits<double>::quiet_NaN();
  M[7] = -7;
  EXPECT_EQ(ogs(M.data(), Ly.data(), w.data(), 1), 7.0);
}

// The vectorised product and orthonormalisation give the bits of the
// formulas as they read.
TEST(Ogs, BitIdenticalToTheLiteralStep) {
  for (std::uint64_t seed : {1, 2, 3}) {
    const Block M = random_block(seed);
    Block w = random_block(seed + 100), w_ref = w, Ly(kDim), Ly_ref(kDim);
    const double z = ogs(M.data(), Ly.data(), w.data(), 1);
    literal_ogs(M, Ly_ref.data(), w_ref);
    double z_ref = 0;
    for (double m : M) z_ref = std::max(z_ref, std::fabs(m));
    EXPECT_EQ(z, z_ref);
    expect_same_bits(Ly, Ly_ref, "Ly");
    expect_same_bits(w, w_ref, "w");
  }
}

TEST(Mx, BitIdenticalToTheLiteralLoops) {
  for (std::uint64_t seed : {4, 5}) {
    Block x = random_block(seed), x_ref = x, L(kDim), L_ref(kDim);
    mx(x.data(), L.data());
    literal_mx(x_ref.data(), L_ref.data());
    expect_same_bits(L, L_ref, "L");
    expect_same_bits(x, x_ref, "x");
  }
}

// The growth factors are the diagonal of a pivoted QR factorisation:
// orthonormal rows, and product of the factors = |det x|.
TEST(Mx, OrthonormalRowsAndDeterminant) {
  Block x = random_block(6), L(kDim);
  const double log_det = log_abs_det(x);
  mx(x.data(), L.data());
  expect_orthonormal(x, 1e-13);
  double log_sum = 0;
  for (double l : L) log_sum += std::log(l);
  EXPECT_NEAR(log_sum, log_det, 1e-12);
}

// Growth factors of the dying mx call, reported by an exit handler.
double exit_L[kDim];

void report_exit_L() {
  int ones = 0;
  while (ones < kDim && exit_L[ones] == 1.0) ++ones;
  std::fprintf(stderr, "%d ones\n", ones);
}

// The second copy of e0 becomes zero, is moved down by the exchanges and is
// taken last: the process ends at step 47, after 47 unit lengths.
TEST(MxDeathTest, ZeroLengthEndsTheProcess) {
  Block x = identity();
  x[1 * kDim + 0] = 1;  // rows e0, e0, e2, ..., e47
  x[1 * kDim + 1] = 0;
  auto run = [&] {
    stdout_to_stderr();
    std::atexit(report_exit_L);
    mx(x.data(), exit_L);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "^ 0 !!\n47 ones\n$");
}

// One tangent step: the logarithms of the growth factors of J1 applied to an
// orthonormal set add up to log |det J1|.
TEST(Ogs, GrowthFactorsOfTheJacobianGiveItsDeterminant) {
  for (int ly : {0, 1, 3}) {
    Field u, F;
    testing::fill_real_state(u, 7);
    testing::fill_real_state(F, 8);
    Block J1(kDim * kDim), w(kDim * kDim), Ly(kDim);
    jacob(u.rows(), F.rows(), J1.data(), ly);
    std::srand(9);
    Ortobase(w.data(), kDim);
    ogs(J1.data(), Ly.data(), w.data(), 1);
    double log_sum = 0;
    for (double l : Ly) log_sum += std::log(l);
    EXPECT_NEAR(log_sum, log_abs_det(J1), 1e-13) << "ly = " << ly;
  }
}

TEST(Ogs, RandomStartIgnoresTheVectorsAndRepeatsAfterTheSameSeed) {
  const Block M = random_block(10);
  Block w1(kDim * kDim, std::numeric_limits<double>::quiet_NaN()), w2(kDim * kDim);
  Block Ly1(kDim), Ly2(kDim);
  std::srand(11);
  ogs(M.data(), Ly1.data(), w1.data(), 0);
  const int next = std::rand();
  std::srand(11);
  ogs(M.data(), Ly2.data(), w2.data(), 0);
  expect_same_bits(w1, w2, "w");
  expect_same_bits(Ly1, Ly2, "Ly");
  expect_orthonormal(w1, 1e-13);
  std::srand(11);
  for (int i = 0; i < kDim * kDim; ++i) std::rand();
  EXPECT_EQ(std::rand(), next) << "ogs must draw exactly 2304 numbers";
}

// ---------------------------------------------------------------- Ortobase

TEST(Ortobase, DrawsExactlyDSquaredNumbers) {
  for (int d : {0, 1, 3, 48}) {
    std::vector<double> e(std::max(d * d, 1), -9.0);
    std::srand(12);
    Ortobase(e.data(), d);
    const int next = std::rand();
    std::srand(12);
    for (int i = 0; i < d * d; ++i) std::rand();
    EXPECT_EQ(std::rand(), next) << "d = " << d;
    if (d == 0) {
      EXPECT_EQ(e[0], -9.0) << "d = 0 leaves e untouched";
    }
  }
}

// Gram-Schmidt of the drawn rows, in order: orthonormal, and drawn row i has
// no component along the output rows after i, a positive one along row i.
TEST(Ortobase, OrthonormalisesTheDrawnRowsInOrder) {
  std::srand(13);
  Block drawn(kDim * kDim);
  for (double& v : drawn) v = (std::rand() - 1073741823) / 2147483647.0;
  std::srand(13);
  Block e(kDim * kDim);
  Ortobase(e.data(), kDim);
  expect_orthonormal(e, 1e-13);
  EXPECT_NEAR(prova(e.data(), kDim), 48.0, 1e-12);
  for (int i = 0; i < kDim; ++i) {
    for (int j = i + 1; j < kDim; ++j) {
      double along = 0;
      for (int c = 0; c < kDim; ++c) along += drawn[i * kDim + c] * e[j * kDim + c];
      EXPECT_NEAR(along, 0.0, 1e-13) << "drawn row " << i << ", output row " << j;
    }
    EXPECT_GT(row_dot(drawn.data(), i, i, kDim), 0.0);
    double own = 0;
    for (int c = 0; c < kDim; ++c) own += drawn[i * kDim + c] * e[i * kDim + c];
    EXPECT_GT(own, 0.0) << "row " << i;
  }
}

// ---------------------------------------------------------------- prova

TEST(Prova, SmallSets) {
  std::vector<double> twice_e0 = {1, 0, 1, 0};
  EXPECT_EQ(prova(twice_e0.data(), 2), 4.0);
  std::vector<double> id5(25);
  for (int i = 0; i < 5; ++i) id5[i * 5 + i] = 1;
  EXPECT_EQ(prova(id5.data(), 5), 5.0);
  EXPECT_EQ(prova(nullptr, 0), 0.0);
}

TEST(Prova, IsTheSquaredLengthOfTheSumOfTheRows) {
  Block x = random_block(14);
  double sum2 = 0;
  for (int c = 0; c < kDim; ++c) {
    double col = 0;
    for (int r = 0; r < kDim; ++r) col += x[r * kDim + c];
    sum2 += col * col;
  }
  EXPECT_NEAR(prova(x.data(), kDim), sum2, 1e-11 * sum2);
}

}  // namespace
}  // namespace ns48
