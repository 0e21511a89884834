// End-to-end tests of simulate: a live run seen by its readers, and processes that race for one directory.
#include "simulate_runs.h"

namespace {

using namespace ns48::testing;

// Waits until `file` exists, for at most a minute.
bool wait_for(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return fs::exists(file);
}

// A reader of a running run finds every table ending in a whole record:
// the run is stopped (SIGSTOP, which lets a write in progress finish) once
// its tables have been written out between checkpoints, then read.
TEST(LiveRun, TablesEndInWholeRecords) {
  const Scratch scratch;
  Child child(kSimulate,
              {"--quiet", "--steps", "100000", "--sample", "1", "--block", "1", "--convergence-every",
               "0.0001220703125", "--out", "run"},
              scratch.work());
  ASSERT_TRUE(child.started());
  const fs::path series = scratch / "run" / "series";  // the table that grows slowest
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto written = [&series] {
    std::error_code ec;
    const auto size = fs::file_size(series, ec);
    return !ec && size >= (2u << 16);
  };
  while (!written() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  child.signal(SIGSTOP);
  for (const char* table : {"observables", "shells", "series", "convergence.local", "convergence.lyapunov"}) {
    const std::string text = read_file(scratch / "run" / table);
    ASSERT_FALSE(text.empty()) << table;
    EXPECT_EQ(text.back(), '\n') << table << " ends inside a record";
  }
  child.signal(SIGKILL);
}

// While a run works in its directory, neither a resume nor a new run may
// enter it: both exit with status 4 naming the holder's process id.
TEST(RunDirectoryLock, ARunInProgressKeepsOthersOut) {
  const Scratch scratch;
  Child holder(kSimulate, {"--quiet", "--steps", "100000000", "--out", "run"}, scratch.work());
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(wait_for(scratch / "run" / "state"));
  const std::string state = read_file(scratch / "run" / "state");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--resume", "run"}, std::vector<std::string>{"--steps", "10", "--out", "run"}}) {
    Child other(kSimulate, args, scratch.work());
    const RunResult r = other.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("is in use by process " + std::to_string(holder.pid())), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(scratch / "run" / "state"), state);
  holder.signal(SIGTERM);
  const RunResult stop = holder.wait();
  EXPECT_EQ(stop.status, 143) << stop.err;
}

// Two processes racing for one run directory, again and again: each either
// completes the run alone or refuses without touching it, and the directory
// ends as one uninterrupted run would leave it. (The time bound keeps slow
// sanitizer builds within the test's timeout.)
struct Race {
  const char* name;
  std::function<void(const fs::path& scratch)> prepare;     // before each round
  std::vector<std::string> first, second;                  // the racers' arguments
  std::vector<std::string> reference_first, reference_second;  // uninterrupted runs giving each outcome
};

void PrintTo(const Race& c, std::ostream* os) { *os << c.name; }

class RunDirectoryRace : public ::testing::TestWithParam<Race> {};

TEST_P(RunDirectoryRace, LeavesOneCompleteRun) {
  const Scratch scratch;
  const Race& race = GetParam();
  ASSERT_EQ(scratch.run(kSimulate, with(race.reference_first, {"--out", "ref1"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, with(race.reference_second, {"--out", "ref2"})).status, 0);
  const auto ref1 = comparable_files(scratch / "ref1");
  const auto ref2 = comparable_files(scratch / "ref2");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int rounds = 0;
  for (; rounds < 25 && std::chrono::steady_clock::now() < end; ++rounds) {
    race.prepare(scratch.work());
    Child a(kSimulate, race.first, scratch.work());
    Child b(kSimulate, race.second, scratch.work());
    ASSERT_TRUE(a.started() && b.started());
    const RunResult ra = a.wait(), rb = b.wait();
    const int sa = ra.status, sb = rb.status;
    const std::string round = "round " + std::to_string(rounds) + ": " + ra.err + " | " + rb.err;
    ASSERT_TRUE((sa == 0 || sa == 2 || sa == 4) && (sb == 0 || sb == 2 || sb == 4)) << round;
    ASSERT_TRUE(sa == 0 || sb == 0) << round;
    // Two new runs into one directory: exactly one of them may succeed.
    if (ref1 != ref2) {
      ASSERT_NE(sa == 0, sb == 0) << round;
    }
    if (sa == 4) {
      EXPECT_NE(ra.err.find("in use by process " + std::to_string(b.pid())), std::string::npos) << round;
    }
    if (sb == 4) {
      EXPECT_NE(rb.err.find("in use by process " + std::to_string(a.pid())), std::string::npos) << round;
    }
    ASSERT_TRUE(same_files(comparable_files(scratch / "race"), sa == 0 ? ref1 : ref2))
        << round << " (statuses " << sa << ", " << sb << ")";
  }
  EXPECT_GE(rounds, 3);
}

const std::vector<std::string> kRacer = {"--quiet", "--random-state", "--spectra", "local", "--block", "16",
                                         "--sample", "8"};

const Race kRaces[] = {
    {"ResumeAgainstResume",
     [](const fs::path& s) {
       fs::remove_all(s / "race");
       ASSERT_EQ(run(kSimulate, with(kRacer, {"--steps", "200", "--out", "race"}), s).status, 0);
     },
     {"--quiet", "--resume", "race", "--steps", "400"},
     {"--quiet", "--resume", "race", "--steps", "400"},
     with(kRacer, {"--steps", "400"}),
     with(kRacer, {"--steps", "400"})},
    {"FreshAgainstFreshInAnEmptyDirectory",
     [](const fs::path& s) {
       fs::remove_all(s / "race");
       fs::create_directory(s / "race");
     },
     with(kRacer, {"--steps", "300", "--seed", "7", "--out", "race"}),
     with(kRacer, {"--steps", "300", "--seed", "8", "--out", "race"}),
     with(kRacer, {"--steps", "300", "--seed", "7"}),
     with(kRacer, {"--steps", "300", "--seed", "8"})},
    {"FreshAgainstFreshInAMissingDirectory", [](const fs::path& s) { fs::remove_all(s / "race"); },
     with(kRacer, {"--steps", "300", "--seed", "7", "--out", "race"}),
     with(kRacer, {"--steps", "300", "--seed", "8", "--out", "race"}),
     with(kRacer, {"--steps", "300", "--seed", "7"}),
     with(kRacer, {"--steps", "300", "--seed", "8"})},
};

INSTANTIATE_TEST_SUITE_P(Races, RunDirectoryRace, ::testing::ValuesIn(kRaces),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
