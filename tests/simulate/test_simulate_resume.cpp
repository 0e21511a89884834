// End-to-end tests of simulate: resumes, refused resumes, and the runs that stop with a checkpoint.
#include "simulate_runs.h"

namespace {

using namespace ns48::testing;

// A run of 200 steps extended to 400 equals a run of 400: the checkpoint
// carries the open series block, the statistics, the vectors of both
// spectra and the open QR interval; the resume removes a snapshot after the
// checkpoint (as a run killed after it leaves one) and writes it again. The
// block, the sample, the snapshot and convergence intervals and the QR
// interval do not divide 200, and there is a transient of 50 steps, so the
// Lyapunov spectrum counts the 49 QR intervals of steps 57 ... 448. The
// resume writes again the README and the parameter sheet, deleted here.
TEST(Resume, ExtendedRunEqualsUninterruptedRun) {
  const Scratch scratch;
  const std::vector<std::string> common = {"--quiet", "--transient-steps", "50", "--block", "30", "--sample", "7",
                                           "--checkpoint-every", "0.01", "--snapshot-every", "0.0029296875",
                                           "--convergence-every", "0.005859375"};
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--steps", "400", "--out", "whole"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--steps", "200", "--out", "parts"})).status, 0);
  fs::remove(scratch / "parts" / "README");
  fs::remove(scratch / "parts" / "nsdati-16-15-13_11.1");
  std::ofstream(scratch / "parts" / "snapshots" / "u-000000000264.state") << "written after the checkpoint";
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "parts", "--steps", "400"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_files(comparable_files(scratch / "whole"), comparable_files(scratch / "parts")));
  EXPECT_TRUE(fs::exists(scratch / "whole" / "snapshots" / "u-000000000432.state"));
  EXPECT_EQ(read_table(scratch / "whole" / "convergence.lyapunov").size(), 8u);
  const nlohmann::json spectra = read_json(scratch / "whole" / "summary.json")["spectra"];
  EXPECT_EQ(spectra["local"]["counted_time"].get<double>(), 400 * kStep);
  EXPECT_EQ(spectra["lyapunov"]["counted_time"].get<double>(), 392 * kStep);
}

// Replaces the first line of `file` that starts with `start` by `line`.
void replace_line(const fs::path& file, const std::string& start, const std::string& line) {
  std::string text = read_file(file);
  const size_t at = ("\n" + text).find("\n" + start);  // where the line starts in `text`
  ASSERT_NE(at, std::string::npos) << start << " not in " << file;
  text.replace(at, text.find('\n', at) - at, line);
  std::ofstream(file, std::ios::binary) << text;
}

// Makes the checkpoint `state` one of format 4, as the simulate before the
// checksum wrote it: a test edits such a checkpoint by hand to reach the
// checks behind the checksum, which refuses any edit of format 5.
void as_format_4(const fs::path& state) {
  std::string text = read_file(state);
  text.replace(0, text.find('\n'), "ns48-checkpoint 4");
  const size_t at = text.find("\nchecksum ") + 1;
  text.erase(at, text.find('\n', at) + 1 - at);
  std::ofstream(state, std::ios::binary) << text;
}

void edit_checkpoint(const fs::path& state, const std::string& start, const std::string& line) {
  as_format_4(state);
  replace_line(state, start, line);
}

// The checkpoint's record of the observables' length lowered by `bytes`.
void lower_observables_length(const fs::path& state, long long bytes) {
  const std::string text = read_file(state);
  std::istringstream in(text.substr(text.find("\nlengths ") + 1));
  std::string key;
  long long n[5];
  in >> key >> n[0] >> n[1] >> n[2] >> n[3] >> n[4];
  replace_line(state, "lengths ",
               "lengths " + std::to_string(n[0]) + " " + std::to_string(n[1] - bytes) + " " + std::to_string(n[2]) +
                   " " + std::to_string(n[3]) + " " + std::to_string(n[4]));
}

// One hex digit of the real part of mode (1, 1) changed.
void change_a_digit_of_u(const fs::path& state) {
  std::string text = read_file(state);
  const size_t digit = text.find("0x1.", text.find("\nu 1 1 ")) + 4;
  text[digit] = text[digit] == '0' ? '1' : '0';
  std::ofstream(state, std::ios::binary) << text;
}

void append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

// A resume that cannot continue the run as it was recorded refuses with
// status 2 and leaves every file as it found it.
struct RefusedResume {
  const char* name;
  std::function<void(const fs::path& dir)> change;
  std::vector<std::string> args;  // after --resume run
  const char* message;
};

void PrintTo(const RefusedResume& c, std::ostream* os) { *os << c.name; }

class ResumeRefusal : public ::testing::TestWithParam<RefusedResume> {};

TEST_P(ResumeRefusal, LeavesTheRunAsItWas) {
  const Scratch scratch;
  const RefusedResume& c = GetParam();
  ASSERT_EQ(
      scratch.run(kSimulate, {"--quiet", "--steps", "100", "--transient-steps", "5", "--block", "30", "--out", "run"})
          .status,
      0);
  c.change(scratch / "run");
  const auto before = files_in(scratch / "run");
  const RunResult r = scratch.run(kSimulate, with({"--quiet", "--resume", "run"}, c.args));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_TRUE(same_files(files_in(scratch / "run"), before)) << "the run's files changed";
}

void unchanged(const fs::path&) {}

const RefusedResume kRefusedResumes[] = {
    {"Shortened", unchanged, {"--steps", "50"}, "already counted 100 steps"},
    {"StepTotalOverflows", unchanged, {"--steps", "9223372036854775807"},
     "add up to more steps than a 64-bit count holds"},
    {"TruncatedCheckpoint",
     [](const fs::path& d) {
       const std::string state = read_file(d / "state");
       std::ofstream(d / "state", std::ios::binary) << state.substr(0, state.size() / 2);
     },
     {}, "run/state"},
    {"RepeatedOptionAppended", [](const fs::path& d) { append(d / "options", "--mode 0\n"); }, {},
     "--mode is given twice"},
    {"NewOptionAppended", [](const fs::path& d) { append(d / "options", "--snapshot-every 1\n"); }, {},
     "options file has '--snapshot-every 1' where this checkpoint recorded nothing"},
    {"SpectraChanged", [](const fs::path& d) { replace_line(d / "options", "--spectra", "--spectra local"); }, {},
     "options file has '--spectra local' where this checkpoint recorded '--spectra both'"},
    {"OptionEdited", [](const fs::path& d) { replace_line(d / "options", "--seed", "--seed 2"); }, {},
     "options file has '--seed 2' where this checkpoint recorded '--seed 1'"},
    {"TargetEdited", [](const fs::path& d) { replace_line(d / "options", "--enstrophy", "--enstrophy 150"); }, {},
     "options file has '--enstrophy 150' where this checkpoint recorded '--enstrophy 153.842935230725'"},
    {"ModeEditedUnderItsTarget", [](const fs::path& d) { replace_line(d / "options", "--mode", "--mode 0"); }, {},
     "--enstrophy sets the enstrophy that mode 1 holds fixed; it does not apply to mode 0"},
    {"EarlierFormat", [](const fs::path& d) { replace_line(d / "state", "ns48-checkpoint", "ns48-checkpoint 2"); },
     {}, "checkpoint format 2 was written by an earlier simulate"},
    {"FormatOfTheOneSpectrumFile",
     [](const fs::path& d) { replace_line(d / "state", "ns48-checkpoint", "ns48-checkpoint 3"); }, {},
     "checkpoint format 3 was written by an earlier simulate, which wrote the local spectrum to 'spectrum'"},
    {"ConvergenceTableOfAnotherRun",
     [](const fs::path& d) {
       std::ofstream(d / "convergence.lyapunov", std::ios::binary) << "# t lambda_0\n" + std::string(9999, ' ');
     },
     {}, "convergence.lyapunov does not start with the header this simulate writes"},
    {"ProgramFlagAppended", [](const fs::path& d) { append(d / "options", "--quiet\n"); }, {},
     "'--quiet' does not belong in an options file"},
    {"CheckpointLost", [](const fs::path& d) { fs::remove(d / "state"); }, {},
     "run/state is missing, but the run in run has results"},
    {"LengthsShorterThanTheHeader",
     [](const fs::path& d) { edit_checkpoint(d / "state", "lengths", "lengths 0 0 0 0 0"); }, {},
     "shorter than its header"},
    {"ShellsOfAnotherRun",
     [](const fs::path& d) { std::ofstream(d / "shells", std::ios::binary) << "# t E(1)\n" + std::string(9999, ' '); },
     {}, "shells does not start with the header this simulate writes"},
    {"BlockBeyondItsLength", [](const fs::path& d) { edit_checkpoint(d / "state", "block", "block 99999 0x0p+0"); },
     {}, "the open series block holds 99999 steps"},
    {"ADigitOfTheStateChanged", [](const fs::path& d) { change_a_digit_of_u(d / "state"); }, {},
     "run/state: its content does not match its checksum"},
    {"LengthLoweredBy7Bytes", [](const fs::path& d) { lower_observables_length(d / "state", 7); }, {},
     "run/state: its content does not match its checksum"},
    {"ChecksumRemoved", [](const fs::path& d) { replace_line(d / "state", "checksum ", "# checksum"); }, {},
     "run/state: its content does not match its checksum"},
    {"Format4LengthLoweredBy7Bytes",
     [](const fs::path& d) {
       as_format_4(d / "state");
       lower_observables_length(d / "state", 7);
     },
     {}, "observables a length of"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ResumeRefusal, ::testing::ValuesIn(kRefusedResumes),
                         [](const auto& info) { return std::string(info.param.name); });

// A run stopped before its first checkpoint (a kill in its first
// milliseconds) left its options and temporary files: --resume starts it
// again from step 0, and removes the leftovers.
TEST(Resume, ARunWithoutCheckpointStartsAgainFromStep0) {
  const Scratch scratch;
  const std::vector<std::string> options = {"--quiet", "--steps", "100", "--block", "30", "--sample", "7"};
  ASSERT_EQ(scratch.run(kSimulate, with(options, {"--out", "whole"})).status, 0);
  fs::create_directory(scratch / "cut");
  fs::copy_file(scratch / "whole" / "options", scratch / "cut" / "options");
  std::ofstream(scratch / "cut" / "observables") << "# t energy ens";  // a header cut short
  std::ofstream(scratch / "cut" / "options.tmp") << "--mode";
  std::ofstream(scratch / "cut" / "state.tmp") << "ns48-checkpoint 2\nstep";
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "cut"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("starts again from step 0"), std::string::npos) << r.err;
  expect_same_files(scratch / "whole", scratch / "cut", kRunFiles);
  EXPECT_FALSE(fs::exists(scratch / "cut" / "options.tmp"));
  EXPECT_FALSE(fs::exists(scratch / "cut" / "state.tmp"));
}

// A state that becomes non-finite stops the run with status 3 before its
// checkpoint is written: the last one, of step 2 here, survives intact and
// a resume from it stops again at the same step.
struct BlowUp {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const BlowUp& c, std::ostream* os) { *os << c.name; }

class NonFinite : public ::testing::TestWithParam<BlowUp> {};

TEST_P(NonFinite, StopsWithStatus3KeepingTheLastCheckpoint) {
  const Scratch scratch;
  write_state(scratch / "strong.state", [](int, const std::string&) { return "3000"; });
  const std::vector<std::string> every_2_steps = {"--quiet", "--sample", "1", "--checkpoint-every", "0.000244140625",
                                                  "--out", "run"};
  const RunResult r = scratch.run(kSimulate, with(GetParam().args, every_2_steps));
  ASSERT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("became non-finite at step"), std::string::npos) << r.err;
  const std::string state = read_file(scratch / "run" / "state");
  EXPECT_EQ(state.find("nan"), std::string::npos);
  EXPECT_EQ(state.find("inf"), std::string::npos);
  EXPECT_EQ(read_file(scratch / "run" / "observables").find("nan"), std::string::npos);
  const size_t at = r.err.find("its last checkpoint, of step ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(state.find("\nstep " + r.err.substr(at + 29, r.err.find(',', at + 29) - at - 29) + "\n"), std::string::npos)
      << r.err;

  const RunResult again = scratch.run(kSimulate, {"--quiet", "--resume", "run"});
  EXPECT_EQ(again.status, 3) << again.err;
  EXPECT_EQ(again.err.substr(0, again.err.find(':')), r.err.substr(0, r.err.find(':')));
  EXPECT_EQ(read_file(scratch / "run" / "state"), state);
}

INSTANTIATE_TEST_SUITE_P(Cases, NonFinite,
                         ::testing::Values(BlowUp{"StrongState", {"--mode", "0", "--state", "strong.state", "--steps", "100"}},
                                           BlowUp{"HugeForcing", {"--forcing", "2,-1,1e308", "--steps", "100"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The summary is the report of the run: a failed write of it is a failure.
TEST(StandardOutput, AFailedWriteIsStatus1) {
  const Scratch scratch;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--quiet", "--no-tangent", "--steps", "5"},
                                                std::vector<std::string>{"--help"}}) {
    const RunResult r = run(kSimulate, args, {scratch.work(), "/dev/full"});
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("cannot write the standard output: No space left on device"), std::string::npos) << r.err;
  }
}

// A write that fails (here: a file grows beyond the size limit the run
// inherits, as on a full disk) stops the run with status 1 and the reason,
// not by SIGXFSZ; its last checkpoint stays, and resuming it gives the
// uninterrupted run.
TEST(FailedWrite, StopsTheRunWhichThenResumes) {
  const Scratch scratch;
  const std::vector<std::string> options = {"--quiet", "--no-tangent", "--steps", "300", "--sample", "1",
                                            "--checkpoint-every", "0.001953125"};  // 16 steps
  ASSERT_EQ(scratch.run(kSimulate, with(options, {"--out", "whole"})).status, 0);
  fs::create_directory(scratch / "cut");
  RunResult cut;
  {
    // shells, of the longest rows, reaches 24 KB after about 120 rows; the checkpoint stays smaller.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limit = saved;
    limit.rlim_cur = 24576;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Child c(kSimulate, with(options, {"--out", "cut"}), scratch.work());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(c.started());
    cut = c.wait();
  }
  EXPECT_EQ(cut.status, 1) << cut.err;
  EXPECT_NE(cut.err.find("cut/shells: File too large"), std::string::npos) << cut.err;
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "cut"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_files(comparable_files(scratch / "cut"), comparable_files(scratch / "whole")));
}

// A checkpoint serves as a state file: a run started from the end of another
// continues the same trajectory in the viscous mode, which does not rescale.
TEST(StateFile, ACheckpointStartsARunWhereTheLastOneEnded) {
  const Scratch scratch;
  const std::vector<std::string> common = {"--quiet", "--no-tangent", "--mode", "0", "--sample", "10"};
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--steps", "20", "--out", "whole"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--steps", "10", "--out", "first"})).status, 0);
  const RunResult r =
      scratch.run(kSimulate, with(common, {"--steps", "10", "--state", "first/state", "--out", "second"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto whole = read_table(scratch / "whole" / "observables");
  const auto second = read_table(scratch / "second" / "observables");
  ASSERT_EQ(whole.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  // Rebuilding the lower half plane from the upper one may move the last bit.
  for (int c = 1; c <= 3; ++c) EXPECT_NEAR(second[0][c], whole[1][c], 1e-12 * std::fabs(whole[1][c])) << c;
}

// A checkpoint written where the bits depend on other things (here: an
// edited record of its scope) resumes with a warning naming what differs,
// and summary.json records it; the steps themselves are this machine's.
TEST(Resume, ElsewhereWarnsThatTheContinuationIsNotBitIdentical) {
  const Scratch scratch;
  const std::vector<std::string> options = {"--quiet", "--no-tangent", "--sample", "10"};
  ASSERT_EQ(scratch.run(kSimulate, with(options, {"--steps", "100", "--out", "whole"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, with(options, {"--steps", "50", "--out", "moved"})).status, 0);
  edit_checkpoint(scratch / "moved" / "state", "scope fftw_version", "scope fftw_version \"fftw-3.3.8-neon\"");
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "moved", "--steps", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("fftw_version: 'fftw-3.3.8-neon' there"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("not bit-identical to an uninterrupted run on the original machine"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("libc:"), std::string::npos) << r.err;
  const nlohmann::json j = read_json(scratch / "moved" / "summary.json");
  EXPECT_EQ(j["reproducibility"]["fftw_version"], "fftw-3.3.8-neon");
  EXPECT_EQ(j["reproducibility"]["differed_on_resume"], nlohmann::json::parse("[\"fftw_version\"]"));
  EXPECT_EQ(read_file(scratch / "moved" / "observables"), read_file(scratch / "whole" / "observables"));
  // The run remembers it moved: its checkpoint says so to the next resume.
  EXPECT_NE(read_file(scratch / "moved" / "state").find("\nscope-differed fftw_version\n"), std::string::npos);
}

// A Lyapunov vector that is zero (here: a damaged checkpoint) stays zero
// under the tangent map, and the next QR finds its length zero: the run
// stops with status 5 and a checkpoint of that step, whose QR is still due;
// the spectrum holds the intervals before it, not NaN, and a resume stops
// the same way without changing the checkpoint.
TEST(Degenerate, LyapunovVectorsStopTheRunWithACheckpoint) {
  const Scratch scratch;
  const std::vector<std::string> args = {"--quiet", "--spectra", "lyapunov", "--steps", "40", "--out", "run"};
  ASSERT_EQ(scratch.run(kSimulate, args).status, 0);
  std::string zero_row = "lyapunov-vector 5";
  for (int c = 0; c < 48; ++c) zero_row += " 0x0p+0";
  edit_checkpoint(scratch / "run" / "state", "lyapunov-vector 5 ", zero_row);
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "run", "--steps", "80"});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.err.find("Lyapunov vectors of the run in run degenerated at step 48"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vector 5 has the length 0 once"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("a resume stops the same way"), std::string::npos) << r.err;
  const std::string state = read_file(scratch / "run" / "state");
  EXPECT_NE(state.find("\nstep 48\n"), std::string::npos);
  EXPECT_NE(state.find(" 1\nchecksum "), std::string::npos) << "the QR of step 48 is due";
  const nlohmann::json j = read_json(scratch / "run" / "summary.json");
  EXPECT_EQ(j["complete"], false);
  EXPECT_EQ(j["spectra"]["lyapunov"]["counted_time"].get<double>(), 40 * kStep);
  for (const auto& x : j["spectra"]["lyapunov"]["exponents"]) EXPECT_TRUE(x.is_number()) << x;
  EXPECT_EQ(read_file(scratch / "run" / "spectrum.lyapunov").find("nan"), std::string::npos);

  const RunResult again = scratch.run(kSimulate, {"--quiet", "--resume", "run", "--steps", "80"});
  EXPECT_EQ(again.status, 5) << again.err;
  EXPECT_EQ(again.err, r.err);
  EXPECT_EQ(read_file(scratch / "run" / "state"), state);
}

// A fatal condition of the library in the middle of a step (here mx meets
// tangent vectors that a damaged checkpoint set to zero) ends the process
// with the library's message and status; simulate says which step failed,
// writes no checkpoint of the inconsistent state and names the intact one.
TEST(LibraryFatal, NamesTheStepAndKeepsTheLastCheckpoint) {
  const Scratch scratch;
  ASSERT_EQ(scratch.run(kSimulate, {"--quiet", "--steps", "40", "--out", "run"}).status, 0);
  as_format_4(scratch / "run" / "state");
  std::string state = read_file(scratch / "run" / "state");
  for (size_t at = state.find("\nw "); at != std::string::npos; at = state.find("\nw ", at + 1)) {
    const size_t end = state.find('\n', at + 1);
    const std::string row = state.substr(at + 3, state.find(' ', at + 3) - at - 3);
    std::string zeros = "\nw " + row;
    for (int c = 0; c < 48; ++c) zeros += " 0x0p+0";
    state.replace(at, end - at, zeros);
  }
  std::ofstream(scratch / "run" / "state", std::ios::binary) << state;
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "run", "--steps", "80"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find(" 0 !!"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("stopped the run in run during step 41"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no checkpoint is written; its last checkpoint, of step 40, is kept"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("simulate --resume run"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(scratch / "run" / "state"), state);
}

}  // namespace
