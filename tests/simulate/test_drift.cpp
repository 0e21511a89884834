// The drift test of a finished run: a stationary run passes, a run that
// still relaxes toward its attractor is flagged, and the quantities a mode
// holds or that do not fluctuate are left out.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "ar1_series.h"
#include "drift.h"
#include "support/files.h"
#include "support/scratch.h"

namespace simulate {
namespace {

using ns48::testing::Ar1;
using Rows = std::vector<std::array<double, kScalars>>;

// n rows: energy and enstrophy AR(1) of tau_int 20 rows plus `relaxation`
// times exp(-t / 1000 rows) below their means (a relaxation over the early half), alfa white noise, friction
// constant.
Rows run_rows(int n, double relaxation, std::uint64_t seed = 1) {
  Ar1 energy(20, seed), enstrophy(20, seed + 1), white(0.5, seed + 2);
  Rows rows(n);
  for (int t = 0; t < n; ++t) {
    const double lag = relaxation * std::exp(-t / 1000.0);
    rows[t] = {85 + energy.next() - lag, 160 + 2 * enstrophy.next() - 2 * lag, 0x1p-11,
               0x1p-11 * (1 + 0.1 * white.next()), 0x1p-11, 0.19};
  }
  return rows;
}

TEST(Drift, AStationaryRunPassesARelaxingOneIsFlagged) {
  const DriftTest stationary = drift_test(run_rows(4000, 0), ns48::kViscous);
  ASSERT_TRUE(stationary.equilibrated.has_value());
  EXPECT_TRUE(*stationary.equilibrated);
  for (Scalar i : {kEnergy, kEnstrophy, kAlfa}) EXPECT_LT(std::fabs(*stationary.z[i]), 3) << kScalarNames[i];

  // The start 30 below the attractor: the early half's mean is low.
  const DriftTest relaxing = drift_test(run_rows(4000, 30), ns48::kViscous);
  ASSERT_TRUE(relaxing.equilibrated.has_value());
  EXPECT_FALSE(*relaxing.equilibrated);
  EXPECT_GT(*relaxing.z[*relaxing.worst], kDriftThreshold);
  EXPECT_GT(*relaxing.z[kEnergy], kDriftThreshold);
  EXPECT_LT(std::fabs(*relaxing.z[kAlfa]), 3);  // the white noise does not drift
}

TEST(Drift, HeldAndConstantQuantitiesAreNotTested) {
  struct Case {
    ns48::FrictionMode mode;
    Scalar held;   // not tested
    Scalar judge;  // the one slowest observable left
  };
  for (const Case& c : {Case{ns48::kConstantEnstrophy, kEnstrophy, kEnergy}, Case{ns48::kConstantEnergy, kEnergy, kEnstrophy}}) {
    Rows rows = run_rows(4000, 0);
    for (int t = 0; t < 4000; ++t) rows[t][c.held] += t;  // a drift that must not count
    const DriftTest d = drift_test(rows, c.mode);
    EXPECT_FALSE(d.z[c.held].has_value()) << "mode " << c.mode;
    EXPECT_EQ(d.worst, c.judge) << "mode " << c.mode;
    EXPECT_TRUE(d.equilibrated.value_or(false)) << "mode " << c.mode;
  }
  const DriftTest viscous = drift_test(run_rows(4000, 0), ns48::kViscous);
  EXPECT_FALSE(viscous.z[kFriction].has_value());  // 2^-11 at every step: nothing to compare
}

TEST(Drift, TooFewRowsGiveNoVerdict) {
  const DriftTest short_run = drift_test(run_rows(2 * kDriftMinRows - 1, 30), ns48::kViscous);
  EXPECT_FALSE(short_run.equilibrated.has_value());
  EXPECT_FALSE(short_run.worst.has_value());
  for (const auto& z : short_run.z) EXPECT_FALSE(z.has_value());
  EXPECT_TRUE(drift_test(run_rows(2 * kDriftMinRows, 30), ns48::kViscous).equilibrated.has_value());
}

TEST(Drift, ReadsTheRowsOfObservables) {
  ns48::testing::Scratch scratch;
  const std::string header = "# t energy enstrophy friction alfa alfak sigma\n# more words\n";
  scratch.put("observables", header + "0.125 1 2 3 4 5 6\n0.25 7 8 9 10 11 12\n");
  const Rows rows = read_observable_rows((scratch.work() / "observables").string());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (std::array<double, kScalars>{7, 8, 9, 10, 11, 12}));

  for (const char* bad : {"0.125 1 2 3 4 5\n", "0.125 1 2 x 4 5 6\n"}) {
    scratch.put("observables", header + bad);
    EXPECT_TRUE(read_observable_rows((scratch.work() / "observables").string()).empty()) << bad;
  }
  EXPECT_TRUE(read_observable_rows((scratch.work() / "missing").string()).empty());
}

}  // namespace
}  // namespace simulate
