// The covariant Lyapunov vectors in a dimension other than 48: the pass of
// solver/clv.h over the truncated path's QR (and its factor_of_qr), on a
// linear map of known eigenvectors and on the flow at N = 5.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "solver/clv.h"
#include "solver/tangent.h"
#include "solver/truncated/truncated.h"

namespace ns48 {
namespace {

using Matrix = std::vector<double>;  // d x d, row-major

double norm(const double* x, int d) {
  double s = 0;
  for (int c = 0; c < d; ++c) s += x[c] * x[c];
  return std::sqrt(s);
}

// The angle between the lines of two vectors, from its sine and its cosine.
double angle(const double* a, const double* b, int d) {
  const double na = norm(a, d), nb = norm(b, d);
  double cosine = 0, sine = 0;
  for (int c = 0; c < d; ++c) cosine += a[c] / na * (b[c] / nb);
  for (int c = 0; c < d; ++c) sine += std::pow(b[c] / nb - cosine * a[c] / na, 2);
  return std::atan2(std::sqrt(sine), std::fabs(cosine));
}

Matrix identity(int d) {
  Matrix I(static_cast<size_t>(d) * d, 0.0);
  for (int i = 0; i < d; ++i) I[i * d + i] = 1.0;
  return I;
}

// The truncated path's QR with its whole factor, as a QR of the pass.
int truncated_qr_with_factor(double* W, double* R, int d) {
  const Matrix original(W, W + static_cast<size_t>(d) * d);
  std::vector<double> r(d);
  const int failed = truncated::qr_orthonormalise(W, d, d, d, r.data());
  if (failed >= 0) return failed;
  factor_of_qr(original.data(), W, r.data(), d, d, d, R);
  return -1;
}

// M = S diag(e^rate) S^-1 in d = 24, with S upper triangular (so S^-1 is
// too, by back substitution) and one rate repeated: the covariant vectors
// are the columns of S where the rates are distinct, and both starts agree
// on every vector but the second of the repeated pair, which is no single
// direction (the first is, defined by the forward pass, somewhere in the
// pair's plane).
TEST(CovariantVectorsInDimensionD, OfALinearMapAreItsEigenvectorsWhereTheyAreDistinct) {
  constexpr int d = 24, kRepeated = 9;
  std::mt19937_64 draw(5);
  Matrix S(d * d, 0.0);
  for (int i = 0; i < d; ++i)
    for (int j = i; j < d; ++j) S[i * d + j] = j == i ? 1.0 : static_cast<double>(draw() >> 11) * 0x1p-53 - 0.5;
  Matrix inverse = identity(d);  // S^-1 column by column, S being unit upper triangular
  for (int j = 0; j < d; ++j)
    for (int i = j - 1; i >= 0; --i) {
      double s = 0;
      for (int k = i + 1; k <= j; ++k) s -= S[i * d + k] * inverse[k * d + j];
      inverse[i * d + j] = s;
    }
  std::vector<double> rate(d);
  for (int j = 0; j < d; ++j) rate[j] = 0.4 - 0.05 * (j == kRepeated ? j - 1 : j);
  Matrix M(d * d, 0.0);
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j)
      for (int k = 0; k < d; ++k) M[i * d + j] += S[i * d + k] * std::exp(rate[k]) * inverse[k * d + j];
  const auto advance = [&M](double* W) {
    Matrix next(d * d, 0.0);
    for (int r = 0; r < d; ++r)
      for (int i = 0; i < d; ++i)
        for (int c = 0; c < d; ++c) next[r * d + i] += M[i * d + c] * W[r * d + c];
    std::copy(next.begin(), next.end(), W);
  };
  const auto qr = [](double* W, double* R) { return truncated_qr_with_factor(W, R, d); };
  Matrix W(d * d);
  for (double& x : W) x = static_cast<double>(draw() >> 11) * 0x1p-53 - 0.5;
  Matrix R(d * d);
  ASSERT_EQ(qr(W.data(), R.data()), -1);
  MemoryFactorStore transient(d), store(d);
  constexpr long long kTransient = 600, kWindow = 3;  // points of 1 QR: e^-30 at the gaps of 0.05
  Matrix Q;
  ASSERT_EQ(run_forward_pass(advance, qr, d, W.data(), kTransient, 1, transient, [](long long, const double*) {}), -1);
  ASSERT_EQ(run_forward_pass(advance, qr, d, W.data(), kWindow + kTransient, 1, store,
                             [&Q](long long k, const double* q) {
                               if (k == 0) Q.assign(q, q + d * d);
                             }),
            -1);
  std::vector<BackwardPass> starts = {BackwardPass(5u, 0u, d), BackwardPass(5u, 1u, d)};
  ASSERT_EQ(run_backward_pass(store, kWindow, starts,
                              [&](const CovariantPoint& p) {
                                const double* other = p.starts[1].coefficients().data();
                                Matrix V(d * d);
                                if (p.point == 0) covariant_vectors(Q.data(), p.C, V.data(), d);
                                for (int j = 0; j < d; ++j) {
                                  const double apart = column_angle(p.C, j, other, j, d);
                                  if (j == kRepeated) {
                                    EXPECT_GT(apart, 1e-3);
                                    continue;
                                  }
                                  EXPECT_LT(apart, 1e-9) << "the starts, vector " << j;
                                  EXPECT_NEAR(p.log_growth[j], rate[j], 1e-9) << "vector " << j;
                                  if (p.point != 0 || j == kRepeated - 1) continue;
                                  std::vector<double> s(d);
                                  for (int i = 0; i < d; ++i) s[i] = S[i * d + j];
                                  EXPECT_NEAR(norm(V.data() + j * d, d), 1.0, 1e-13);
                                  EXPECT_LT(angle(V.data() + j * d, s.data(), d), 1e-9) << "vector " << j;
                                }
                                return true;
                              }),
            -1);
}

// On the flow at N = 5 (D = 120), mode 1: the vectors have unit length, and
// the tangent map from a point to the next carries each onto the line of
// the same vector there, stretched by the growth the backward pass found:
// covariance, which holds for the pass's results whatever their
// convergence, and only when every factor is the factor of its QR. And the
// growth rates are the Lyapunov exponents of the window: from C_k =
// R^-1 C_{k+1} diag(d), the growth of vector j over the window is the sum
// of the QRs' log r_j plus log |C_0(j, j)| - log |C_W(j, j)|.
TEST(CovariantVectorsInDimensionD, AreUnitAndCarriedOntoThemselvesOnTheFlowAtFive) {
  truncated::Solver solver(5, truncated::default_forcing(truncated::Truncation(5)), 1);
  const int D = solver.dimension();
  std::mt19937_64 draw(3);
  std::vector<double> u(D);
  for (double& x : u) x = static_cast<double>(draw() >> 11) * 0x1p-53 - 0.5;
  const double scale = std::sqrt(EN / truncated::enstrophy(solver.truncation(), u.data()));
  for (double& x : u) x *= scale;
  constexpr int kStepsPerPoint = 2 * QR_INTERVAL;
  constexpr long long kWindow = 2, kBackward = 6;
  const auto advance = [&](double* W) {
    for (int n = 0; n < QR_INTERVAL; ++n) solver.tangent_step(u.data(), W, D);
  };
  std::vector<double> log_r(D, 0.0);  // over the QRs of the window
  long long qrs = 0;
  const auto qr = [&](double* W, double* R) {
    const int failed = truncated_qr_with_factor(W, R, D);
    if (qrs++ < kWindow * kStepsPerPoint / QR_INTERVAL)
      for (int j = 0; j < D; ++j) log_r[j] += std::log(R[j * D + j]);
    return failed;
  };
  Matrix W = identity(D);
  std::vector<std::vector<double>> states;
  std::vector<Matrix> Q;
  MemoryFactorStore store(D);
  ASSERT_EQ(run_forward_pass(advance, qr, D, W.data(), kWindow + kBackward, kStepsPerPoint / QR_INTERVAL, store,
                             [&](long long k, const double* q) {
                               if (k > kWindow) return;
                               states.push_back(u);
                               Q.emplace_back(q, q + static_cast<size_t>(D) * D);
                             }),
            -1);
  std::vector<BackwardPass> starts = {BackwardPass(3u, 0u, D)};
  std::vector<Matrix> V(kWindow + 1, Matrix(static_cast<size_t>(D) * D));
  std::vector<std::vector<double>> growth(kWindow + 1);
  std::vector<double> first_diagonal(D), last_diagonal(D);
  ASSERT_EQ(run_backward_pass(store, kWindow + 1, starts,
                              [&](const CovariantPoint& p) {
                                covariant_vectors(Q[p.point].data(), p.C, V[p.point].data(), D);
                                growth[p.point].assign(p.log_growth, p.log_growth + D);
                                for (int j = 0; j < D && (p.point == 0 || p.point == kWindow); ++j)
                                  (p.point == 0 ? first_diagonal : last_diagonal)[j] = std::fabs(p.C[j * D + j]);
                                return true;
                              }),
            -1);
  for (long long k = 0; k < kWindow; ++k) {
    Matrix carried = V[k];
    std::vector<double> x = states[k];
    for (int n = 0; n < kStepsPerPoint; ++n) solver.tangent_step(x.data(), carried.data(), D);
    for (int j = 0; j < D; ++j) {
      EXPECT_NEAR(norm(V[k].data() + j * D, D), 1.0, 1e-12) << "vector " << j;
      EXPECT_LT(angle(carried.data() + j * D, V[k + 1].data() + j * D, D), 1e-8) << "vector " << j << ", point " << k;
      EXPECT_NEAR(std::log(norm(carried.data() + j * D, D)), growth[k][j], 1e-8) << "vector " << j;
    }
  }
  for (int j = 0; j < D; ++j) {
    double window_growth = 0;
    for (long long k = 0; k < kWindow; ++k) window_growth += growth[k][j];
    EXPECT_NEAR(window_growth, log_r[j] + std::log(first_diagonal[j]) - std::log(last_diagonal[j]), 1e-9)
        << "vector " << j;
  }
}

}  // namespace
}  // namespace ns48
