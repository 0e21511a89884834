// The truncated path at N = 3 against the 48-mode library, run for run.
//
//   validate-truncation [TIME [TRANSIENT [BLOCK]]]
//
// For friction modes 0, 1 and 3 runs two trajectories from
// examples/attractor.state (rescaled onto EN or Ee in modes 1 and 3) with
// the forcing 0.72 on (2, -1): one by the library (rk_tangent every step,
// qr_orthonormalise every QR_INTERVAL steps, 48 vectors from the identity),
// one by ns48::truncated at N = 3 (Lyapunov with the whole spectrum from its
// own start). TRANSIENT time units (default 2) align the tangent vectors,
// then TIME units (default 200) are measured in blocks of BLOCK units
// (default 4). The trajectories separate within a few time units (the flow
// is chaotic and the paths round differently), so what is compared is
// statistics: the block means of E, En, the friction coefficient a and
// sigma, and the 48 exponents, each figure the mean of its blocks with the
// standard deviation of the blocks over sqrt(blocks) as its error.
//
// Prints one table per mode, each row with z = difference / combined error,
// and a summary line. Exit status 0 when every |z| <= 4 (about one row in
// 150 exceeds 3 by chance), 1 otherwise, 2 for bad arguments.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "solver/interface.h"
#include "solver/truncated/truncated.h"
#include "support/fields.h"

namespace {

using Blocks = std::vector<std::vector<double>>;  // [quantity][block]

struct Figure {
  double mean;
  double error;
};

Figure of(const std::vector<double>& blocks) {
  double m = 0;
  for (double x : blocks) m += x;
  m /= static_cast<double>(blocks.size());
  double v = 0;
  for (double x : blocks) v += (x - m) * (x - m);
  v /= static_cast<double>(blocks.size() - 1);
  return {m, std::sqrt(v / static_cast<double>(blocks.size()))};
}

// The quantities of a block: E, En, a, sigma, then the 48 exponents.
constexpr int kAverages = 4;
const char* const kAverageNames[kAverages] = {"E", "En", "a", "sigma"};

struct Run {
  int steps_per_block;
  int blocks;
  int transient_steps;
};

// Accumulates the block means of one trajectory, whatever the path.
class BlockSums {
 public:
  explicit BlockSums(int blocks) : values_(kAverages + ns48::kDim, std::vector<double>()) {
    values_.front().reserve(static_cast<size_t>(blocks));
  }
  void add(double E, double En, double a, double sigma) {
    const double x[kAverages] = {E, En, a, sigma};
    for (int i = 0; i < kAverages; ++i) sums_[i] += x[i];
    ++count_;
  }
  void add_logs(const double* r) {
    for (int j = 0; j < ns48::kDim; ++j) logs_[j] += std::log(r[j]);
  }
  void close(double time) {
    for (int i = 0; i < kAverages; ++i) values_[i].push_back(sums_[i] / count_);
    for (int j = 0; j < ns48::kDim; ++j) values_[kAverages + j].push_back(logs_[j] / time);
    std::fill(std::begin(sums_), std::end(sums_), 0.0);
    std::fill(std::begin(logs_), std::end(logs_), 0.0);
    count_ = 0;
  }
  const Blocks& values() const { return values_; }

 private:
  Blocks values_;
  double sums_[kAverages] = {};
  double logs_[ns48::kDim] = {};
  long count_ = 0;
};

double held_target(int mode) { return mode == ns48::kConstantEnergy ? ns48::Ee : ns48::EN; }

ns48::Field start_state(int mode) {
  ns48::Field u = ns48::read_state_file(NS48_EXAMPLES_DIR "/attractor.state");
  if (mode == ns48::kConstantEnstrophy) ns48::riscala(u.rows(), ns48::EN);
  if (mode == ns48::kConstantEnergy) ns48::riscalak(u.rows(), ns48::Ee);
  return u;
}

Blocks library_run(int mode, const Run& run) {
  ns48::Field u = start_state(mode), F;
  F.at(2, -1) = {0.72, 0.0};
  F.at(-2, 1) = {0.72, 0.0};
  std::vector<double> W(ns48::kDim * ns48::kDim, 0.0), r(ns48::kDim);
  for (int i = 0; i < ns48::kDim; ++i) W[i * ns48::kDim + i] = 1.0;
  BlockSums sums(run.blocks);
  const double block_time = run.steps_per_block * ns48::kTimeStep;
  const long total = run.transient_steps + static_cast<long>(run.steps_per_block) * run.blocks;
  for (long n = 1; n <= total; ++n) {
    ns48::rk_tangent(u.rows(), F.rows(), mode, held_target(mode), W.data());
    const bool qr = n % ns48::QR_INTERVAL == 0;
    if (qr && ns48::qr_orthonormalise(W.data(), r.data()) >= 0) {
      std::fprintf(stderr, "validate-truncation: the library's QR failed at step %ld\n", n);
      std::exit(1);
    }
    if (n <= run.transient_steps) continue;
    double E, En;
    ns48::EE(u.rows(), &E, &En);
    sums.add(E, En, ns48::friction_coefficient(u.rows(), F.rows(), mode),
             ns48::contraction_rate(u.rows(), F.rows(), mode));
    if (qr) sums.add_logs(r.data());
    if ((n - run.transient_steps) % run.steps_per_block == 0) sums.close(block_time);
  }
  return sums.values();
}

Blocks truncated_run(int mode, const Run& run) {
  using namespace ns48::truncated;
  const ns48::Field start = start_state(mode);
  const auto x = ns48::testing::coords(start);
  std::vector<double> u(x.begin(), x.end());
  Solver solver(3, default_forcing(Truncation(3)), mode);
  // The exponents of a block are read from the lengths of its QRs: a Lyapunov
  // of the whole spectrum, its sums differenced at the ends of blocks.
  Lyapunov lyapunov(solver, ns48::kDim, ns48::QR_INTERVAL);
  BlockSums sums(run.blocks);
  const double block_time = run.steps_per_block * ns48::kTimeStep;
  const long total = run.transient_steps + static_cast<long>(run.steps_per_block) * run.blocks;
  std::vector<double> before(ns48::kDim, 0.0);
  for (long n = 1; n <= total; ++n) {
    if (!lyapunov.step(u.data())) {
      std::fprintf(stderr, "validate-truncation: the truncated QR failed at step %ld\n", n);
      std::exit(1);
    }
    if (n == run.transient_steps) before = lyapunov.sums();
    if (n <= run.transient_steps) continue;
    sums.add(energy(solver.truncation(), u.data()), enstrophy(solver.truncation(), u.data()),
             solver.friction_coefficient(u.data()), solver.contraction_rate(u.data()));
    if ((n - run.transient_steps) % run.steps_per_block == 0) {
      const std::vector<double> now = lyapunov.sums();
      std::vector<double> r(ns48::kDim);
      for (int j = 0; j < ns48::kDim; ++j) r[j] = std::exp(now[j] - before[j]);
      before = now;
      sums.add_logs(r.data());
      sums.close(block_time);
    }
  }
  return sums.values();
}

// One table; returns the largest |z|.
double compare(int mode, const Blocks& library, const Blocks& truncated, int* over3) {
  std::printf("\nmode %d: %zu blocks\n%-8s %26s %26s %8s\n", mode, library[0].size(), "", "48-mode library",
              "truncated N = 3", "z");
  double worst = 0;
  double sum_library = 0, sum_truncated = 0;
  for (size_t q = 0; q < library.size(); ++q) {
    const Figure a = of(library[q]), b = of(truncated[q]);
    const double combined = std::hypot(a.error, b.error);
    const double z = combined > 0 ? (b.mean - a.mean) / combined : (a.mean == b.mean ? 0.0 : INFINITY);
    worst = std::max(worst, std::fabs(z));
    if (std::fabs(z) > 3) ++*over3;
    if (q >= kAverages) {
      sum_library += a.mean;
      sum_truncated += b.mean;
    }
    const int j = static_cast<int>(q) - kAverages;
    const bool shown = q < kAverages || j < 3 || j > ns48::kDim - 3 || std::fabs(z) > 3;
    if (!shown) continue;
    char name[16];
    if (q < kAverages)
      std::snprintf(name, sizeof name, "%s", kAverageNames[q]);
    else
      std::snprintf(name, sizeof name, "l%d", j);
    std::printf("%-8s %14.8f ± %9.2e %14.8f ± %9.2e %8.2f\n", name, a.mean, a.error, b.mean,
                b.error, z);
  }
  std::printf("%-8s %14.8f %26.8f\n", "sum l", sum_library, sum_truncated);
  std::printf("largest |z| of mode %d over %zu figures: %.2f\n", mode, library.size(), worst);
  return worst;
}

double argument(int argc, char** argv, int i, double fallback) {
  if (argc <= i) return fallback;
  char* end = nullptr;
  const double x = std::strtod(argv[i], &end);
  if (end == argv[i] || *end != '\0' || !(x > 0)) {
    std::fprintf(stderr, "validate-truncation: argument %d (%s) is not a positive number\n", i, argv[i]);
    std::exit(2);
  }
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4) {
    std::fprintf(stderr, "usage: validate-truncation [TIME [TRANSIENT [BLOCK]]]\n");
    return 2;
  }
  const double time = argument(argc, argv, 1, 200), transient = argument(argc, argv, 2, 2),
               block = argument(argc, argv, 3, 4);
  Run run;
  run.steps_per_block = static_cast<int>(block * ns48::HINV);
  run.steps_per_block -= run.steps_per_block % ns48::QR_INTERVAL;
  run.blocks = static_cast<int>(time / block);
  run.transient_steps = static_cast<int>(transient * ns48::HINV);
  run.transient_steps -= run.transient_steps % ns48::QR_INTERVAL;
  if (run.blocks < 2 || run.steps_per_block < ns48::QR_INTERVAL || run.transient_steps < ns48::QR_INTERVAL) {
    std::fprintf(stderr, "validate-truncation: TIME must hold two blocks, BLOCK and TRANSIENT a QR interval\n");
    return 2;
  }
  double worst = 0;
  int over3 = 0;
  for (int mode : {ns48::kViscous, ns48::kConstantEnstrophy, ns48::kConstantEnergy})
    worst = std::max(worst, compare(mode, library_run(mode, run), truncated_run(mode, run), &over3));
  std::printf("\n%d of %d figures beyond 3 errors; largest |z| %.2f: %s\n", over3,
              3 * (kAverages + ns48::kDim), worst, worst <= 4 ? "agree" : "DISAGREE");
  return worst <= 4 ? 0 : 1;
}
