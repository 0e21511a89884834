// Cost of the vector field and of one Runge-Kutta step, against the floor
// set by the step's twenty transforms and against per-call planning.
#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <algorithm>
#include <cstddef>
#include <random>

#include "bench_fields.h"
#include "per_call_plans/rk_per_call_plans.h"
#include "solver/detail/direct_transforms.h"
#include "solver/interface.h"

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

// The floor of one step: its 16 forward and 4 backward transforms as bare
// executions of FFTW plans on aligned arrays. The plans come from the same
// planner call as the library's, so they are the same plans. The backward
// transform writes an array of its own, so the input never grows.
void BM_twenty_plan_executions(benchmark::State& state) {
  fftw_complex* in = fftw_alloc_complex(256);
  fftw_complex* mid = fftw_alloc_complex(256);
  fftw_complex* out = fftw_alloc_complex(256);
  for (int i = 0; i < 256; ++i) {
    in[i][0] = 0.5;
    in[i][1] = -0.25;
  }
  fftw_plan forward = fftw_plan_dft_2d(16, 16, in, mid, FFTW_FORWARD, FFTW_ESTIMATE);
  fftw_plan backward = fftw_plan_dft_2d(16, 16, mid, out, FFTW_BACKWARD, FFTW_ESTIMATE);
  for (auto _ : state) {
    for (int stage = 0; stage < 4; ++stage) {
      for (int i = 0; i < 4; ++i) fftw_execute(forward);
      fftw_execute(backward);
    }
    benchmark::DoNotOptimize(out);
  }
  fftw_destroy_plan(forward);
  fftw_destroy_plan(backward);
  for (fftw_complex* a : {in, mid, out}) fftw_free(a);
}
BENCHMARK(BM_twenty_plan_executions);

// Three grids at a chosen byte offset from the transforms' alignment.
struct Grids {
  static constexpr std::size_t kBytes = 256 * sizeof(complex);
  alignas(ns48::kGridAlignment) unsigned char bytes[3 * kBytes + 64];
  complex* in;
  complex* mid;
  complex* out;

  explicit Grids(std::size_t offset)
      : in(reinterpret_cast<complex*>(bytes + offset)),
        mid(reinterpret_cast<complex*>(bytes + offset + kBytes)),
        out(reinterpret_cast<complex*>(bytes + offset + 2 * kBytes)) {
    std::fill(in, in + 256, complex{0.5, -0.25});
  }
};

// The library's twenty transforms of a step on grids that take the direct
// path (offset 0) or, one double off, the path through per-call buffers and
// copies.
void BM_twenty_transforms(benchmark::State& state, std::size_t offset) {
  Grids g(offset);
  if (ns48::transforms_directly(g.in, g.mid) != (offset == 0)) {
    state.SkipWithError("the grids do not take the intended path");
    return;
  }
  for (auto _ : state) {
    for (int stage = 0; stage < 4; ++stage) {
      for (int i = 0; i < 4; ++i) ns48::FFT(g.in, g.mid);
      ns48::TFF(g.mid, g.out);
    }
    benchmark::DoNotOptimize(g.out);
  }
}
BENCHMARK_CAPTURE(BM_twenty_transforms, direct, 0);
BENCHMARK_CAPTURE(BM_twenty_transforms, per_call_buffers_and_copies, sizeof(double));

// The twenty transforms as the vector field runs them: forward on a grid
// that is zero outside the mode window's rows, backward read on its columns.
void BM_twenty_window_transforms(benchmark::State& state) {
  Grids g(0);
  Grids stage(0);
  std::fill(g.in, g.in + 256, complex{0.0, 0.0});
  for (int i1 = 5; i1 <= 11; ++i1) std::fill(g.in + 16 * i1 + 5, g.in + 16 * i1 + 12, complex{0.5, -0.25});
  std::fill(stage.in, stage.in + 256, complex{0.0, 0.0});
  for (auto _ : state) {
    for (int s = 0; s < 4; ++s) {
      for (int i = 0; i < 4; ++i) ns48::detail::FFT_window(g.in, stage.in, g.mid);
      ns48::detail::TFF_window(g.mid, g.out);
    }
    benchmark::DoNotOptimize(g.out);
  }
  state.SetLabel(ns48::detail::transforms_pruned() ? "one-dimensional stages" : "2-D plans");
}
BENCHMARK(BM_twenty_window_transforms);

}  // namespace
