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
  complex** u = ns48::alloc_field();
  complex** F = ns48::alloc_field();
  complex** dudt = ns48::alloc_field();

  Flow() {
    std::mt19937_64 g(42);
    ns48::bench::fill_real(u, g, 1.0);
    ns48::riscala(u, ns48::EN);
    F[2 + 8][-1 + 8] = F[-2 + 8][1 + 8] = {0.65, 0.0};
  }
  ~Flow() {
    ns48::free_field(u);
    ns48::free_field(F);
    ns48::free_field(dudt);
  }
};

void BM_equazione(benchmark::State& state) {
  Flow f;
  const int lyap = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ns48::equazione(f.u, f.F, f.dudt, lyap);
    benchmark::DoNotOptimize(f.dudt[9][8]);
  }
}
BENCHMARK(BM_equazione)->DenseRange(0, 3);

void BM_rk(benchmark::State& state) {
  Flow f;
  const int lyap = static_cast<int>(state.range(0));
  for (auto _ : state) ns48::rk(f.u, f.F, lyap);
  benchmark::DoNotOptimize(f.u[9][8]);
}
BENCHMARK(BM_rk)->Arg(0)->Arg(1)->Arg(3);

// The slow baseline: the same step with a new FFTW plan for every transform.
void BM_rk_per_call_plans(benchmark::State& state) {
  Flow f;
  const int lyap = static_cast<int>(state.range(0));
  for (auto _ : state) ns48_per_call_plans::rk(f.u, f.F, lyap);
  benchmark::DoNotOptimize(f.u[9][8]);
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
