// The run-level rule of simulate's statistics: which observables are the
// slowest in each mode, and that every estimate of the run follows them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "ar1_series.h"
#include "run_statistics.h"

namespace simulate {
namespace {

using ns48::testing::Ar1;

// A run of 20000 steps: the slow one of energy and enstrophy an AR(1) of
// tau_int 2000 steps (10 of them: flagged), the other and every other
// observable white noise (reliable on its own), the friction constant.
RunEstimates estimates_of(int mode, Scalar slow) {
  RunStatistics stats(Spectra::kLocal, mode);
  Ar1 slow_part(2000, 1), white(0.5, 2);
  std::array<double, kDim> log_growth{};
  for (int step = 0; step < 20'000; ++step) {
    StepObservables x;
    for (double& v : x.scalar) v = 1 + 0.1 * white.next();
    for (double& v : x.shells) v = 1 + 0.1 * white.next();
    for (double& v : log_growth) v = 0.01 * white.next();
    x.scalar[slow] = 85 + slow_part.next();
    x.scalar[kFriction] = 0x1p-11;
    stats.add_step(x, 0.2 + 0.01 * white.next(), log_growth);
  }
  return stats.estimate();
}

TEST(RunStatistics, EveryErrorIsReliableOnlyWhileTheSlowestObservablesAre) {
  struct Case {
    int mode;
    Scalar slow;           // the one of energy and enstrophy made slow
    bool slowest_reliable;  // whether the mode's slowest observables are reliable
  };
  for (const Case c : {Case{0, kEnergy, false}, Case{0, kEnstrophy, false}, Case{2, kEnstrophy, false},
                       Case{1, kEnergy, false}, Case{1, kEnstrophy, true}, Case{3, kEnstrophy, false},
                       Case{3, kEnergy, true}}) {
    const RunEstimates e = estimates_of(c.mode, c.slow);
    const std::string where = "mode " + std::to_string(c.mode) + ", slow " + kScalarNames[c.slow];
    EXPECT_EQ(e.slowest_reliable, c.slowest_reliable) << where;
    EXPECT_FALSE(e.scalar[c.slow].reliable) << where;
    EXPECT_TRUE(e.scalar[kFriction].reliable) << where << ": a constant carries nothing of the slowest";
    for (Scalar i : {kAlfa, kAlfak, kSigma}) EXPECT_EQ(e.scalar[i].reliable, c.slowest_reliable) << where << " " << kScalarNames[i];
    for (const ns48::Estimate& s : e.shells) EXPECT_EQ(s.reliable, c.slowest_reliable) << where << " shell";
    const SpectrumEstimate& local = *e.spectra[kLocalSpectrum];
    for (const ns48::Estimate& x : local.exponents) EXPECT_EQ(x.reliable, c.slowest_reliable) << where << " exponent";
    for (const ns48::Estimate* x : {&local.sum, &local.sigma, &local.sum_plus_sigma})
      EXPECT_EQ(x->reliable, c.slowest_reliable) << where << " sum, sigma or sum + sigma";
  }
}

}  // namespace
}  // namespace simulate
