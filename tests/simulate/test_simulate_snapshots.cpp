// End-to-end tests of simulate: the snapshots of the state.
#include "simulate_runs.h"

namespace {

using namespace ns48::testing;

// The snapshots of a run, by step, read back as fields.
std::map<long long, ns48::Field> read_snapshots(const fs::path& dir) {
  std::map<long long, ns48::Field> snapshots;
  for (const auto& e : fs::directory_iterator(dir / "snapshots")) {
    const std::string name = e.path().filename().string();
    snapshots.emplace(std::stoll(name.substr(2, 12)), ns48::read_state_file(e.path().string()));
  }
  return snapshots;
}

// Along a viscous trajectory the mean of the logged alfa(u) equals the mean
// of the library's alfa over the states the run stored, to rounding (a
// snapshot rebuilds the lower half plane from the upper one).
TEST(Snapshots, GiveTheLoggedCoefficientsOfTheirStates) {
  const Scratch scratch;
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--no-tangent", "--mode", "0", "--steps", "64", "--sample",
                                              "1", "--snapshot-every", "0.0001220703125", "--out", "run"});
  ASSERT_EQ(r.status, 0) << r.err;
  ns48::Field F;
  set_recorded_forcing(scratch / "run" / "options", F.rows());
  const auto snapshots = read_snapshots(scratch / "run");
  const auto rows = read_table(scratch / "run" / "observables");
  ASSERT_EQ(snapshots.size(), 64u);
  ASSERT_EQ(rows.size(), 64u);
  double alfa = 0.0, alfak = 0.0;
  for (const auto& [step, u] : snapshots) {
    alfa += ns48::alfa(u.rows(), F.rows());
    alfak += ns48::alfak(u.rows(), F.rows());
    EXPECT_EQ(rows[step - 1][0], static_cast<double>(step) * kStep);
  }
  const nlohmann::json averages = read_json(scratch / "run" / "summary.json")["averages"];
  const double logged = averages["alfa"]["mean"].get<double>();
  EXPECT_NEAR(alfa / 64, logged, 1e-12 * std::fabs(logged)) << std::setprecision(17) << alfa / 64;
  const double logged_k = averages["alfak"]["mean"].get<double>();
  EXPECT_NEAR(alfak / 64, logged_k, 1e-12 * std::fabs(logged_k)) << std::setprecision(17) << alfak / 64;
  EXPECT_EQ(averages["friction"]["mean"].get<double>(), ns48::kViscosity);
}

// A snapshot is a state file that names its step and time, and a run
// started from it continues the trajectory it was taken from.
TEST(Snapshots, StartARunWhereTheTrajectoryWas) {
  const Scratch scratch;
  const std::vector<std::string> common = {"--quiet", "--no-tangent", "--mode", "0", "--sample", "10"};
  ASSERT_EQ(
      scratch.run(kSimulate, with(common, {"--steps", "40", "--snapshot-every", "0.00244140625", "--out", "whole"}))
          .status,
      0);
  const fs::path snapshot = scratch / "whole" / "snapshots" / "u-000000000020.state";
  ASSERT_TRUE(fs::exists(snapshot));
  EXPECT_NE(read_file(snapshot).find("\n# step 20\n# t 0.00244140625\n"), std::string::npos) << read_file(snapshot);
  const RunResult r =
      scratch.run(kSimulate, with(common, {"--steps", "20", "--state", snapshot.string(), "--out", "second"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto whole = read_table(scratch / "whole" / "observables");
  const auto second = read_table(scratch / "second" / "observables");
  ASSERT_EQ(whole.size(), 4u);
  ASSERT_EQ(second.size(), 2u);
  for (int i = 0; i < 2; ++i)
    for (int c = 1; c <= 5; ++c)
      EXPECT_NEAR(second[i][c], whole[i + 2][c], 1e-12 * std::fabs(whole[i + 2][c])) << i << " " << c;
}

}  // namespace
