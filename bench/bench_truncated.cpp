// The truncated path against N, and beside the 48-mode step at N = 3 (run
// with --benchmark_filter='BM_rk/1|BM_lyapunov_step/ly:1/qr_every:8|Truncated|Peak').
// Counters: flops of the method per step (truncated::flops), the rate, and
// the ratio of the time to the method's floor (flops / the peak of BM_Peak).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "solver/truncated/truncated.h"

namespace {

using ns48::truncated::Lyapunov;
using ns48::truncated::Solver;

// A state on the enstrophy surface, a few steps along.
std::vector<double> state_of(Solver& solver) {
  std::mt19937_64 g(3);
  std::vector<double> u(static_cast<size_t>(solver.dimension()));
  for (double& x : u) x = static_cast<double>(g() >> 11) * 0x1p-53 - 0.5;
  for (int i = 0; i < 16; ++i) solver.step(u.data());
  return u;
}

void set_counters(benchmark::State& state, double flops) {
  state.counters["flops"] = flops;
  state.counters["rate"] =
      benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["steps/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// One step, mode 1 (constant enstrophy), no spectra.
void BM_TruncatedStep(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Solver solver(n, ns48::truncated::default_forcing(ns48::truncated::Truncation(n)), 1);
  std::vector<double> u = state_of(solver);
  for (auto _ : state) {
    solver.step(u.data());
    benchmark::DoNotOptimize(u.data());
  }
  set_counters(state, ns48::truncated::flops(n, 1).step);
}
BENCHMARK(BM_TruncatedStep)->ArgName("N")->Arg(3)->Arg(5)->Arg(7)->Arg(10)->Arg(15);

// The quadratic term alone by each method (0: the triad sum, 1: the
// transforms): where one is faster than the other sets the fixed rule of
// quadratic_term_method.
void BM_TruncatedQuadraticTerm(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto method = state.range(1) == 0 ? ns48::truncated::QuadraticTerm::kTriadSum
                                          : ns48::truncated::QuadraticTerm::kTransforms;
  Solver solver(n, ns48::truncated::default_forcing(ns48::truncated::Truncation(n)), 1);
  const std::vector<double> u = state_of(solver);
  std::vector<double> q(u.size());
  for (auto _ : state) {
    solver.nonlinear_term(u.data(), q.data(), method);
    benchmark::DoNotOptimize(q.data());
  }
  set_counters(state, ns48::truncated::quadratic_term_flops(n, method));
}
BENCHMARK(BM_TruncatedQuadraticTerm)
    ->ArgNames({"N", "transforms"})
    ->ArgsProduct({{3, 5, 7, 8, 9, 10, 12, 15}, {0, 1}});

// One step with k exponents (k = 0: the whole spectrum), QR every 8 steps.
void BM_TruncatedLyapunov(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Solver solver(n, ns48::truncated::default_forcing(ns48::truncated::Truncation(n)), 1);
  const int k = state.range(1) == 0 ? solver.dimension() : static_cast<int>(state.range(1));
  std::vector<double> u = state_of(solver);
  Lyapunov lyapunov(solver, k, 8);
  for (auto _ : state) benchmark::DoNotOptimize(lyapunov.step(u.data()));
  const auto f = ns48::truncated::flops(n, k, 8);
  set_counters(state, f.step + f.tangent);
}
BENCHMARK(BM_TruncatedLyapunov)
    ->ArgNames({"N", "k"})
    ->Args({3, 0})->Args({5, 0})->Args({7, 0})->Args({10, 0})->Args({15, 0})
    ->Args({10, 10})->Args({15, 10})
    ->Unit(benchmark::kMicrosecond);

// The machine's peak as these kernels reach it without fused multiply-adds:
// 16 independent vectors of multiply and add, in registers.
using Vec = double __attribute__((vector_size(64)));
#pragma GCC diagnostic ignored "-Wpsabi"
#if defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
double peak_loop(long rounds, double x) {
  Vec acc[16];
  for (int i = 0; i < 16; ++i) acc[i] = Vec{} + (x + i);
  const Vec m = Vec{} + 0.999999, a = Vec{} + 1e-7;
  for (long r = 0; r < rounds; ++r)
    for (int i = 0; i < 16; ++i) acc[i] = acc[i] * m + a;
  double s = 0;
  for (int i = 0; i < 16; ++i) s += acc[i][0];
  return s;
}

void BM_Peak(benchmark::State& state) {
  constexpr long kRounds = 1 << 16;
  for (auto _ : state) benchmark::DoNotOptimize(peak_loop(kRounds, 1.0));
  state.counters["rate"] = benchmark::Counter(kRounds * 16.0 * 8 * 2,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Peak);

}  // namespace
