// How long the transients of the covariant Lyapunov vectors must be.
//
//   clv-transients MODE [TIME [EVERY]]
//
// On one trajectory of friction mode MODE from examples/attractor.state
// (default forcing; rescaled onto EN or Ee in modes 1 and 3), TIME time units
// long (default 80), with a point every EVERY time units (default 1/16):
//   - forward: two Benettin passes from two random orthonormal sets; at time t
//     the angle between Gram-Schmidt vectors j of the two is how far either
//     is from the limit it converges to;
//   - backward: the factors of the first pass, two backward passes from two
//     random upper-triangular starts at the end; at a distance t before the
//     end the angle between covariant vectors j of the two says the same of
//     the backward transient.
// For t = 1, 2, 5 ... 300 it prints, over j = 0 ... 47, the median
// and the largest angle and how many of the 48 exceed 1e-4 and 1e-8. The
// vectors of exponents closer together than 1/t are still apart: an exactly
// degenerate pair (the flow direction and the conserved quantity's normal in
// modes 1 and 3 have both exponent 0) never converges.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "solver/interface.h"

namespace {

using namespace ns48;
using Block = std::vector<double>;

double angle(const double* a, const double* b) {
  double aa = 0, bb = 0, ab = 0;
  for (int c = 0; c < kDim; ++c) {
    aa += a[c] * a[c];
    bb += b[c] * b[c];
    ab += a[c] * b[c];
  }
  const double cosine = std::fabs(ab) / std::sqrt(aa * bb);
  double s = 0;
  for (int c = 0; c < kDim; ++c) s += std::pow(b[c] / std::sqrt(bb) - ab / std::sqrt(aa * bb) * a[c] / std::sqrt(aa), 2);
  return std::atan2(std::sqrt(s), cosine);
}

Block random_orthonormal(unsigned seed) {
  std::mt19937_64 g(seed);
  Block W(kDim * kDim);
  for (double& x : W) x = static_cast<double>(g() >> 11) * 0x1p-53 - 0.5;
  Block r(kDim);
  qr_orthonormalise(W.data(), r.data());
  return W;
}

// The angles between rows j of two sets, over j.
std::vector<double> row_angles(const Block& A, const Block& B) {
  std::vector<double> a(kDim);
  for (int j = 0; j < kDim; ++j) a[j] = angle(A.data() + j * kDim, B.data() + j * kDim);
  return a;
}

void print_row(const char* pass, double t, std::vector<double> a) {
  if (std::getenv("CLV_TRANSIENTS_EACH") != nullptr) {
    std::printf("%-8s t %5.1f  each:", pass, t);
    for (double x : a) std::printf(" %.1e", x);
    std::printf("\n");
  }
  std::sort(a.begin(), a.end());
  const auto above = [&a](double x) { return std::count_if(a.begin(), a.end(), [x](double v) { return v > x; }); };
  std::printf("%-8s t %5.1f  median %.2e  largest %.2e  above 1e-4: %2ld  above 1e-8: %2ld\n", pass, t,
              0.5 * (a[23] + a[24]), a[47], static_cast<long>(above(1e-4)), static_cast<long>(above(1e-8)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: clv-transients MODE [TIME [EVERY]]\n");
    return 2;
  }
  const int mode = std::atoi(argv[1]);
  const double time = argc > 2 ? std::atof(argv[2]) : 80.0;
  const double every = argc > 3 ? std::atof(argv[3]) : 1.0 / 16;
  const int qrs = static_cast<int>(std::lround(every * HINV / QR_INTERVAL));
  const long long points = std::llround(time / every);
  if (mode < 0 || mode > 3 || qrs < 1 || points < 2) return 2;
  const double target = mode == 3 ? Ee : EN;

  Field u = read_state_file(NS48_EXAMPLES_DIR "/attractor.state"), F;
  F.at(2, -1) = {0.72, 0.0};
  F.at(-2, 1) = {0.72, 0.0};
  if (mode == 1) riscala(u.rows(), EN);
  if (mode == 3) riscalak(u.rows(), Ee);
  Field v;
  for (int r = 0; r < N0; ++r)
    for (int c = 0; c < N0; ++c) v.rows()[r][c] = u.rows()[r][c];

  // Pass A keeps its factors; pass B, on a bit-identical copy of the
  // trajectory, only its sets.
  Block A = random_orthonormal(1), B = random_orthonormal(2), R(kDim * kDim), r(kDim);
  MemoryFactorStore store;
  std::vector<Block> QA, QB;
  const auto stepA = [&](double* W) {
    for (int n = 0; n < QR_INTERVAL; ++n) rk_tangent(u.rows(), F.rows(), mode, target, W);
  };
  run_forward_pass(stepA, A.data(), points, qrs, store,
                   [&QA](long long, const double* q) { QA.emplace_back(q, q + kDim * kDim); });
  for (long long k = 0; k <= points; ++k) {
    QB.push_back(B);
    if (k == points) break;
    for (int q = 0; q < qrs; ++q) {
      for (int n = 0; n < QR_INTERVAL; ++n) rk_tangent(v.rows(), F.rows(), mode, target, B.data());
      qr_orthonormalise(B.data(), r.data());
    }
  }
  const double marks[] = {1, 2, 5, 10, 20, 40, 60, 100, 150, 200, 300};
  std::printf("mode %d, %g time units, a point every %g\n", mode, time, every);
  for (double t : marks) {
    const long long k = std::llround(t / every);
    if (k <= points) print_row("forward", t, row_angles(QA[k], QB[k]));
  }
  std::vector<Block> C1(points), C2(points);
  std::vector<BackwardPass> starts = {BackwardPass(1u, 0u), BackwardPass(1u, 1u)};
  run_backward_pass(store, points, starts, [&C1, &C2](const CovariantPoint& p) {
    C1[p.point].assign(p.C, p.C + kDim * kDim);
    const double* other = p.starts[1].coefficients().data();
    C2[p.point].assign(other, other + kDim * kDim);
    return true;
  });
  for (double t : marks) {
    const long long k = points - std::llround(t / every);
    if (k < 0) continue;
    Block V1(kDim * kDim), V2(kDim * kDim);
    covariant_vectors(QA[k].data(), C1[k].data(), V1.data());
    covariant_vectors(QA[k].data(), C2[k].data(), V2.data());
    print_row("backward", t, row_angles(V1, V2));
  }
  return 0;
}
