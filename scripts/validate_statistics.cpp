// Checks the error bars of SeriesStatistics on synthetic series whose
// standard deviation of the mean is known exactly: AR(1) series of several
// correlation times; sums of a fast and a slow AR(1), the slow one of small
// variance (a slow component hard to see); and increment series
// x_t = y_{t+1} - y_t of an AR(1) y plus white noise, whose mean converges
// faster than 1 / sqrt(n) until the noise dominates. Many seeds per
// (series, length) cell, one table row per cell.
// Usage: validate_statistics [seeds]   (default 400)
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ar1_series.h"
#include "solver/statistics.h"

namespace {

using ns48::Estimate;
using ns48::testing::Ar1;

const std::vector<long long> kLengths = {10, 30, 100, 300, 1'000, 3'000, 10'000, 30'000, 100'000, 300'000, 1'000'000};
constexpr unsigned kThreads = 8;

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

// An AR(1) component of the given tau_int and variance.
struct Component {
  double tau, variance;
};

// Independent AR(1) components, summed, plus the increments of one more.
struct Process {
  std::string name;
  std::vector<Component> parts;
  std::optional<Component> increments;  // x_t += sqrt(variance) (y_{t+1} - y_t), y of unit variance
};

class Source {
 public:
  Source(const Process& p, std::uint64_t seed) : p_(p) {
    for (size_t i = 0; i < p.parts.size(); ++i) parts_.emplace_back(p.parts[i].tau, seed * 16 + i);
    if (p.increments) {
      integrated_.emplace(p.increments->tau, seed * 16 + 15);
      last_ = integrated_->next();
    }
  }
  double next() {
    double x = 0;
    for (size_t i = 0; i < parts_.size(); ++i) x += std::sqrt(p_.parts[i].variance) * parts_[i].next();
    if (integrated_) {
      const double y = integrated_->next();
      x += std::sqrt(p_.increments->variance) * (y - last_);
      last_ = y;
    }
    return x;
  }
  double exact_variance_of_mean(long long n) const {
    double v = 0;
    for (size_t i = 0; i < parts_.size(); ++i) v += p_.parts[i].variance * std::pow(parts_[i].exact_error(n), 2);
    if (integrated_) v += p_.increments->variance * std::pow(integrated_->exact_increment_error(n), 2);
    return v;
  }
  double variance() const {
    double v = 0;
    for (const Component& c : p_.parts) v += c.variance;
    if (integrated_) v += p_.increments->variance * integrated_->increment_variance();
    return v;
  }

 private:
  Process p_;
  std::vector<Ar1> parts_;
  std::optional<Ar1> integrated_;
  double last_ = 0;
};

std::vector<Cell> run_row(const Process& process, int seeds) {
  std::vector<Cell> cells(kLengths.size());
  for (int seed = 1; seed <= seeds; ++seed) {
    Source source(process, static_cast<std::uint64_t>(seed));
    ns48::SeriesStatistics s;
    size_t next = 0;
    for (long long n = 1; next < kLengths.size(); ++n) {
      s.add(source.next());
      if (n != kLengths[next]) continue;
      const Estimate e = s.estimate();
      Cell& c = cells[next++];
      const double exact = source.exact_variance_of_mean(n);
      const double ratio = e.error / std::sqrt(exact);
      c.mean.add(e.mean);
      if (std::isfinite(ratio)) c.error_all.add(ratio);
      if (!e.reliable) {
        ++c.unreliable;
        continue;
      }
      c.error.add(ratio);
      c.tau.add(e.tau_int / (static_cast<double>(n) * exact / (2 * source.variance())));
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
    const double exact = std::sqrt(Source(process, 0).exact_variance_of_mean(kLengths[i]));
    std::printf("%-26s %8lld %6.3f  %6.3f %6.3f", process.name.c_str(), kLengths[i],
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
  // tau_int 1/6 is phi = -1/2: anticorrelated samples. In the mixtures the
  // slow component holds 82 % and 80 % of tau_int (24.5, 24.95) with 10 % and
  // 1 % of the variance. The increments of an AR(1) of tau 100 look like white
  // noise of variance 0.02 over blocks much shorter than 100 samples and add
  // nothing to the mean over much longer ones.
  const std::vector<Process> processes = {
      {"ar(1/6)", {{1.0 / 6, 1}}, {}},
      {"ar(0.5)", {{0.5, 1}}, {}},
      {"ar(5)", {{5, 1}}, {}},
      {"ar(50)", {{50, 1}}, {}},
      {"ar(500)", {{500, 1}}, {}},
      {".5 ar(5) + .5 ar(50)", {{5, 0.5}, {50, 0.5}}, {}},
      {".9 ar(5) + .1 ar(200)", {{5, 0.9}, {200, 0.1}}, {}},
      {".99 ar(5) + .01 ar(2000)", {{5, 0.99}, {2000, 0.01}}, {}},
      {"d ar(100) + .02 white", {{0.5, 0.02}}, Component{100, 1}},
      {"d ar(100) + .002 white", {{0.5, 0.002}}, Component{100, 1}},
      {"d ar(100)", {}, Component{100, 1}},
  };
  std::vector<std::vector<Cell>> rows(processes.size());
  std::atomic<size_t> next_row{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::min<size_t>(kThreads, processes.size()); ++t)
    workers.emplace_back([&] {
      for (size_t i; (i = next_row++) < processes.size();) rows[i] = run_row(processes[i], seeds);
    });
  for (std::thread& w : workers) w.join();

  std::printf(
      "Synthetic series, %d seeds per cell: ar(tau) an AR(1) of unit variance and tau_int tau; a + b the sum\n"
      "of independent series; d ar(100) the increments y_{t+1} - y_t of an ar(100); white: ar(0.5).\n"
      "Ratios are to the exact values at that length: err = estimated error / exact sd of the mean,\n"
      "tau = estimated / exact n var(mean) / (2 var(x)).\n"
      "unrel: fraction flagged unreliable; err(all): every seed; err, tau, >25%%, cover: reliable seeds\n"
      "only (>25%%: error off by more than 25 %%; cover: |mean| <= 1.96 error, 0.95 expected);\n"
      "spread: sd of the seeds' means / exact sd of the mean (checks the generator, 1 expected).\n\n",
      seeds);
  std::printf("%-26s %8s %6s  %13s  %13s  %13s  %6s  %6s  %6s\n", "series", "n", "unrel", "err(all) sd", "err   sd",
              "tau   sd", ">25%", "cover", "spread");
  for (size_t i = 0; i < processes.size(); ++i) print_row(processes[i], seeds, rows[i]);
  return 0;
}
