// The truncated path at N = 3 against the 48-mode library, run for run.
//
//   validate-truncation [TIME [TRANSIENT]]
//
// For friction modes 0, 1 and 3 runs two trajectories from
// examples/attractor.state (rescaled onto EN or Ee in modes 1 and 3) with
// the forcing 0.72 on (2, -1): one by the library (rk_tangent every step,
// qr_orthonormalise every QR_INTERVAL steps, 48 vectors from the identity),
// one by ns48::truncated at N = 3 (Lyapunov with the whole spectrum from its
// own start). TRANSIENT time units (default 2) align the tangent vectors,
// then TIME units (default 1000) are measured. The trajectories agree for
// some 20 time units and then separate (the flow is chaotic and the paths
// round differently), so what is compared is statistics: the means of E,
// En, the friction coefficient a and sigma (sampled every step) and of the
// 48 exponents (one sample per QR), with the errors of the blocking analysis
// of ns48::statistics.
//
// Prints one table per mode, each row with z = difference / combined error
// (an error the analysis does not trust yet is marked *, and its row is not
// judged: in the viscous mode the energy's correlation time is some 35 time
// units, and two runs of one path from starts 1e-12 apart differ by several
// such errors over 1000 units), and a summary line. Exit status 0 when every
// judged |z| <= 4 (about one row in 150 exceeds 3 by chance), 1 otherwise,
// 2 for bad arguments.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "solver/interface.h"
#include "solver/statistics.h"
#include "solver/truncated/truncated.h"
#include "support/fields.h"

namespace {

// The statistics of one trajectory: E, En, a and sigma sampled every step,
// then the 48 exponents, one sample per QR (log r / the time between QRs).
using Series = std::vector<ns48::SeriesStatistics>;

constexpr int kAverages = 4;
const char* const kAverageNames[kAverages] = {"E", "En", "a", "sigma"};

struct Run {
  long steps;
  int transient_steps;
};

Series new_series() { return Series(kAverages + ns48::kDim); }

void add_averages(Series& s, double E, double En, double a, double sigma) {
  const double x[kAverages] = {E, En, a, sigma};
  for (int i = 0; i < kAverages; ++i) s[i].add(x[i]);
}

void add_exponents(Series& s, const double* log_r) {
  constexpr double interval = ns48::QR_INTERVAL * ns48::kTimeStep;
  for (int j = 0; j < ns48::kDim; ++j) s[kAverages + j].add(log_r[j] / interval);
}

double held_target(int mode) { return mode == ns48::kConstantEnergy ? ns48::Ee : ns48::EN; }

ns48::Field start_state(int mode) {
  ns48::Field u = ns48::read_state_file(NS48_EXAMPLES_DIR "/attractor.state");
  if (mode == ns48::kConstantEnstrophy) ns48::riscala(u.rows(), ns48::EN);
  if (mode == ns48::kConstantEnergy) ns48::riscalak(u.rows(), ns48::Ee);
  return u;
}

Series library_run(int mode, const Run& run) {
  ns48::Field u = start_state(mode), F;
  F.at(2, -1) = {0.72, 0.0};
  F.at(-2, 1) = {0.72, 0.0};
  std::vector<double> W(ns48::kDim * ns48::kDim, 0.0), r(ns48::kDim), log_r(ns48::kDim);
  for (int i = 0; i < ns48::kDim; ++i) W[i * ns48::kDim + i] = 1.0;
  Series series = new_series();
  for (long n = 1; n <= run.transient_steps + run.steps; ++n) {
    ns48::rk_tangent(u.rows(), F.rows(), mode, held_target(mode), W.data());
    const bool qr = n % ns48::QR_INTERVAL == 0;
    if (qr && ns48::qr_orthonormalise(W.data(), r.data()) >= 0) {
      std::fprintf(stderr, "validate-truncation: the library's QR failed at step %ld\n", n);
      std::exit(1);
    }
    if (n <= run.transient_steps) continue;
    double E, En;
    ns48::EE(u.rows(), &E, &En);
    add_averages(series, E, En, ns48::friction_coefficient(u.rows(), F.rows(), mode),
                 ns48::contraction_rate(u.rows(), F.rows(), mode));
    if (!qr) continue;
    for (int j = 0; j < ns48::kDim; ++j) log_r[j] = std::log(r[j]);
    add_exponents(series, log_r.data());
  }
  return series;
}

Series truncated_run(int mode, const Run& run) {
  using namespace ns48::truncated;
  const ns48::Field start = start_state(mode);
  const auto x = ns48::testing::coords(start);
  std::vector<double> u(x.begin(), x.end()), log_r(ns48::kDim);
  Solver solver(3, default_forcing(Truncation(3)), mode);
  // The lengths of each QR from the differences of the Lyapunov sums.
  Lyapunov lyapunov(solver, ns48::kDim, ns48::QR_INTERVAL);
  Series series = new_series();
  std::vector<double> before(ns48::kDim, 0.0);
  for (long n = 1; n <= run.transient_steps + run.steps; ++n) {
    if (!lyapunov.step(u.data())) {
      std::fprintf(stderr, "validate-truncation: the truncated QR failed at step %ld\n", n);
      std::exit(1);
    }
    const bool qr = n % ns48::QR_INTERVAL == 0;
    if (n <= run.transient_steps) {
      if (qr) before = lyapunov.sums();
      continue;
    }
    add_averages(series, energy(solver.truncation(), u.data()), enstrophy(solver.truncation(), u.data()),
                 solver.friction_coefficient(u.data()), solver.contraction_rate(u.data()));
    if (!qr) continue;
    const std::vector<double>& now = lyapunov.sums();
    for (int j = 0; j < ns48::kDim; ++j) log_r[j] = now[j] - before[j];
    before = now;
    add_exponents(series, log_r.data());
  }
  return series;
}

// One table; returns the largest |z|.
double compare(int mode, const Series& library, const Series& truncated, int* over3) {
  std::printf("\nmode %d (*: an error the blocking analysis does not trust yet)\n%-8s %27s %27s %8s\n", mode, "",
              "48-mode library", "truncated N = 3", "z");
  double worst = 0;
  double sum_library = 0, sum_truncated = 0;
  for (size_t q = 0; q < library.size(); ++q) {
    const ns48::Estimate a = library[q].estimate(), b = truncated[q].estimate();
    const double combined = std::hypot(a.error, b.error);
    const double z = combined > 0 ? (b.mean - a.mean) / combined : (a.mean == b.mean ? 0.0 : INFINITY);
    // An error the analysis does not trust can be far too small (the viscous
    // energy's tau_int is some 35 time units): such rows are shown, not judged.
    const bool judged = a.reliable && b.reliable;
    if (judged) worst = std::max(worst, std::fabs(z));
    if (judged && std::fabs(z) > 3) ++*over3;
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
    std::printf("%-8s %14.8f ± %9.2e%s %14.8f ± %9.2e%s %8.2f\n", name, a.mean, a.error, a.reliable ? " " : "*",
                b.mean, b.error, b.reliable ? " " : "*", z);
  }
  std::printf("%-8s %14.8f %28.8f\n", "sum l", sum_library, sum_truncated);
  std::printf("largest |z| of mode %d over its figures with trusted errors: %.2f\n", mode, worst);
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
  if (argc > 3) {
    std::fprintf(stderr, "usage: validate-truncation [TIME [TRANSIENT]]\n");
    return 2;
  }
  const double time = argument(argc, argv, 1, 1000), transient = argument(argc, argv, 2, 2);
  Run run;
  run.steps = static_cast<long>(time * ns48::HINV);
  run.transient_steps = static_cast<int>(transient * ns48::HINV);
  run.transient_steps -= run.transient_steps % ns48::QR_INTERVAL;
  if (run.steps < 64 * ns48::QR_INTERVAL || run.transient_steps < ns48::QR_INTERVAL) {
    std::fprintf(stderr, "validate-truncation: TIME must hold 64 QRs, TRANSIENT one\n");
    return 2;
  }
  double worst = 0;
  int over3 = 0;
  for (int mode : {ns48::kViscous, ns48::kConstantEnstrophy, ns48::kConstantEnergy})
    worst = std::max(worst, compare(mode, library_run(mode, run), truncated_run(mode, run), &over3));
  std::printf("\n%d of %d figures with trusted errors beyond 3 of them; largest |z| %.2f: %s\n", over3,
              3 * (kAverages + ns48::kDim), worst, worst <= 4 ? "agree" : "DISAGREE");
  return worst <= 4 ? 0 : 1;
}
