// Checks the error bars of SeriesStatistics on AR(1) series of known
// correlation time, and on a sum of a fast and a slow AR(1): many seeds per
// (series, length) cell, one table row per cell.
// Usage: validate_statistics [seeds]   (default 400)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include "ar1_series.h"
#include "solver/statistics.h"

namespace {

using ns48::Estimate;

const std::vector<long long> kLengths = {10, 30, 100, 300, 1'000, 3'000, 10'000, 30'000, 100'000, 300'000, 1'000'000};

// Mean and standard deviation of the values added.
struct Moments {
  double n = 0, sum = 0, sum_squares = 0;
  void add(double x) {
    n += 1;
    sum += x;
    sum_squares += x * x;
  }
  double mean() const { return sum / n; }
  double sd() const { return std::sqrt(std::max(0.0, (sum_squares - sum * sum / n) / (n - 1))); }
};

struct Cell {
  int unreliable = 0;
  Moments error_all, error, tau, mean;  // error and tau over the exact values; error, tau of reliable seeds only
  int far_off = 0;                      // reliable, error off by more than 25 %
  int covered = 0;                      // reliable, |mean| within 1.96 errors (the true mean is 0)
};

// Independent AR(1) components of the given tau_int and variance, summed.
struct Component {
  double tau, variance;
};
using Process = std::vector<Component>;

class Mixture {
 public:
  Mixture(const Process& p, std::uint64_t seed) : p_(p) {
    for (size_t i = 0; i < p.size(); ++i) parts_.emplace_back(p[i].tau, seed * 16 + i);
  }
  double next() {
    double x = 0;
    for (size_t i = 0; i < p_.size(); ++i) x += std::sqrt(p_[i].variance) * parts_[i].next();
    return x;
  }
  double exact_error(long long n) const {
    double v = 0;
    for (size_t i = 0; i < p_.size(); ++i) v += p_[i].variance * std::pow(parts_[i].exact_error(n), 2);
    return std::sqrt(v);
  }

 private:
  Process p_;
  std::vector<ns48::testing::Ar1> parts_;
};

double tau_of(const Process& p) {
  double weighted = 0, variance = 0;
  for (const Component& c : p) {
    weighted += c.tau * c.variance;
    variance += c.variance;
  }
  return weighted / variance;
}

std::vector<Cell> run_row(const Process& process, int seeds) {
  std::vector<Cell> cells(kLengths.size());
  const double tau = tau_of(process);
  for (int seed = 1; seed <= seeds; ++seed) {
    Mixture source(process, static_cast<std::uint64_t>(seed));
    ns48::SeriesStatistics s;
    size_t next = 0;
    for (long long n = 1; next < kLengths.size(); ++n) {
      s.add(source.next());
      if (n != kLengths[next]) continue;
      const Estimate e = s.estimate();
      Cell& c = cells[next++];
      const double ratio = e.error / source.exact_error(n);
      c.mean.add(e.mean);
      if (std::isfinite(ratio)) c.error_all.add(ratio);
      if (!e.reliable) {
        ++c.unreliable;
        continue;
      }
      c.error.add(ratio);
      c.tau.add(e.tau_int / tau);
      c.far_off += std::abs(ratio - 1) > 0.25;
      c.covered += std::abs(e.mean) <= 1.96 * e.error;
    }
  }
  return cells;
}

void print_row(const Process& process, int seeds, const std::vector<Cell>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    const int reliable = seeds - c.unreliable;
    const double exact = Mixture(process, 0).exact_error(kLengths[i]);
    std::printf("%7.4g %8lld %6.3f  %6.3f %6.3f", tau_of(process), kLengths[i],
                static_cast<double>(c.unreliable) / seeds, c.error_all.mean(), c.error_all.sd());
    if (reliable > 1)
      std::printf("  %6.3f %6.3f  %6.3f %6.3f  %6.3f  %6.3f", c.error.mean(), c.error.sd(), c.tau.mean(), c.tau.sd(),
                  static_cast<double>(c.far_off) / reliable, static_cast<double>(c.covered) / reliable);
    else
      std::printf("  %6s %6s  %6s %6s  %6s  %6s", "-", "-", "-", "-", "-", "-");
    std::printf("  %6.3f\n", c.mean.sd() / exact);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seeds = argc > 1 ? std::atoi(argv[1]) : 400;
  if (seeds < 2 || argc > 2) {
    std::fprintf(stderr, "usage: validate_statistics [seeds >= 2]\n");
    return 2;
  }
  // tau_int 1/6 is phi = -1/2: anticorrelated samples. The last row hides
  // 82 % of its tau_int (24.5) in a slow component of 10 % of the variance.
  const std::vector<Process> processes = {{{1.0 / 6, 1}}, {{0.5, 1}}, {{5, 1}},
                                          {{50, 1}},      {{500, 1}}, {{5, 0.9}, {200, 0.1}}};
  std::vector<std::future<std::vector<Cell>>> rows;
  for (const Process& p : processes) rows.push_back(std::async(std::launch::async, run_row, p, seeds));

  std::printf(
      "AR(1) series of unit variance (last: 0.9 of tau 5 + 0.1 of tau 200), %d seeds per cell.\n"
      "Ratios are to the exact values: "
      "err = estimated error / exact sd of the mean, tau = estimated / exact tau_int.\n"
      "unrel: fraction flagged unreliable; err(all): every seed; err, tau, >25%%, cover: reliable seeds\n"
      "only (>25%%: error off by more than 25 %%; cover: |mean| <= 1.96 error, 0.95 expected);\n"
      "spread: sd of the seeds' means / exact sd of the mean (checks the generator, 1 expected).\n\n",
      seeds);
  std::printf("%7s %8s %6s  %13s  %13s  %13s  %6s  %6s  %6s\n", "tau", "n", "unrel", "err(all) sd", "err   sd",
              "tau   sd", ">25%", "cover", "spread");
  for (size_t i = 0; i < processes.size(); ++i) print_row(processes[i], seeds, rows[i].get());
  return 0;
}
