// Cost of feeding the time-series statistics: one sample into one series,
// and one sample into each of the ~100 series a simulation step carries.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "solver/interface.h"

namespace {

// Correlated samples around 85, like the energy, cycled through by the loops.
std::vector<double> samples() {
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> x(1 << 16);
  double y = 0;
  for (double& v : x) v = 85 + (y = 0.99 * y + d(g));
  return x;
}

void BM_add(benchmark::State& state) {
  const std::vector<double> x = samples();
  ns48::SeriesStatistics s;
  size_t i = 0;
  for (auto _ : state) {
    s.add(x[i]);
    i = (i + 1) & (x.size() - 1);
  }
  benchmark::DoNotOptimize(s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_add);

// One step's worth: a sample into each of `series` estimators.
void BM_add_per_step(benchmark::State& state) {
  const std::vector<double> x = samples();
  std::vector<ns48::SeriesStatistics> s(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    for (size_t j = 0; j < s.size(); ++j) s[j].add(x[(i + j) & (x.size() - 1)]);
    i = (i + 1) & (x.size() - 1);
  }
  benchmark::DoNotOptimize(s.data());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_add_per_step)->Arg(100);

// The estimate of a series of 2^24 samples (25 levels).
void BM_estimate(benchmark::State& state) {
  const std::vector<double> x = samples();
  ns48::SeriesStatistics s;
  for (long long n = 0; n < (1LL << 24); ++n) s.add(x[static_cast<size_t>(n) & (x.size() - 1)]);
  for (auto _ : state) benchmark::DoNotOptimize(s.estimate());
}
BENCHMARK(BM_estimate);

}  // namespace
