// Cost of the vector field and of one Runge-Kutta step, against the floor
// set by the step's twenty transforms and against per-call planning.
#include <benchmark/benchmark.h>

#include <random>

#include "bench_fields.h"
#include "per_call_plans/rk_per_call_plans.h"
#include "solver/solver.h"

namespace {

using ns48::complex;

// A random real state scaled onto EN and a single forced pair.
struct Flow {
  ns48::Field u, F, dudt;

  Flow() {
    std::mt19937_64 g(42);
    ns48::bench::fill_real(u, g, 1.0);
    ns48::riscala(u.rows(), ns48::EN);
    F.at(2, -1) = F.at(-2, 1) = {0.65, 0.0};
  }
};

void BM_equazione(benchmark::State& state) {
  Flow f;
  const int lyap = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ns48::equazione(f.u.rows(), f.F.rows(), f.dudt.rows(), lyap);
    benchmark::DoNotOptimize(f.dudt.at(1, 0));
  }
}
BENCHMARK(BM_equazione)->DenseRange(0, 3);

void BM_rk(benchmark::State& state) {
  Flow f;
  const int lyap = static_cast<int>(state.range(0));
  for (auto _ : state) ns48::rk(f.u.rows(), f.F.rows(), lyap);
  benchmark::DoNotOptimize(f.u.at(1, 0));
}
BENCHMARK(BM_rk)->Arg(0)->Arg(1)->Arg(3);

// The slow baseline: the same step with a new FFTW plan for every transform.
void BM_rk_per_call_plans(benchmark::State& state) {
  Flow f;
  const int lyap = static_cast<int>(state.range(0));
  for (auto _ : state) ns48_per_call_plans::rk(f.u.rows(), f.F.rows(), lyap);
  benchmark::DoNotOptimize(f.u.at(1, 0));
}
BENCHMARK(BM_rk_per_call_plans)->Arg(1);

// The floor of one step: its 16 forward and 4 backward transforms, each with
// its own buffers and copies.
void BM_twenty_transforms(benchmark::State& state) {
  std::vector<complex> V(256, complex{0.5, -0.25});
  std::vector<complex> X(256);
  for (auto _ : state) {
    for (int stage = 0; stage < 4; ++stage) {
      for (int i = 0; i < 4; ++i) ns48::FFT(V.data(), X.data());
      ns48::TFF(X.data(), V.data());
    }
    benchmark::DoNotOptimize(V.data());
  }
}
BENCHMARK(BM_twenty_transforms);

}  // namespace
