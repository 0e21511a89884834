// Cost of one step of the Lyapunov spectrum (rk_tangent, and the QR every
// QR_INTERVAL steps or every step), of its parts, and of the contraction
// rate, to be set against BM_naive_product and BM_tangent_step of the
// same run.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench_fields.h"
#include "solver/interface.h"
#include "solver/detail/tangent_kernels.h"

namespace {

using ns48::kDim;

// A random real state scaled onto EN, a single forced pair, and the
// identity as the tangent set.
struct Spectrum {
  ns48::Field u, F;
  std::vector<double> W = std::vector<double>(kDim * kDim);
  std::vector<double> r = std::vector<double>(kDim);
  std::vector<double> J = std::vector<double>(kDim * kDim);

  Spectrum() {
    std::mt19937_64 g(42);
    ns48::bench::fill_real(u, g, 1.0);
    ns48::riscala(u.rows(), ns48::EN);
    F.at(2, -1) = F.at(-2, 1) = {0.65, 0.0};
    for (int i = 0; i < kDim; ++i) W[i * kDim + i] = 1.0;
  }
};

// One iteration is one step; the QR runs every range(1) steps.
void BM_lyapunov_step(benchmark::State& state) {
  Spectrum s;
  const int lyap = static_cast<int>(state.range(0));
  const int interval = static_cast<int>(state.range(1));
  const double target = lyap == 3 ? ns48::Ee : ns48::EN;
  int n = 0;
  for (auto _ : state) {
    ns48::rk_tangent(s.u.rows(), s.F.rows(), lyap, target, s.W.data());
    if (++n == interval) {
      n = 0;
      if (ns48::qr_orthonormalise(s.W.data(), s.r.data()) >= 0) state.SkipWithError("degenerate set");
    }
  }
  benchmark::DoNotOptimize(s.W.data());
}
BENCHMARK(BM_lyapunov_step)
    ->ArgNames({"ly", "qr_every"})
    ->Args({0, ns48::QR_INTERVAL})
    ->Args({1, ns48::QR_INTERVAL})
    ->Args({3, ns48::QR_INTERVAL})
    ->Args({1, 1});

void BM_qr_orthonormalise(benchmark::State& state) {
  Spectrum s;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ns48::qr_orthonormalise(s.W.data(), s.r.data()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_qr_orthonormalise);

void BM_jacobian(benchmark::State& state) {
  Spectrum s;
  for (auto _ : state) {
    ns48::jacobian(s.u.rows(), s.F.rows(), s.J.data(), 1);
    benchmark::DoNotOptimize(s.J.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_jacobian);

// One of the four products of a step: a stage Jacobian applied to the 48
// tangent vectors.
void BM_tangent_product(benchmark::State& state) {
  Spectrum s;
  ns48::jacobian(s.u.rows(), s.F.rows(), s.J.data(), 1);
  ns48::detail::TangentSet w, image;
  ns48::detail::to_working(s.W.data(), w);
  for (auto _ : state) {
    ns48::detail::apply_matrix(s.J.data(), w, image);
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_tangent_product);

void BM_contraction_rate(benchmark::State& state) {
  Spectrum s;
  const int lyap = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ns48::contraction_rate(s.u.rows(), s.F.rows(), lyap));
}
BENCHMARK(BM_contraction_rate)->ArgName("ly")->Arg(0)->Arg(1);

}  // namespace
