#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <numbers>
#include <vector>

#include "solver/interface.h"
#include "support/files.h"
#include "support/scratch.h"
#include "tangent_support.h"

namespace ns48 {
namespace {

using testing::Block;
using testing::expect_same_bits;
using testing::random_block;

Block identity() {
  Block I(kDim * kDim, 0.0);
  for (int i = 0; i < kDim; ++i) I[i * kDim + i] = 1.0;
  return I;
}

// The inverse by Gauss-Jordan elimination with partial pivoting.
Block inverse(Block a) {
  Block x = identity();
  for (int j = 0; j < kDim; ++j) {
    int p = j;
    for (int i = j + 1; i < kDim; ++i)
      if (std::fabs(a[i * kDim + j]) > std::fabs(a[p * kDim + j])) p = i;
    for (int c = 0; c < kDim; ++c) {
      std::swap(a[j * kDim + c], a[p * kDim + c]);
      std::swap(x[j * kDim + c], x[p * kDim + c]);
    }
    const double pivot = a[j * kDim + j];
    for (int c = 0; c < kDim; ++c) {
      a[j * kDim + c] /= pivot;
      x[j * kDim + c] /= pivot;
    }
    for (int i = 0; i < kDim; ++i) {
      if (i == j) continue;
      const double f = a[i * kDim + j];
      for (int c = 0; c < kDim; ++c) {
        a[i * kDim + c] -= f * a[j * kDim + c];
        x[i * kDim + c] -= f * x[j * kDim + c];
      }
    }
  }
  return x;
}

Block multiply(const Block& a, const Block& b) {
  Block c(kDim * kDim, 0.0);
  for (int i = 0; i < kDim; ++i)
    for (int k = 0; k < kDim; ++k)
      for (int j = 0; j < kDim; ++j) c[i * kDim + j] += a[i * kDim + k] * b[k * kDim + j];
  return c;
}

double norm(const double* x) {
  double s = 0;
  for (int c = 0; c < kDim; ++c) s += x[c] * x[c];
  return std::sqrt(s);
}

// The angle between the lines of two vectors, from both its sine and its
// cosine: an arc cosine alone resolves no angle below 1.5e-8.
double angle(const double* a, const double* b) {
  const double na = norm(a), nb = norm(b);
  double d = 0;
  for (int c = 0; c < kDim; ++c) d += a[c] / na * (b[c] / nb);
  double s = 0;
  for (int c = 0; c < kDim; ++c) s += std::pow(b[c] / nb - d * a[c] / na, 2);
  return std::atan2(std::sqrt(s), std::fabs(d));
}

// The rows of W <- the rows of W carried by M: w <- M w.
void carry(const Block& M, double* W) {
  Block next(kDim * kDim, 0.0);
  for (int r = 0; r < kDim; ++r)
    for (int i = 0; i < kDim; ++i) {
      double s = 0;
      for (int c = 0; c < kDim; ++c) s += M[i * kDim + c] * W[r * kDim + c];
      next[r * kDim + i] = s;
    }
  std::copy(next.begin(), next.end(), W);
}

TEST(QrFactor, GivesTheBitsOfQrOrthonormaliseAndTheWholeFactor) {
  const Block W0 = random_block(7);
  Block expected_W = W0, expected_r(kDim);
  ASSERT_EQ(qr_orthonormalise(expected_W.data(), expected_r.data()), -1);
  Block W = W0, R(kDim * kDim);
  ASSERT_EQ(qr_orthonormalise_factor(W.data(), R.data()), -1);
  expect_same_bits(W, expected_W, "Q");
  for (int j = 0; j < kDim; ++j) {
    EXPECT_EQ(R[j * kDim + j], expected_r[j]) << "diagonal " << j;
    for (int i = j + 1; i < kDim; ++i) EXPECT_EQ(R[i * kDim + j], 0.0) << "below the diagonal";
  }
  // W0^T = Q^T R: row j of W0 is sum_i R(i, j) row i of Q.
  for (int j = 0; j < kDim; ++j)
    for (int c = 0; c < kDim; ++c) {
      double s = 0;
      for (int i = 0; i <= j; ++i) s += R[i * kDim + j] * W[i * kDim + c];
      EXPECT_NEAR(s, W0[j * kDim + c], 1e-13) << "row " << j << " component " << c;
    }
}

TEST(QrFactor, FailsLikeQrOrthonormalise) {
  Block W = random_block(8);
  for (int c = 0; c < kDim; ++c) W[5 * kDim + c] = 0.0;
  const Block before = W;
  Block R(kDim * kDim);
  EXPECT_EQ(qr_orthonormalise_factor(W.data(), R.data()), 5);
  expect_same_bits(W, before, "W after a failed QR");
}

TEST(QrFactor, ProductsAndPackingOfUpperTriangles) {
  Block A = random_block(3), B = random_block(4);
  for (int i = 0; i < kDim; ++i)
    for (int j = 0; j < i; ++j) A[i * kDim + j] = B[i * kDim + j] = 0.0;
  Block P(kDim * kDim, 1.0);
  multiply_upper(A.data(), B.data(), P.data());
  testing::expect_matrix_near(P, multiply(A, B), 1e-14);
  std::vector<double> packed(kPackedUpper);
  Block back(kDim * kDim, 7.0);
  pack_upper(A.data(), packed.data());
  unpack_upper(packed.data(), back.data());
  expect_same_bits(back, A, "unpacked");
}

// A linear flow w <- M w with M = S D S^-1: its covariant vectors are the
// eigenvectors, the columns of S, and their growth the logarithms of D.
TEST(CovariantVectors, OfALinearMapAreItsEigenvectors) {
  Block S = random_block(11);
  for (int i = 0; i < kDim; ++i) S[i * kDim + i] += 2.0;  // well conditioned, far from orthogonal
  std::vector<double> rate(kDim);
  Block D(kDim * kDim, 0.0);
  for (int j = 0; j < kDim; ++j) {
    // Per QR interval, 0.02 apart: the eigenvectors of M as rounded stay
    // within 1e-13 of the columns of S.
    rate[j] = 0.5 - 0.02 * j;
    D[j * kDim + j] = std::exp(rate[j]);
  }
  const Block M = multiply(multiply(S, D), inverse(S));
  constexpr int kQrs = 2;
  constexpr long long kForward = 800, kWindow = 5, kBackward = 800;  // points: transients of e^-32
  Block W = random_block(12);
  Block r(kDim);
  ASSERT_EQ(qr_orthonormalise(W.data(), r.data()), -1);
  MemoryFactorStore store;
  std::vector<Block> Q;
  const auto advance = [&M](double* w) { carry(M, w); };
  // Points before kForward only bring the Gram-Schmidt set to convergence.
  MemoryFactorStore transient;
  ASSERT_EQ(run_forward_pass(advance, W.data(), kForward, kQrs, transient, [](long long, const double*) {}), -1);
  ASSERT_EQ(run_forward_pass(advance, W.data(), kWindow + kBackward, kQrs, store,
                             [&Q](long long k, const double* q) {
                               if (k < kWindow) Q.emplace_back(q, q + kDim * kDim);
                             }),
            -1);
  std::vector<BackwardPass> starts = {BackwardPass(5u, 0u), BackwardPass(5u, 1u)};
  int visited = 0;
  ASSERT_EQ(run_backward_pass(store, kWindow, starts,
                              [&](const CovariantPoint& p) {
                                Block V(kDim * kDim);
                                covariant_vectors(Q[p.point].data(), p.C, V.data());
                                const double* other = p.starts[1].coefficients().data();
                                for (int j = 0; j < kDim; ++j) {
                                  EXPECT_LT(column_angle(p.C, j, other, j), 1e-10) << "the starts, vector " << j;
                                  const std::vector<double> s = [&] {
                                    std::vector<double> x(kDim);
                                    for (int i = 0; i < kDim; ++i) x[i] = S[i * kDim + j];
                                    return x;
                                  }();
                                  EXPECT_NEAR(norm(V.data() + j * kDim), 1.0, 1e-13);
                                  EXPECT_LT(angle(V.data() + j * kDim, s.data()), 1e-10)
                                      << "vector " << j << " at point " << p.point;
                                  EXPECT_NEAR(p.log_growth[j], kQrs * rate[j], 1e-10) << "vector " << j;
                                }
                                ++visited;
                                return true;
                              }),
            -1);
  EXPECT_EQ(visited, kWindow);
}

// Two equal eigenvalues: the second of their vectors is no single direction
// (any line of their plane grows alike), so the two backward starts leave it
// where each started, while they agree on every vector of a distinct
// eigenvalue, the first of the pair included (the forward pass defines it).
TEST(CovariantVectors, TwoStartsDisagreeOnlyWhereAnEigenvalueRepeats) {
  Block S = random_block(31);
  for (int i = 0; i < kDim; ++i) S[i * kDim + i] += 2.0;
  Block D(kDim * kDim, 0.0);
  for (int j = 0; j < kDim; ++j) D[j * kDim + j] = std::exp(0.5 - 0.02 * (j == 21 ? 20 : j));
  const Block M = multiply(multiply(S, D), inverse(S));
  const auto advance = [&M](double* w) { carry(M, w); };
  Block W = random_block(32), r(kDim);
  ASSERT_EQ(qr_orthonormalise(W.data(), r.data()), -1);
  MemoryFactorStore transient, store;
  ASSERT_EQ(run_forward_pass(advance, W.data(), 800, 2, transient, [](long long, const double*) {}), -1);
  ASSERT_EQ(run_forward_pass(advance, W.data(), 801, 2, store, [](long long, const double*) {}), -1);
  std::vector<BackwardPass> starts = {BackwardPass(7u, 0u), BackwardPass(7u, 1u)};
  std::vector<double> angles(kDim);
  ASSERT_EQ(run_backward_pass(store, 1, starts,
                              [&](const CovariantPoint& p) {
                                for (int j = 0; j < kDim; ++j)
                                  angles[j] = column_angle(p.C, j, p.starts[1].coefficients().data(), j);
                                return true;
                              }),
            -1);
  for (int j = 0; j < kDim; ++j)
    if (j == 21)
      EXPECT_GT(angles[j], 1e-3);
    else
      EXPECT_LT(angles[j], 1e-8) << "vector " << j;
}

// The attractor state of the default forcing and the tangent step of the
// flow over one QR interval, the state carried along.
struct Flow {
  Field u = read_state_file(NS48_EXAMPLES_DIR "/attractor.state");
  Field F;
  int mode = 1;
  Flow() {
    F.at(2, -1) = {0.72, 0.0};
    F.at(-2, 1) = {0.72, 0.0};
    riscala(u.rows(), EN);
  }
  void advance(double* W) {
    for (int n = 0; n < QR_INTERVAL; ++n) rk_tangent(u.rows(), F.rows(), mode, EN, W);
  }
};

// A pass over the flow whose results are kept at points 0 ... window.
struct FlowPass {
  std::vector<Field> states;
  std::vector<Block> Q;
  std::vector<Block> C;
  // log d_j from point k to k + 1, k < window.
  std::vector<std::vector<double>> log_growth;
  std::vector<double> log_r;  // the sum of log r_j of the QRs from point 0 to point window
};

constexpr int kQrsPerPoint = 4;

FlowPass run_on_flow(long long window, long long backward, FactorStore& store) {
  Flow flow;
  FlowPass out;
  Block W = identity(), R(kDim * kDim);
  out.log_r.assign(kDim, 0.0);
  long long qrs = 0;
  const auto advance = [&](double* w) {
    flow.advance(w);
    // The logarithms of the diagonal of the QRs inside the window, taken
    // from the QR that qr_orthonormalise_factor is pinned to.
    if (qrs++ >= window * kQrsPerPoint) return;
    Block copy(w, w + kDim * kDim), r(kDim);
    EXPECT_EQ(qr_orthonormalise(copy.data(), r.data()), -1);
    for (int j = 0; j < kDim; ++j) out.log_r[j] += std::log(r[j]);
  };
  EXPECT_EQ(run_forward_pass(advance, W.data(), window + backward, kQrsPerPoint, store,
                             [&](long long k, const double* q) {
                               if (k > window) return;
                               testing::copy_field(flow.u, out.states.emplace_back());
                               out.Q.emplace_back(q, q + kDim * kDim);
                             }),
            -1);
  std::vector<BackwardPass> pass = {BackwardPass(3u, 0u)};
  out.C.resize(window + 1);
  out.log_growth.resize(window + 1);
  EXPECT_EQ(run_backward_pass(store, window + 1, pass,
                              [&](const CovariantPoint& p) {
                                out.C[p.point].assign(p.C, p.C + kDim * kDim);
                                out.log_growth[p.point].assign(p.log_growth, p.log_growth + kDim);
                                return true;
                              }),
            -1);
  return out;
}

// The tangent map of the flow from a point to the next carries each
// covariant vector onto the line of the same vector there, with the growth
// the backward pass found.
TEST(CovariantVectors, AreCarriedOntoThemselvesByTheTangentMap) {
  MemoryFactorStore store;
  constexpr long long kWindow = 4;
  const FlowPass pass = run_on_flow(kWindow, 30, store);
  for (long long k = 0; k < kWindow; ++k) {
    Block V(kDim * kDim), next(kDim * kDim);
    covariant_vectors(pass.Q[k].data(), pass.C[k].data(), V.data());
    covariant_vectors(pass.Q[k + 1].data(), pass.C[k + 1].data(), next.data());
    Flow flow;
    testing::copy_field(pass.states[k], flow.u);
    for (int q = 0; q < kQrsPerPoint; ++q) flow.advance(V.data());
    for (int j = 0; j < kDim; ++j) {
      EXPECT_LT(angle(V.data() + j * kDim, next.data() + j * kDim), 1e-8) << "vector " << j << " at point " << k;
      EXPECT_NEAR(std::log(norm(V.data() + j * kDim)), pass.log_growth[k][j], 1e-8) << "vector " << j;
    }
  }
}

// From C_k = R^-1 C_{k+1} diag(d): log d_j = log R(j, j) + log |C_k(j, j)|
// - log |C_{k+1}(j, j)|, so over the window the growth of vector j and the
// Lyapunov sum of log r_j differ by two boundary terms only.
TEST(CovariantVectors, GrowthTelescopesToTheLyapunovSums) {
  MemoryFactorStore store;
  constexpr long long kWindow = 6;
  const FlowPass pass = run_on_flow(kWindow, 10, store);
  for (int j = 0; j < kDim; ++j) {
    double growth = 0;
    for (long long k = 0; k < kWindow; ++k) growth += pass.log_growth[k][j];
    const double boundary = std::log(std::fabs(pass.C[0][j * kDim + j])) -
                            std::log(std::fabs(pass.C[kWindow][j * kDim + j]));
    EXPECT_NEAR(growth, pass.log_r[j] + boundary, 1e-9) << "vector " << j;
  }
}

// The angle between the span of the first u coordinates and columns built
// at known principal angles from it.
TEST(SubspaceAngle, IsTheSmallestPrincipalAngle) {
  struct Case {
    int u, s;
    std::vector<double> angles;  // of the stable columns, in order
  };
  const Case cases[] = {
      {1, 1, {0.3}},
      {1, 47, std::vector<double>(47, std::numbers::pi / 2)},
      {3, 3, {0.7, 1e-6, 0.2}},
      {24, 20, std::vector<double>(20, 1.0)},
      {2, 2, {std::numbers::pi / 2, 0.5}},
  };
  for (const Case& c : cases) {
    Block C = identity();
    // Stable column 48 - s + m: cos a e_m + sin a e_{48 - s + m} (m < u), or e_{48-s+m}.
    for (int m = 0; m < c.s; ++m) {
      const int j = kDim - c.s + m;
      const double a = m < c.u ? c.angles[m] : std::numbers::pi / 2;
      C[j * kDim + j] = std::sin(a);
      if (m < c.u && m != j) C[m * kDim + j] = std::cos(a);
    }
    double expected = std::numbers::pi / 2;
    for (int m = 0; m < std::min(c.u, c.s); ++m) expected = std::min(expected, c.angles[m]);
    EXPECT_NEAR(subspace_angle(C.data(), c.u, c.s), expected, 1e-12) << "u " << c.u << " s " << c.s;
  }
}

TEST(RecordFile, KeepsRecordsAcrossSegmentsAndTruncation) {
  testing::Scratch scratch;
  const std::string path = (scratch / "factors").string();
  constexpr int kDoubles = 5;
  {
    RecordFile f(path, kDoubles, 3);
    for (int k = 0; k < 10; ++k) {
      double rec[kDoubles];
      for (int i = 0; i < kDoubles; ++i) rec[i] = k * 10 + i;
      f.append(rec);
    }
    double rec[kDoubles];
    for (int k = 9; k >= 0; --k) {
      f.read(k, rec);
      for (int i = 0; i < kDoubles; ++i) ASSERT_EQ(rec[i], k * 10 + i) << "record " << k;
    }
    f.truncate(4);
    const double extra[kDoubles] = {-1, -2, -3, -4, -5};
    f.append(extra);  // after reading: appended at the end
    f.read(4, rec);
    EXPECT_EQ(rec[0], -1);
    f.flush();
  }
  EXPECT_EQ(std::filesystem::file_size(path), kRecordHeaderBytes + 5 * record_bytes(kDoubles));
  // A write cut short: a part of a record, which nothing may follow until
  // the file is cut back.
  {
    std::ofstream(path, std::ios::app | std::ios::binary) << "part";
  }
  RecordFile cut(path, kDoubles, 3);
  EXPECT_EQ(cut.count(), 5);
  EXPECT_FALSE(cut.whole());
  const double five[kDoubles] = {1, 2, 3, 4, 5};
  EXPECT_THROW(cut.append(five), RecordFileError);
  cut.truncate(5);
  EXPECT_TRUE(cut.whole());
  cut.append(five);
  EXPECT_EQ(cut.count(), 6);
}

// What a record file refuses, each with a message that names the file and
// the reason: a file that is not its own, a link (whose target stays as it
// was), a pipe, and a record changed after it was written (named by number).
TEST(RecordFile, RefusesWhatIsNotItsOwn) {
  testing::Scratch scratch;
  const auto message = [](const std::string& path, int doubles) {
    try {
      RecordFile f(path, doubles, 4);
      double rec[3];
      for (long long k = f.count() - 1; k >= 0; --k) f.read(k, rec);
    } catch (const RecordFileError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  const std::string own = (scratch / "own").string();
  {
    RecordFile f(own, 3, 4);
    for (int k = 0; k < 9; ++k) {
      const double rec[3] = {1.0 * k, 2.0, 3.0};
      f.append(rec);
    }
  }
  EXPECT_EQ(message(own, 3), "accepted");
  EXPECT_NE(message(own, 4).find("is not a record file of this simulate"), std::string::npos);
  const std::string victim = (scratch / "victim").string(), link = (scratch / "link").string();
  { std::ofstream(victim) << "precious"; }
  std::filesystem::create_symlink(victim, link);
  EXPECT_NE(message(link, 3).find("is a symbolic link"), std::string::npos);
  EXPECT_EQ(testing::read_file(victim), "precious");
  const std::string fifo = (scratch / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_NE(message(fifo, 3).find("is not a regular file"), std::string::npos);
  const std::string old = (scratch / "old").string();  // a factor file without header or checks
  { std::ofstream(old, std::ios::binary) << std::string(3 * 8 * 4, '\0'); }
  EXPECT_NE(message(old, 3).find("is not a record file"), std::string::npos);
  // One byte of record 6 changed: refused when read back, the record named.
  {
    std::fstream f(own, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kRecordHeaderBytes + 6 * record_bytes(3) + 3));
    f.put('\x7f');
  }
  EXPECT_NE(message(own, 3).find("record 6 fails its check"), std::string::npos) << message(own, 3);
}

// The pass through factors in a file, read back in segments, gives the bits
// of the pass in memory.
TEST(RecordFile, BackwardPassFromAFileHasTheBitsOfOneInMemory) {
  testing::Scratch scratch;
  MemoryFactorStore memory;
  FileFactorStore file((scratch / "factors").string(), 4);
  Block W = random_block(21), R(kDim * kDim), packed(kPackedUpper);
  Block r(kDim);
  ASSERT_EQ(qr_orthonormalise(W.data(), r.data()), -1);
  const Block M = random_block(22);
  for (int k = 0; k < 11; ++k) {
    carry(M, W.data());
    ASSERT_EQ(qr_orthonormalise_factor(W.data(), R.data()), -1);
    pack_upper(R.data(), packed.data());
    memory.append_factor(packed.data());
    file.append_factor(packed.data());
  }
  const auto run = [](FactorStore& store) {
    std::vector<BackwardPass> pass = {BackwardPass(9u, 0u)};
    std::vector<double> all;
    run_backward_pass(store, 11, pass, [&all](const CovariantPoint& p) {
      all.insert(all.end(), p.C, p.C + kDim * kDim);
      all.insert(all.end(), p.log_growth, p.log_growth + kDim);
      return true;
    });
    return all;
  };
  expect_same_bits(run(file), run(memory), "pass through the file");
}

}  // namespace
}  // namespace ns48
