// Cost of the tangent step (jacob, then ogs on 48 vectors) against the
// yardstick of one plain 48 x 48 x 48 product of a matrix and a vector set.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench_fields.h"
#include "solver/interface.h"

namespace {

using ns48::kDim;

// A random real state scaled onto EN, a forcing with complex coefficients,
// and an orthonormal set of tangent vectors.
struct Tangent {
  ns48::Field u, F;
  std::vector<double> J1 = std::vector<double>(kDim * kDim);
  std::vector<double> w = std::vector<double>(kDim * kDim);
  std::vector<double> Ly = std::vector<double>(kDim);

  Tangent() {
    std::mt19937_64 g(42);
    ns48::bench::fill_real(u, g, 1.0);
    ns48::bench::fill_real(F, g, 0.1);
    ns48::riscala(u.rows(), ns48::EN);
    for (int i = 0; i < kDim; ++i) w[i * kDim + i] = 1.0;
    ns48::jacob(u.rows(), F.rows(), J1.data(), 1);
  }
};

void BM_jacob(benchmark::State& state) {
  Tangent t;
  const int ly = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ns48::jacob(t.u.rows(), t.F.rows(), t.J1.data(), ly);
    benchmark::DoNotOptimize(t.J1.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_jacob)->ArgName("ly")->Arg(0)->Arg(1)->Arg(3);

void BM_ogs(benchmark::State& state) {
  Tangent t;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ns48::ogs(t.J1.data(), t.Ly.data(), t.w.data(), 1));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ogs);

// One Lyapunov step as the driver takes it, in friction mode 1.
void BM_tangent_step(benchmark::State& state) {
  Tangent t;
  for (auto _ : state) {
    ns48::jacob(t.u.rows(), t.F.rows(), t.J1.data(), 1);
    benchmark::DoNotOptimize(ns48::ogs(t.J1.data(), t.Ly.data(), t.w.data(), 1));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_tangent_step);

// The yardstick: w(r, i) = sum_c M(i, c) e(r, c) in plain triple loops,
// each sum in order of c.
void BM_naive_product(benchmark::State& state) {
  Tangent t;
  const std::vector<double> e = t.w;
  for (auto _ : state) {
    for (int i = 0; i < kDim; ++i)
      for (int r = 0; r < kDim; ++r) {
        double sum = 0;
        for (int c = 0; c < kDim; ++c) sum += t.J1[i * kDim + c] * e[r * kDim + c];
        t.w[r * kDim + i] = sum;
      }
    benchmark::DoNotOptimize(t.w.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_naive_product);

}  // namespace
