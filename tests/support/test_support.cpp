// The tests' own runner and scratch directory: how a child ended is told
// apart (exit status or signal), its streams arrive, and the unprivileged
// run really drops root.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace ns48::testing {
namespace {

const std::string sh = "/bin/sh";

struct Ending {
  const char* name;
  std::string script;  // run by sh -c
  int status, signal;
  std::string out, err;
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class ChildEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(ChildEnding, IsReportedAsExitStatusOrSignal) {
  const Ending& c = GetParam();
  const RunResult r = run(sh, {"-c", c.script});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.signal, c.signal);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Support, ChildEnding,
    ::testing::Values(Ending{"Success", "echo out; echo err >&2", 0, 0, "out\n", "err\n"},
                      Ending{"ExitStatus", "exit 3", 3, 0, "", ""},
                      Ending{"Signal", "echo before; kill -SEGV $$", -1, SIGSEGV, "before\n", ""},
                      Ending{"NoStandardInput", "cat", 0, 0, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Support, ChildReadsTheGivenStandardInputInItsDirectory) {
  Scratch s;
  s.put("input", "line 1\nline 2\n");
  Launch launch(s.work());
  launch.in = s / "input";
  const RunResult r = run(sh, {"-c", "cat; pwd"}, launch);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "line 1\nline 2\n" + fs::canonical(s.work()).string() + "\n");
}

TEST(Support, ChildStandardOutputCanGoToAFile) {
  Scratch s;
  EXPECT_EQ(run(sh, {"-c", "echo text"}, {s.work(), s / "out"}).out, "");
  EXPECT_EQ(s.get("out"), "text\n");
}

TEST(Support, ProgramThatCannotStartExits127AndSaysWhy) {
  const RunResult r = run("/nonexistent/program", {});
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.err, "cannot start /nonexistent/program: exec: No such file or directory\n");
}

// A child signalled while running, and one killed at the time limit.
TEST(Support, ChildCanBeSignalledAndTimedOut) {
  Child sleeper(sh, {"-c", "exec sleep 60"});
  ASSERT_TRUE(sleeper.started());
  sleeper.signal(SIGTERM);
  const RunResult signalled = sleeper.wait();
  EXPECT_EQ(signalled.status, -1);
  EXPECT_EQ(signalled.signal, SIGTERM);

  Child late(sh, {"-c", "exec sleep 60"});
  EXPECT_EQ(late.wait(std::chrono::seconds(1)).signal, SIGKILL);
}

// As root the run is nobody's, whom the read-only directory stops; the
// directory still goes at scope exit.
TEST(Support, UnprivilegedRunCannotWriteAReadOnlyWorkDirectory) {
  fs::path root;
  {
    Scratch s;
    root = s.work().parent_path();
    s.make_work_read_only();
    const RunResult r = s.run_unprivileged(sh, {"-c", "id -u; echo x > file"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, geteuid() == 0 ? "65534\n" : std::to_string(geteuid()) + "\n");
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_FALSE(s.has("file"));
  }
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace ns48::testing
