// End-to-end tests of simulate: a signal stops a run with a checkpoint that resumes bit for bit.
#include "simulate_runs.h"

namespace {

using namespace ns48::testing;

// SIGINT and SIGTERM stop the run after a step with a checkpoint; resuming
// it gives the outputs of the uninterrupted run.
struct SignalCase {
  int signal;
  int status;
  const char* name;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class Interrupted : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Interrupted, LeavesACheckpointThatResumesBitForBit) {
  const Scratch scratch;
  const SignalCase c = GetParam();
  const std::vector<std::string> options = {"--quiet", "--steps", "600", "--block", "20", "--sample", "4",
                                            "--snapshot-every", "0.0078125", "--convergence-every", "0.0078125",
                                            "--checkpoint-every", "0.0078125"};
  ASSERT_EQ(scratch.run(kSimulate, with(options, {"--out", "whole"})).status, 0);

  Child child(kSimulate, with(options, {"--out", "cut"}), scratch.work());
  ASSERT_TRUE(child.started());
  // Wait for the first samples, which the first checkpoint writes out, so that the signal lands in the time loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_table(scratch / "cut" / "observables").size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  child.signal(c.signal);
  const RunResult stop = child.wait();
  ASSERT_EQ(stop.status, c.status) << stop.err;
  EXPECT_NE(stop.err.find(c.name), std::string::npos) << stop.err;
  EXPECT_NE(stop.err.find("--resume"), std::string::npos) << stop.err;
  EXPECT_LT(read_table(scratch / "cut" / "observables").size(), 600u / 4);
  const nlohmann::json stopped = read_json(scratch / "cut" / "summary.json");
  EXPECT_EQ(stopped["complete"], false);
  EXPECT_LT(stopped["run"]["steps_done"], 600);

  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "cut"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_files(comparable_files(scratch / "whole"), comparable_files(scratch / "cut")));
  EXPECT_EQ(read_json(scratch / "cut" / "summary.json")["complete"], true);
  EXPECT_EQ(files_in(scratch / "whole").count("snapshots/u-000000000576.state"), 1u);
  EXPECT_EQ(read_table(scratch / "whole" / "convergence.local").size(), 9u);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(SignalCase{SIGINT, 130, "SIGINT"}, SignalCase{SIGTERM, 143, "SIGTERM"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
