// The run-level rule of simulate's statistics: which observables are the
// slowest in each mode, and that every estimate of the run follows them.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <string>
#include <tuple>
#include <vector>

#include "ar1_series.h"
#include "run_statistics.h"

namespace simulate {
namespace {

using ns48::testing::Ar1;

// Equal bits, NaN included (any NaN matches any NaN), and the same flag.
void expect_same_estimate(const ns48::Estimate& a, const ns48::Estimate& b, const std::string& where) {
  for (auto [x, y, name] : {std::tuple{a.mean, b.mean, "mean"}, {a.error, b.error, "error"}, {a.tau_int, b.tau_int, "tau_int"}})
    EXPECT_TRUE((std::isnan(x) && std::isnan(y)) || std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y))
        << std::setprecision(17) << where << ": " << name << " " << x << " vs " << y;
  EXPECT_EQ(a.count, b.count) << where;
  EXPECT_EQ(a.reliable, b.reliable) << where;
}

// The run-level rule on the case it is for: a fast series carrying a weak
// slow component too short to show in its own blocks gets a reliable-looking
// error well below the truth; the slow quantity's own series, as long, is
// flagged, and carrying its verdict over flags the fast one too.
TEST(RunStatistics, WithSlowestCarriesTheSlowestVerdictOver) {
  constexpr long long kN = 20'000;
  Ar1 fast(5, 3), slow(5000, 4);
  std::vector<double> x, y;
  for (long long i = 0; i < kN; ++i) {
    const double s = slow.next();
    x.push_back(std::sqrt(0.9) * fast.next() + std::sqrt(0.1) * s);
    y.push_back(s);
  }
  const ns48::Estimate own = ns48::analyse(x), slowest = ns48::analyse(y);
  const double exact_error =
      std::sqrt(0.9 * std::pow(Ar1(5, 0).exact_error(kN), 2) + 0.1 * std::pow(Ar1(5000, 0).exact_error(kN), 2));
  ASSERT_TRUE(own.reliable) << "the fixture no longer shows the fault";
  ASSERT_LT(own.error, 0.8 * exact_error) << "the fixture no longer shows the fault";
  ASSERT_FALSE(slowest.reliable);
  const ns48::Estimate guarded = with_slowest(own, std::vector<ns48::Estimate>{slowest});
  EXPECT_FALSE(guarded.reliable);
  expect_same_estimate(guarded, ns48::Estimate{own.mean, own.error, own.tau_int, own.count, false}, "guarded");

  // Only the flag changes, and only when a slowest estimate is unreliable.
  ns48::Estimate reliable_slowest = slowest;
  reliable_slowest.reliable = true;
  struct Case {
    std::vector<ns48::Estimate> slowest;
    bool reliable;
  };
  for (const Case& c : {Case{{}, true}, Case{{reliable_slowest}, true}, Case{{reliable_slowest, reliable_slowest}, true},
                        Case{{reliable_slowest, slowest}, false}, Case{{slowest, reliable_slowest}, false}}) {
    expect_same_estimate(with_slowest(own, c.slowest), ns48::Estimate{own.mean, own.error, own.tau_int, own.count, c.reliable},
                std::to_string(c.slowest.size()) + " slowest, expected reliable " + std::to_string(c.reliable));
    ns48::Estimate unreliable = own;
    unreliable.reliable = false;
    EXPECT_FALSE(with_slowest(unreliable, c.slowest).reliable);
  }
  // A constant series (the viscous friction) carries nothing of the slowest.
  const ns48::Estimate constant = ns48::analyse(std::vector<double>(kN, 0x1p-11));
  ASSERT_TRUE(constant.reliable);
  expect_same_estimate(with_slowest(constant, std::vector<ns48::Estimate>{slowest}), constant, "constant");
}

// A run of 20000 steps: the slow one of energy and enstrophy an AR(1) of
// tau_int 2000 steps (10 of them: flagged), the other and every other
// observable white noise (reliable on its own), the friction constant.
RunEstimates estimates_of(ns48::FrictionMode mode, Scalar slow) {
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
    ns48::FrictionMode mode;
    Scalar slow;           // the one of energy and enstrophy made slow
    bool slowest_reliable;  // whether the mode's slowest observables are reliable
  };
  using enum ns48::FrictionMode;
  for (const Case c : {Case{kViscous, kEnergy, false}, Case{kViscous, kEnstrophy, false},
                       Case{kViscousEnergyKind, kEnstrophy, false}, Case{kConstantEnstrophy, kEnergy, false},
                       Case{kConstantEnstrophy, kEnstrophy, true}, Case{kConstantEnergy, kEnstrophy, false},
                       Case{kConstantEnergy, kEnergy, true}}) {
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
