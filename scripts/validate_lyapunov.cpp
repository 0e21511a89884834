// Statistical validation of the Lyapunov spectrum of the integrator.
//
//   validate-lyapunov MODE [TIME [TRANSIENT [BLOCK [STATE]]]]
//
// Runs one trajectory in friction mode MODE from STATE (default
// examples/attractor.state; rescaled onto EN or Ee in modes 1 and 3) with
// the forcing 0.72 on (2, -1) and its mirror: TRANSIENT time units
// (default 2) that only align the tangent vectors, then TIME time units
// (default 40) that are measured, in blocks of BLOCK time units (default 4).
// Along the one trajectory it measures
//   - the Lyapunov spectrum: rk_tangent every step, qr_orthonormalise every
//     QR_INTERVAL steps, exponent j = sum of log r[j] over the time;
//   - the largest exponent from two trajectories: rk on a copy displaced by
//     1e-8, the distance renormalised every 64 steps;
//   - the same spectrum with the directions that the symmetries make neutral
//     split off, on a second, bit-identical copy of the trajectory: at every
//     QR row 0 is reset to the unit flow direction f/|f| (its exponent is
//     then log(|f(end)| / |f(start)|) / time) and, in modes 1 and 3, rows
//     1 ... 46 are projected onto the tangent plane of the conserved
//     quantity's surface, so that row 47 carries the normal direction (whose
//     component the tangent map conserves up to the length of the gradient);
//     the other rows give the exponents of the remaining dynamics;
//   - the local spectrum as the simulate driver forms it: jacob and ogs
//     every step;
//   - <sigma>, the time average of contraction_rate, each step's integral
//     by the trapezoid rule (sampling sigma once per step instead would
//     add (sigma(end) - sigma(start)) h / (2 T), up to 1e-5 here).
// Every figure is the mean of its block estimates; its error is the
// standard deviation of the block estimates over sqrt(number of blocks),
// which is honest when the blocks are much longer than the correlation
// time (a fraction of a time unit here).
//
// Checks, each printed with its figures: the exponents sum to -<sigma>
// within 1e-6; the largest exponent and the two-trajectory estimate agree
// within three times their combined error; the exponents of the flow
// direction (and of the normal to the surface) are within three errors of
// zero; the full spectrum equals, index by index within three errors of the
// paired difference, the split one with those zeros sorted in, so that the
// full spectrum holds them where they belong. Exit
// status 0 when all checks hold, 1 when one fails, 2 for bad arguments.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <numeric>
#include <string>
#include <vector>

#include "solver/interface.h"
#include "support/fields.h"

namespace {

using ns48::Field;
using ns48::kDim;
using ns48::testing::coords;
using ns48::testing::Coords;

constexpr int kRenormalise = 64;     // steps between renormalisations of the copy
constexpr double kSeparation = 1e-8;  // distance of the copy
static_assert(kRenormalise % ns48::QR_INTERVAL == 0);

struct Settings {
  int mode = 0;
  double time = 40, transient = 2, block = 4;
  std::string state = NS48_EXAMPLES_DIR "/attractor.state";
};

// Mean of the block estimates and its standard error.
struct Figure {
  double mean, error;
};

Figure block_figure(const std::vector<double>& blocks) {
  const double n = static_cast<double>(blocks.size());
  const double mean = std::accumulate(blocks.begin(), blocks.end(), 0.0) / n;
  double ss = 0;
  for (double b : blocks) ss += (b - mean) * (b - mean);
  return {mean, std::sqrt(ss / (n - 1) / n)};
}

// The same estimates from blocks twice as long (a last odd block dropped):
// an error that stays put shows that the blocks are long enough.
Figure doubled_block_figure(const std::vector<double>& blocks) {
  std::vector<double> merged;
  for (std::size_t b = 0; b + 1 < blocks.size(); b += 2) merged.push_back((blocks[b] + blocks[b + 1]) / 2);
  return block_figure(merged);
}

double length(const double* v) {
  double sum = 0;
  for (int c = 0; c < kDim; ++c) sum += v[c] * v[c];
  return std::sqrt(sum);
}

// Distance of two states in the 48 real coordinates.
double distance(const Field& a, const Field& b) {
  Coords d = coords(a);
  const Coords xb = coords(b);
  for (int c = 0; c < kDim; ++c) d[c] -= xb[c];
  return length(d.data());
}

// v <- u + (v - u) * scale, on the whole window.
void rescale_separation(const Field& u, Field& v, double scale) {
  ns48::for_each_window_entry([&](int k1, int k2) {
    v.at(k1, k2) = ns48::Cadd(u.at(k1, k2),
                              ns48::Cmul(ns48::RaC(scale), ns48::Csub(v.at(k1, k2), u.at(k1, k2))));
  });
}

// v <- u displaced by kSeparation along a fixed random direction.
void displaced_copy(const Field& u, Field& v) {
  Field direction;
  ns48::testing::fill_real_state(direction, 7);
  const double scale = kSeparation / length(coords(direction).data());
  ns48::for_each_upper_half_mode([&](int k1, int k2) {
    v.at(k1, k2) = ns48::Cadd(u.at(k1, k2), ns48::Cmul(ns48::RaC(scale), direction.at(k1, k2)));
    v.at(-k1, -k2) = ns48::CoCo(v.at(k1, k2));
  });
}

// Prepares the split set W before its QR at state u; returns |f(u)|.
double split_off_symmetries(const Field& u, const Field& F, int mode, std::vector<double>& W) {
  Field dudt;
  ns48::equazione(u.rows(), F.rows(), dudt.rows(), mode);
  const Coords f = coords(dudt);
  const double flow = length(f.data());
  for (int c = 0; c < kDim; ++c) W[c] = f[c] / flow;
  if (mode == 1 || mode == 3) {
    // The gradient of the enstrophy (energy) is |k|^2 x (x) up to a factor.
    Coords g = coords(u);
    int s = 0;
    ns48::for_each_upper_half_mode([&](int k1, int k2) {
      const double weight = mode == 1 ? k1 * k1 + k2 * k2 : 1;
      g[2 * s] *= weight;
      g[2 * s + 1] *= weight;
      ++s;
    });
    const double norm = length(g.data());
    for (double& x : g) x /= norm;
    for (int r = 1; r < kDim - 1; ++r) {
      double* v = &W[r * kDim];
      double dot = 0;
      for (int c = 0; c < kDim; ++c) dot += v[c] * g[c];
      for (int c = 0; c < kDim; ++c) v[c] -= dot * g[c];
    }
  }
  return flow;
}

// Sums over the current block, and the block estimates so far.
struct Series {
  std::vector<double> sum = std::vector<double>(kDim, 0.0);
  std::vector<std::vector<double>> blocks = std::vector<std::vector<double>>(kDim);

  void close_block(double seconds) {
    for (int j = 0; j < kDim; ++j) {
      blocks[j].push_back(sum[j] / seconds);
      sum[j] = 0;
    }
  }
  Figure figure(int j) const { return block_figure(blocks[j]); }
  // The block estimates of the sum over all j.
  Figure total() const {
    std::vector<double> t(blocks[0].size(), 0.0);
    for (int j = 0; j < kDim; ++j)
      for (std::size_t b = 0; b < t.size(); ++b) t[b] += blocks[j][b];
    return block_figure(t);
  }
};

struct Run {
  Series lyapunov, split, local, two, sigma;  // two and sigma use entry 0 only
  double worst_spread = 1;             // largest max r / min r of one QR
};

Run run(const Settings& s) {
  Field u = ns48::read_state_file(s.state), u_split, v, F;
  if (s.mode == 1) ns48::riscala(u.rows(), ns48::EN);
  if (s.mode == 3) ns48::riscalak(u.rows(), ns48::Ee);
  F.at(2, -1) = {0.72, 0.0};
  F.at(-2, 1) = {0.72, 0.0};
  displaced_copy(u, v);
  ns48::testing::copy_field(u, u_split);
  const double target = s.mode == 3 ? ns48::Ee : ns48::EN;

  std::vector<double> W(kDim * kDim), w_local(kDim * kDim), J1(kDim * kDim), r(kDim), growth(kDim);
  for (int i = 0; i < kDim; ++i) W[i * kDim + i] = 1;
  std::vector<double> W_split = W;
  double flow = split_off_symmetries(u_split, F, s.mode, W_split);
  std::srand(1);  // the first ogs call draws its starting set from rand()

  // Whole renormalisation intervals, so that every block holds whole ones.
  auto steps = [](double time) { return std::llround(time * ns48::HINV / kRenormalise) * kRenormalise; };
  const long long transient = steps(s.transient);
  const long long block = steps(s.block);
  const long long total = transient + std::llround(s.time / s.block) * block;
  Run out;
  double sigma = ns48::contraction_rate(u.rows(), F.rows(), s.mode);
  for (long long n = 1; n <= total; ++n) {
    const bool counted = n > transient;
    ns48::rk_tangent(u.rows(), F.rows(), s.mode, target, W.data());
    const double sigma_end = ns48::contraction_rate(u.rows(), F.rows(), s.mode);
    if (counted) out.sigma.sum[0] += (sigma + sigma_end) / 2 / ns48::HINV;
    sigma = sigma_end;
    ns48::rk_tangent(u_split.rows(), F.rows(), s.mode, target, W_split.data());
    ns48::rk(v.rows(), F.rows(), s.mode, target);
    ns48::jacob(u.rows(), F.rows(), J1.data(), s.mode);
    ns48::ogs(J1.data(), growth.data(), w_local.data(), n == 1 ? 0 : 1);
    if (counted)
      for (int j = 0; j < kDim; ++j) out.local.sum[j] += std::log(growth[j]);
    if (n % ns48::QR_INTERVAL == 0) {
      const int failed = ns48::qr_orthonormalise(W.data(), r.data());
      if (failed >= 0) {
        std::fprintf(stderr, "tangent vector %d degenerated at step %lld\n", failed, n);
        std::exit(1);
      }
      const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
      out.worst_spread = std::max(out.worst_spread, *hi / *lo);
      if (counted)
        for (int j = 0; j < kDim; ++j) out.lyapunov.sum[j] += std::log(r[j]);

      const double flow_end = split_off_symmetries(u_split, F, s.mode, W_split);
      if (ns48::qr_orthonormalise(W_split.data(), r.data()) >= 0) {
        std::fprintf(stderr, "split tangent set degenerated at step %lld\n", n);
        std::exit(1);
      }
      r[0] = flow_end / flow;
      flow = flow_end;
      if (counted)
        for (int j = 0; j < kDim; ++j) out.split.sum[j] += std::log(r[j]);
    }
    if (n % kRenormalise == 0) {
      const double d = distance(u, v);
      if (counted) out.two.sum[0] += std::log(d / kSeparation);
      rescale_separation(u, v, kSeparation / d);
    }
    if (counted && (n - transient) % block == 0) {
      const double seconds = static_cast<double>(block) / ns48::HINV;
      for (Series* series : {&out.lyapunov, &out.split, &out.local, &out.two, &out.sigma}) series->close_block(seconds);
    }
  }
  return out;
}

int positive(const Series& spectrum) {
  int n = 0;
  for (int j = 0; j < kDim; ++j) n += spectrum.figure(j).mean > 0;
  return n;
}

bool report(const Settings& s, const Run& r) {
  bool ok = true;
  auto check = [&](bool holds, const char* what) {
    std::printf("  %-52s %s\n", what, holds ? "holds" : "FAILS");
    ok = ok && holds;
  };
  const Figure sigma = r.sigma.figure(0);
  std::printf("mode %d, %g time units after %g of transient, %zu blocks of %g, QR every %d steps\n",
              s.mode, s.time, s.transient, r.sigma.blocks[0].size(), s.block, ns48::QR_INTERVAL);
  std::printf("<sigma>                         %.10f +- %.2e\n", sigma.mean, sigma.error);

  std::printf("Lyapunov spectrum (rk_tangent + QR):\n");
  const Figure sum = r.lyapunov.total();
  const double sum_plus_sigma = sum.mean + sigma.mean;
  std::printf("  sum %.10f, sum + <sigma> = %.3e, positive %d, largest growth spread of a QR %.6f\n",
              sum.mean, sum_plus_sigma, positive(r.lyapunov), r.worst_spread);
  check(std::fabs(sum_plus_sigma) <= 1e-6, "|sum + <sigma>| <= 1e-6");

  const Figure largest = r.lyapunov.figure(0), two = r.two.figure(0);
  const double combined = std::hypot(largest.error, two.error);
  std::printf("largest: Benettin %.4f +- %.4f, two trajectories %.4f +- %.4f, difference %.4f\n",
              largest.mean, largest.error, two.mean, two.error, largest.mean - two.mean);
  std::printf("  errors from blocks of %g: Benettin %.4f, two trajectories %.4f\n", 2 * s.block,
              doubled_block_figure(r.lyapunov.blocks[0]).error, doubled_block_figure(r.two.blocks[0]).error);
  check(std::fabs(largest.mean - two.mean) <= 3 * combined, "largest agrees with two trajectories (3 errors)");

  // The split spectrum in descending order, the neutral exponents sorted in.
  std::vector<int> merged(kDim);
  std::iota(merged.begin(), merged.end(), 0);
  std::stable_sort(merged.begin(), merged.end(), [&](int a, int b) {
    return r.split.figure(a).mean > r.split.figure(b).mean;
  });
  const bool surface = s.mode == 1 || s.mode == 3;
  std::printf("full spectrum against the split one (paired block differences):\n");
  double worst = 0;
  for (int j = 0; j < kDim; ++j) {
    const int k = merged[j];
    std::vector<double> diff(r.lyapunov.blocks[j].size());
    for (std::size_t b = 0; b < diff.size(); ++b) diff[b] = r.lyapunov.blocks[j][b] - r.split.blocks[k][b];
    const Figure d = block_figure(diff);
    worst = std::max(worst, std::fabs(d.mean) / d.error);
    const char* name = k == 0 ? " (flow)" : surface && k == kDim - 1 ? " (normal)" : "";
    std::printf("  lambda_%-2d %+.6f  split_%-2d %+.6f +- %.6f%-9s  difference %+.6f +- %.6f\n", j,
                r.lyapunov.figure(j).mean, k, r.split.figure(k).mean, r.split.figure(k).error, name, d.mean,
                d.error);
    if (name[0] != '\0') {
      const Figure z = r.split.figure(k);
      check(std::fabs(z.mean) <= 3 * z.error, "neutral exponent within 3 errors of 0");
      check(std::fabs(d.mean) <= 3 * d.error, "full spectrum holds it (3 errors of the difference)");
    }
  }
  std::printf("  largest |difference| / error over the 48 indices: %.2f\n", worst);

  const Figure local_sum = r.local.total();
  std::printf("local spectrum (jacob + ogs): largest %.4f +- %.4f, sum %.6f +- %.6f, sum + <sigma> %.6f, "
              "positive %d\n",
              r.local.figure(0).mean, r.local.figure(0).error, local_sum.mean, local_sum.error,
              local_sum.mean + sigma.mean, positive(r.local));
  return ok;
}

// A time of at least one renormalisation interval, or zero where allowed.
double time_argument(const char* text, bool zero_allowed) {
  char* end = nullptr;
  const double x = std::strtod(text, &end);
  const bool valid = x * ns48::HINV >= kRenormalise || (zero_allowed && x == 0);
  if (*end != '\0' || !valid || !std::isfinite(x)) {
    std::fprintf(stderr, "validate-lyapunov: '%s' is not a valid time\n", text);
    std::exit(2);
  }
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (argc < 2 || argc > 6 || std::string(argv[1]).find_first_not_of("0123") != std::string::npos ||
      std::string(argv[1]).size() != 1) {
    std::fprintf(stderr, "usage: validate-lyapunov MODE(0-3) [TIME [TRANSIENT [BLOCK [STATE]]]]\n");
    return 2;
  }
  s.mode = argv[1][0] - '0';
  if (argc > 2) s.time = time_argument(argv[2], false);
  if (argc > 3) s.transient = time_argument(argv[3], true);
  if (argc > 4) s.block = time_argument(argv[4], false);
  if (argc > 5) s.state = argv[5];
  if (s.time < 2 * s.block) {
    std::fprintf(stderr, "validate-lyapunov: TIME must hold at least two blocks\n");
    return 2;
  }
  try {
    return report(s, run(s)) ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "validate-lyapunov: %s\n", e.what());
    return 2;
  }
}
