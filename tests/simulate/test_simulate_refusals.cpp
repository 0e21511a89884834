// End-to-end tests of simulate: bad options and input files, and output directories it refuses.
#include "simulate_runs.h"

namespace {

using namespace ns48::testing;

// A directory that holds only what a claim stopped before its options file
// leaves is not a run: a new run takes it.
TEST(OutputDirectory, LeftoversOfAStoppedClaimAreReused) {
  const Scratch scratch;
  const std::vector<std::string> options = {"--quiet", "--no-tangent", "--steps", "20"};
  ASSERT_EQ(scratch.run(kSimulate, with(options, {"--out", "whole"})).status, 0);
  fs::create_directory(scratch / "cut");
  std::ofstream(scratch / "cut" / "lock") << "999999999\n";
  std::ofstream(scratch / "cut" / "options.tmp") << "--steps 1";
  std::ofstream(scratch / "cut" / "spectrum.local.tmp") << "0 1";  // a run without spectra never overwrites it
  const RunResult r = scratch.run(kSimulate, with(options, {"--out", "cut"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_files(comparable_files(scratch / "cut"), comparable_files(scratch / "whole")));
}

// Bad options: status 2, a message naming the problem, and no output.
struct BadCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadOptions : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadOptions, ExitWithStatus2BeforeWritingAnything) {
  const Scratch scratch;
  write_state(scratch / "huge.state", [](int record, const std::string& v) { return record == 0 ? "1e300" : v; });
  write_state(scratch / "tiny.state", [](int, const std::string&) { return "1e-200"; });
  write_state(scratch / "zero.state", [](int, const std::string&) { return "0"; });
  std::ofstream(scratch / "garbage.state") << "u 0 1 0.5 x\n";
  std::ofstream(scratch / "partial.state") << "u 0 1 0.5 0.25\n";
  std::ofstream(scratch / "a-file") << "not a directory\n";
  const BadCase& c = GetParam();
  // Cases of their own output or resume directory get no --out.
  const bool own_directory = std::find_if(c.args.begin(), c.args.end(), [](const std::string& a) {
                               return a == "--out" || a == "--resume";
                             }) != c.args.end();
  const RunResult r = scratch.run(kSimulate, own_directory ? c.args : with(c.args, {"--out", "out"}));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(scratch / "out"));
  EXPECT_FALSE(fs::exists(scratch / "nowhere"));
}

// The parser's refusals are its table's (test_simulate_parsers.cpp); here
// one of them shows that a refused command line is status 2 with nothing
// written, beside the refusals that only a process meets: files, directories.
const BadCase kBadCases[] = {
    {"UnknownFlag", {"--frobnicate"}, "unknown option '--frobnicate'"},
    {"ModeTooLarge", {"--mode", "4"}, "friction mode must be 0, 1, 2 or 3"},
    {"MissingStateFile", {"--state", "no-such.state"}, "state file no-such.state: cannot open: No such file"},
    {"MalformedStateFile", {"--state", "garbage.state"}, "garbage.state line 1: 'x' is not a finite number"},
    {"IncompleteStateFile", {"--state", "partial.state"}, "partial.state: modes (0,2), (0,3), (1,-3)"},
    {"StateIsADirectory", {"--state", "."}, "state file .: is a directory, not a regular file"},
    {"StateTooLarge", {"--state", "huge.state"}, "state file huge.state: the state's energy is not finite"},
    {"StateUnderflows", {"--state", "tiny.state"}, "tiny.state: the state's energy underflows to zero"},
    {"StateZero", {"--state", "zero.state"}, "zero.state: the state's energy is zero"},
    {"NotAStateFile", {"--state", "a-file"}, "a-file line 1: unknown record 'not'"},
    {"OutputUnderAFile", {"--out", "a-file/sub"}, "cannot create output directory a-file/sub"},
    {"ResumeWithoutRun", {"--resume", "nowhere"}, "nowhere/options"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadOptions, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Inputs without end (devices, pipes) or far longer than any real one are
// refused at once, with status 2 and a message naming the file, and the
// run writes nothing.
struct EndlessCase {
  const char* name;
  std::function<void(const Scratch&)> setup;
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.name; }

class EndlessInput : public ::testing::TestWithParam<EndlessCase> {};

void nothing(const Scratch&) {}

void make_fifo(const Scratch& s) { ASSERT_EQ(mkfifo((s / "fifo").c_str(), 0644), 0); }

// A file of `lines` comment lines.
void comment_lines(const Scratch& s, const std::string& name, size_t lines) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += "#\n";
  s.put(name, text);
}

// A run of 40 steps in "run" whose `file` is then replaced by a link to /dev/zero.
std::function<void(const Scratch&)> run_with_endless(const std::string& file) {
  return [file](const Scratch& s) {
    ASSERT_EQ(s.run(kSimulate, {"--quiet", "--no-tangent", "--steps", "40", "--out", "run"}).status, 0);
    fs::remove(s / "run" / file);
    fs::create_symlink("/dev/zero", s / "run" / file);
  };
}

TEST_P(EndlessInput, IsRefusedAtOnce) {
  const Scratch scratch;
  const EndlessCase& c = GetParam();
  c.setup(scratch);
  Child child(kSimulate, c.args, scratch.work());
  const RunResult r = child.wait(std::chrono::seconds(60));  // a guard: the refusal takes milliseconds
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(scratch / "out"));
}

const EndlessCase kEndlessCases[] = {
    {"OptionsFromUrandom", nothing, {"--options", "/dev/urandom", "--out", "out"},
     "/dev/urandom: is not a regular file (a device, a pipe or a socket)"},
    {"StateFromZero", nothing, {"--state", "/dev/zero", "--out", "out"},
     "state file /dev/zero: is not a regular file"},
    {"OptionsFromAFifo", make_fifo, {"--options", "fifo", "--out", "out"}, "fifo: is not a regular file"},
    {"StateFromAFifo", make_fifo, {"--state", "fifo", "--out", "out"}, "state file fifo: is not a regular file"},
    {"OptionsTooLong",
     [](const Scratch& s) { s.put("long", "--seed 2\n" + std::string((1 << 20) + 1, ' ')); },
     {"--options", "long", "--out", "out"}, "long: longer than the 1048576 bytes and 10000 lines"},
    {"OptionsOfTooManyLines", [](const Scratch& s) { comment_lines(s, "many", 10001); },
     {"--options", "many", "--out", "out"}, "many: longer than the 1048576 bytes and 10000 lines"},
    {"StateTooLong", [](const Scratch& s) { s.put("long", std::string((16 << 20) + 1, '#')); },
     {"--state", "long", "--out", "out"}, "long: longer than the 16777216 bytes and 100000 lines"},
    {"StateOfTooManyLines", [](const Scratch& s) { comment_lines(s, "many", 100001); },
     {"--state", "many", "--out", "out"}, "many: longer than the 16777216 bytes and 100000 lines"},
    {"StateWithANulByte", [](const Scratch& s) { s.put("nul", std::string("# \0\n", 4)); },
     {"--state", "nul", "--out", "out"}, "nul line 1: holds a NUL byte"},
    {"CheckpointLinkedToZero", run_with_endless("state"), {"--resume", "run"},
     "run/state: is a symbolic link, which is not followed here"},
    {"OptionsLinkedToZero", run_with_endless("options"), {"--resume", "run"},
     "run/options: is a symbolic link, which is not followed here"},
    {"CheckpointAFifo",
     [](const Scratch& s) {
       ASSERT_EQ(s.run(kSimulate, {"--quiet", "--no-tangent", "--steps", "40", "--out", "run"}).status, 0);
       fs::remove(s / "run" / "state");
       ASSERT_EQ(mkfifo((s / "run" / "state").c_str(), 0644), 0);
     },
     {"--resume", "run"}, "run/state: is not a regular file"},
};

INSTANTIATE_TEST_SUITE_P(Cases, EndlessInput, ::testing::ValuesIn(kEndlessCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OutputDirectory, AnExistingRunIsNeverOverwritten) {
  const Scratch scratch;
  ASSERT_EQ(scratch.run(kSimulate, {"--quiet", "--no-tangent", "--steps", "50", "--out", "run"}).status, 0);
  const std::string state = read_file(scratch / "run" / "state");
  const std::string observables = read_file(scratch / "run" / "observables");
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--steps", "60", "--out", "run"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("already holds a run"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(scratch / "run" / "state"), state);
  EXPECT_EQ(read_file(scratch / "run" / "observables"), observables);
}

}  // namespace
