// End-to-end tests of the simulate driver on runs of a few hundred steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iomanip>
#include <map>
#include <set>
#include <thread>

#include <sys/resource.h>

#include "simulate_runner.h"
#include "solver/solver.h"

namespace {

using namespace simulate_test;

const std::string kSimulate = SIMULATE_EXE;
const std::string kPairing = PAIRING_EXE;
const std::string kHistogram = HISTOGRAM_EXE;
const std::string kAttractorState = ATTRACTOR_STATE;
constexpr double kStep = 1.0 / ns48::HINV;

const std::vector<std::string> kRunFiles = {"options", "state",  "spectrum",            "series",
                                            "README",  "observables", "nsdati-16-15-13_11.1"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void expect_same_files(const fs::path& a, const fs::path& b, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    ASSERT_TRUE(fs::exists(a / n)) << a / n;
    EXPECT_TRUE(read_file(a / n) == read_file(b / n)) << n << " differs between " << a << " and " << b;
  }
}

// The state of the checkpoint, read back into a field.
void read_checkpoint_state(const fs::path& p, ns48::complex** u) {
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string key, re, im;
    int k1 = 0, k2 = 0;
    if (f >> key >> k1 >> k2 >> re >> im && key == "u")
      u[k1 + 8][k2 + 8] = {std::strtod(re.c_str(), nullptr), std::strtod(im.c_str(), nullptr)};
  }
}

// The forcing of a run, from the "--forcing K1,K2,RE,IM" lines of its options.
void set_recorded_forcing(const fs::path& options, ns48::complex** F) {
  std::istringstream in(read_file(options));
  for (std::string line; std::getline(in, line);) {
    int k1 = 0, k2 = 0;
    char re[64], im[64];
    if (std::sscanf(line.c_str(), "--forcing %d,%d,%63[^,],%63s", &k1, &k2, re, im) != 4) continue;
    const ns48::complex f{std::strtod(re, nullptr), std::strtod(im, nullptr)};
    F[k1 + 8][k2 + 8] = f;
    F[8 - k1][8 - k2] = ns48::CoCo(f);
  }
}

// One reversible run with the tangent dynamics, shared by the tests of its outputs.
class ReversibleRun : public ::testing::Test {
 protected:
  static constexpr int kSteps = 320, kBlock = 32, kSample = 16;

  static void SetUpTestSuite() {
    scratch_ = new ScratchDir;
    result_ = new Result(run(kSimulate,
                             {"--quiet", "--steps", std::to_string(kSteps), "--block", std::to_string(kBlock),
                              "--sample", std::to_string(kSample), "--out", "run"},
                             scratch_->path()));
  }
  static void TearDownTestSuite() {
    delete result_;
    delete scratch_;
  }
  void SetUp() override { ASSERT_EQ(result_->status, 0) << result_->err; }
  static fs::path dir() { return *scratch_ / "run"; }

  static ScratchDir* scratch_;
  static Result* result_;
};
ScratchDir* ReversibleRun::scratch_ = nullptr;
Result* ReversibleRun::result_ = nullptr;

TEST_F(ReversibleRun, WritesEveryOutputWithTheExpectedRecords) {
  for (const std::string& n : kRunFiles) EXPECT_TRUE(fs::exists(dir() / n)) << n;
  EXPECT_EQ(read_table(dir() / "spectrum").size(), 48u);
  EXPECT_EQ(read_table(dir() / "series").size(), static_cast<size_t>(kSteps / kBlock));
  EXPECT_EQ(read_file(dir() / "observables").rfind("# t energy enstrophy friction sigma\n", 0), 0u);
  const auto rows = read_table(dir() / "observables");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kSteps / kSample));
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 5u);
    EXPECT_EQ(rows[i][0], static_cast<double>((i + 1) * kSample) * kStep);
  }
  EXPECT_NE(result_->out.find("largest exponent"), std::string::npos) << result_->out;
}

TEST_F(ReversibleRun, SpectrumIsReadByPairing) {
  const Result r = run(kPairing, {"spectrum"}, dir());
  EXPECT_EQ(r.status, 2) << r.out;
  const auto paired = read_table(dir() / "lspectrum");
  const auto spectrum = read_table(dir() / "spectrum");
  ASSERT_EQ(paired.size(), 72u);
  // Block 2 of pairing's output is the first half of the spectrum, as read.
  for (int i = 0; i < 24; ++i) EXPECT_NEAR(paired[24 + i][1], spectrum[i][1], 1e-13 * std::fabs(spectrum[i][1]));
}

TEST_F(ReversibleRun, SeriesIsReadByHistogram) {
  const int records = kSteps / kBlock;
  const Result r = run(kHistogram, {"1", "0", std::to_string(records), "1", "4", "1", "series"}, dir());
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("nt=" + std::to_string(records)), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir() / ("AP1-0-" + std::to_string(records) + ".1_4_1")));
}

// The exponents sum to the mean of ln det J1 per unit time, sigma to
// -trace J; ln det (I + hA) = h trace A - h^2 trace A^2 / 2 + ..., so the
// two differ by about -(h/2) trace A^2, A = (J + J^T) / 2.
TEST_F(ReversibleRun, SumOfExponentsIsMinusTheMeanContractionRate) {
  double exponents = 0.0;
  for (const auto& row : read_table(dir() / "spectrum")) exponents += row[1];
  double sigma = 0.0;
  const auto series = read_table(dir() / "series");
  for (const auto& row : series) sigma += row[1];
  sigma /= static_cast<double>(series.size());

  ns48::complex** u = ns48::alloc_field();
  ns48::complex** F = ns48::alloc_field();
  read_checkpoint_state(dir() / "state", u);
  set_recorded_forcing(dir() / "options", F);
  std::vector<double> J1(48 * 48);
  ns48::jacob(u, F, J1.data(), 1);
  double trace_A2 = 0.0;
  for (int i = 0; i < 48; ++i)
    for (int j = 0; j < 48; ++j) {
      const double a = (J1[i * 48 + j] - (i == j)) / kStep;
      trace_A2 += a * a;
    }
  ns48::free_field(u);
  ns48::free_field(F);

  const double gap = exponents + sigma;
  const double expected = -0.5 * kStep * trace_A2;
  EXPECT_LT(std::fabs(gap - expected), 0.25 * std::fabs(expected))
      << std::setprecision(17) << "sum of exponents " << exponents << ", mean sigma " << sigma;
}

// The reversible modes hold their invariant at every sample, and the
// summary shows it beside its average. Without the tangent dynamics
// observables has no sigma column, and says so.
struct InvariantCase {
  const char* mode;
  int column;  // of observables: 1 energy, 2 enstrophy
  double value;
  const char* summary_line;
};

void PrintTo(const InvariantCase& c, std::ostream* os) { *os << "mode " << c.mode; }

class ReversibleInvariant : public ::testing::TestWithParam<InvariantCase> {};

TEST_P(ReversibleInvariant, HoldsAtEverySample) {
  const ScratchDir scratch;
  const InvariantCase c = GetParam();
  const Result r = run(kSimulate, {"--quiet", "--no-tangent", "--mode", c.mode, "--steps", "200", "--sample",
                                   "10", "--random-state", "--seed", "7", "--out", "run"},
                       scratch.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = read_table(scratch / "run" / "observables");
  ASSERT_EQ(rows.size(), 20u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    EXPECT_NEAR(row[c.column], c.value, 1e-12 * c.value) << std::setprecision(17) << row[0];
  }
  EXPECT_EQ(read_file(scratch / "run" / "observables").rfind("# t energy enstrophy friction\n# no sigma column", 0), 0u);
  EXPECT_NE(r.out.find(c.summary_line), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReversibleInvariant,
    ::testing::Values(InvariantCase{"1", 2, ns48::EN, "153.8429352   (held at EN = 153.842935230725)\n"},
                      InvariantCase{"3", 1, ns48::Ee, "87.44782823   (held at Ee = 87.4478282254528)\n"}));

TEST(Summary, CountsReadAsEnglish) {
  const ScratchDir scratch;
  const Result r = run(kSimulate, {"--quiet", "--no-tangent", "--mode", "0", "--steps", "1", "--out", "run"},
                       scratch.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1 counted step (0.00012207 time units) after 0 transient steps"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("held at"), std::string::npos) << "mode 0 holds nothing fixed:\n" << r.out;
}

// A run of 200 steps extended to 400 equals a run of 400: the checkpoint
// carries the open series block, the sums and the tangent vectors. The
// block and the sample do not divide 200, and there is a transient. The
// resume writes again the README and the parameter sheet, deleted here.
TEST(Resume, ExtendedRunEqualsUninterruptedRun) {
  const ScratchDir scratch;
  const std::vector<std::string> common = {"--quiet", "--transient-steps", "50", "--block", "30", "--sample",
                                           "7", "--checkpoint-every", "0.01"};
  ASSERT_EQ(run(kSimulate, with(common, {"--steps", "400", "--out", "whole"}), scratch.path()).status, 0);
  ASSERT_EQ(run(kSimulate, with(common, {"--steps", "200", "--out", "parts"}), scratch.path()).status, 0);
  fs::remove(scratch / "parts" / "README");
  fs::remove(scratch / "parts" / "nsdati-16-15-13_11.1");
  const Result r = run(kSimulate, {"--quiet", "--resume", "parts", "--steps", "400"}, scratch.path());
  ASSERT_EQ(r.status, 0) << r.err;
  expect_same_files(scratch / "whole", scratch / "parts", kRunFiles);
}

// The files of a directory and their contents, the lock (a process id) aside.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "lock") files[e.path().filename().string()] = read_file(e.path());
  return files;
}

// Replaces the first line of `file` that starts with `start` by `line`.
void replace_line(const fs::path& file, const std::string& start, const std::string& line) {
  std::string text = read_file(file);
  const size_t at = ("\n" + text).find("\n" + start);  // where the line starts in `text`
  ASSERT_NE(at, std::string::npos) << start << " not in " << file;
  text.replace(at, text.find('\n', at) - at, line);
  std::ofstream(file, std::ios::binary) << text;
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
  const ScratchDir scratch;
  const RefusedResume& c = GetParam();
  ASSERT_EQ(run(kSimulate, {"--quiet", "--steps", "100", "--transient-steps", "5", "--block", "30", "--out", "run"},
                scratch.path())
                .status,
            0);
  c.change(scratch / "run");
  const auto before = snapshot(scratch / "run");
  const Result r = run(kSimulate, with({"--quiet", "--resume", "run"}, c.args), scratch.path());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_TRUE(snapshot(scratch / "run") == before) << "the run's files changed";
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
    {"NewOptionAppended", [](const fs::path& d) { append(d / "options", "--no-tangent\n"); }, {},
     "options file has '--no-tangent' where this checkpoint recorded '--block 30'"},
    {"OptionEdited", [](const fs::path& d) { replace_line(d / "options", "--mode", "--mode 0"); }, {},
     "options file has '--mode 0' where this checkpoint recorded '--mode 1'"},
    {"ProgramFlagAppended", [](const fs::path& d) { append(d / "options", "--quiet\n"); }, {},
     "'--quiet' does not belong in an options file"},
    {"CheckpointLost", [](const fs::path& d) { fs::remove(d / "state"); }, {},
     "run/state is missing, but the run in run has results"},
    {"LengthsShorterThanTheHeader", [](const fs::path& d) { replace_line(d / "state", "lengths", "lengths 0 0"); }, {},
     "shorter than its header"},
    {"BlockBeyondItsLength", [](const fs::path& d) { replace_line(d / "state", "block", "block 99999 0x0p+0"); },
     {}, "the open series block holds 99999 steps"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ResumeRefusal, ::testing::ValuesIn(kRefusedResumes),
                         [](const auto& info) { return std::string(info.param.name); });

// A run stopped before its first checkpoint (a kill in its first
// milliseconds) left its options and temporary files: --resume starts it
// again from step 0, and removes the leftovers.
TEST(Resume, ARunWithoutCheckpointStartsAgainFromStep0) {
  const ScratchDir scratch;
  const std::vector<std::string> options = {"--quiet", "--steps", "100", "--block", "30", "--sample", "7"};
  ASSERT_EQ(run(kSimulate, with(options, {"--out", "whole"}), scratch.path()).status, 0);
  fs::create_directory(scratch / "cut");
  fs::copy_file(scratch / "whole" / "options", scratch / "cut" / "options");
  std::ofstream(scratch / "cut" / "observables") << "# t energy ens";  // a header cut short
  std::ofstream(scratch / "cut" / "options.tmp") << "--mode";
  std::ofstream(scratch / "cut" / "state.tmp") << "ns48-checkpoint 2\nstep";
  const Result r = run(kSimulate, {"--quiet", "--resume", "cut"}, scratch.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("starts again from step 0"), std::string::npos) << r.err;
  expect_same_files(scratch / "whole", scratch / "cut", kRunFiles);
  EXPECT_FALSE(fs::exists(scratch / "cut" / "options.tmp"));
  EXPECT_FALSE(fs::exists(scratch / "cut" / "state.tmp"));
}

// A directory that holds only what a claim stopped before its options file
// leaves is not a run: a new run takes it.
TEST(OutputDirectory, LeftoversOfAStoppedClaimAreReused) {
  const ScratchDir scratch;
  const std::vector<std::string> options = {"--quiet", "--no-tangent", "--steps", "20"};
  ASSERT_EQ(run(kSimulate, with(options, {"--out", "whole"}), scratch.path()).status, 0);
  fs::create_directory(scratch / "cut");
  std::ofstream(scratch / "cut" / "lock") << "999999999\n";
  std::ofstream(scratch / "cut" / "options.tmp") << "--steps 1";
  std::ofstream(scratch / "cut" / "spectrum.tmp") << "0 1";  // a run without spectrum never overwrites it
  const Result r = run(kSimulate, with(options, {"--out", "cut"}), scratch.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(snapshot(scratch / "cut") == snapshot(scratch / "whole"));
}

// A run directory of the simulate that wrote hex floats, started from a
// random state by default and recorded no options in its checkpoint
// (format 1) still resumes bit for bit.
TEST(Resume, ARunOfTheEarlierFormatContinuesBitForBit) {
  const ScratchDir scratch;
  const std::vector<std::string> common = {"--quiet", "--transient-steps", "50", "--block", "30", "--sample", "7"};
  ASSERT_EQ(run(kSimulate, with(common, {"--random-state", "--steps", "400", "--out", "whole"}), scratch.path()).status, 0);
  ASSERT_EQ(run(kSimulate, with(common, {"--random-state", "--steps", "200", "--out", "old"}), scratch.path()).status, 0);
  char hex[256];
  std::snprintf(hex, sizeof hex, "--forcing 2,-1,%a,%a\n--seed 1\n--block 30\n--sample 7\n--checkpoint-every %a\n",
                0.72, 0.0, 10.0);
  std::ofstream(scratch / "old" / "options")
      << "# simulate options of this run, one per line; doubles as hex floats.\n"
         "# Repeat the run with: simulate $(grep -v '^#' options) --out NEWDIR\n"
         "--mode 1\n--steps 200\n--transient-steps 50\n"
      << hex;
  std::string state = read_file(scratch / "old" / "state");
  state = "ns48-checkpoint 1\n" + state.substr(state.find("\nstep ") + 1);
  std::ofstream(scratch / "old" / "state", std::ios::binary) << state;
  fs::remove(scratch / "old" / "README");
  const Result r = run(kSimulate, {"--quiet", "--resume", "old", "--steps", "400"}, scratch.path());
  ASSERT_EQ(r.status, 0) << r.err;
  expect_same_files(scratch / "whole", scratch / "old", kRunFiles);
}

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
  const ScratchDir scratch;
  const SignalCase c = GetParam();
  const std::vector<std::string> options = {"--quiet", "--steps", "1500", "--block", "20", "--sample", "4"};
  ASSERT_EQ(run(kSimulate, with(options, {"--out", "whole"}), scratch.path()).status, 0);

  Child child(kSimulate, with(options, {"--out", "cut"}), scratch.path(), scratch / "cut-log");
  ASSERT_TRUE(child.started());
  // Wait for the first samples, so that the signal lands in the time loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_table(scratch / "cut" / "observables").size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  child.signal(c.signal);
  ASSERT_EQ(child.wait(), c.status) << child.err();
  EXPECT_NE(child.err().find(c.name), std::string::npos) << child.err();
  EXPECT_NE(child.err().find("--resume"), std::string::npos) << child.err();
  EXPECT_LT(read_table(scratch / "cut" / "observables").size(), 1500u / 4);

  const Result r = run(kSimulate, {"--quiet", "--resume", "cut"}, scratch.path());
  ASSERT_EQ(r.status, 0) << r.err;
  expect_same_files(scratch / "whole", scratch / "cut", kRunFiles);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(SignalCase{SIGINT, 130, "SIGINT"}, SignalCase{SIGTERM, 143, "SIGTERM"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bad options: status 2, a message naming the problem, and no output.
struct BadCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadOptions : public ::testing::TestWithParam<BadCase> {};

// The shipped attractor state with every value passed through `value`.
void write_state(const fs::path& p, const std::function<std::string(int record, const std::string&)>& value) {
  std::istringstream in(read_file(kAttractorState));
  std::ofstream out(p);
  int record = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string key, k1, k2, re, im;
    if (!(f >> key >> k1 >> k2 >> re >> im) || key != "u") continue;
    out << "u " << k1 << " " << k2 << " " << value(record, re) << " " << value(record, im) << "\n";
    ++record;
  }
}

TEST_P(BadOptions, ExitWithStatus2BeforeWritingAnything) {
  const ScratchDir scratch;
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
  const Result r = run(kSimulate, own_directory ? c.args : with(c.args, {"--out", "out"}), scratch.path());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(scratch / "out"));
  EXPECT_FALSE(fs::exists(scratch / "nowhere"));
}

const BadCase kBadCases[] = {
    {"UnknownFlag", {"--frobnicate"}, "unknown option '--frobnicate'"},
    {"MissingValue", {"--out"}, "--out: missing value DIR"},
    {"ModeTooLarge", {"--mode", "4"}, "friction mode must be 0, 1, 2 or 3"},
    {"ModeNegative", {"--mode", "-1"}, "friction mode must be 0, 1, 2 or 3"},
    {"ModeNotANumber", {"--mode", "one"}, "not an integer"},
    {"NegativeDuration", {"--duration", "-5"}, "--duration: the time must not be negative"},
    {"ZeroDuration", {"--duration", "0"}, "less than one step"},
    {"NegativeTransient", {"--transient", "-1"}, "--transient: the time must not be negative"},
    {"ZeroSteps", {"--steps", "0"}, "must be positive"},
    {"InfiniteDuration", {"--duration", "inf"}, "not a finite number"},
    {"ZeroBlock", {"--block", "0"}, "--block: the number of steps must be positive"},
    {"ForcedModeOutsideWindow", {"--forcing", "4,0,1"}, "outside the window"},
    {"ForcedModeZero", {"--forcing", "0,0,1"}, "mode (0,0) cannot be forced"},
    {"ForcingWithoutAmplitude", {"--forcing", "2,-1"}, "expected K1,K2,RE or K1,K2,RE,IM"},
    {"ForcedPairTwice", {"--forcing", "1,1,1", "--forcing", "-1,-1,1"}, "given twice"},
    {"BadSeed", {"--seed", "-3"}, "--seed"},
    {"MissingStateFile", {"--state", "no-such.state"}, "cannot open state file no-such.state"},
    {"MalformedStateFile", {"--state", "garbage.state"}, "garbage.state line 1: 'x' is not a finite number"},
    {"IncompleteStateFile", {"--state", "partial.state"}, "mode (0,2) is missing"},
    {"StateIsADirectory", {"--state", "."}, "state file . is a directory"},
    {"StateTooLarge", {"--state", "huge.state"}, "huge.state: the state's energy (inf) or enstrophy (inf) is not finite"},
    {"StateUnderflows", {"--state", "tiny.state"}, "tiny.state: the state's energy underflows to zero"},
    {"StateZero", {"--state", "zero.state"}, "zero.state: the state is zero"},
    {"LineBreakInStatePath", {"--state", "x.state\n--mode 0"}, "control character 0x0a"},
    {"StepTotalOverflows", {"--steps", "64", "--transient-steps", "9223372036854775807"},
     "add up to more steps than a 64-bit count holds"},
    {"RepeatedFlag", {"--seed", "7", "--seed", "8"}, "--seed is given twice"},
    {"OutputUnderAFile", {"--out", "a-file/sub"}, "cannot create output directory a-file/sub"},
    {"ResumeWithoutRun", {"--resume", "nowhere"}, "nowhere/options"},
    {"ResumeWithOtherOptions", {"--resume", "nowhere", "--mode", "0"}, "--mode cannot be given with --resume"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadOptions, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OutputDirectory, AnExistingRunIsNeverOverwritten) {
  const ScratchDir scratch;
  ASSERT_EQ(run(kSimulate, {"--quiet", "--no-tangent", "--steps", "50", "--out", "run"}, scratch.path()).status, 0);
  const std::string state = read_file(scratch / "run" / "state");
  const std::string observables = read_file(scratch / "run" / "observables");
  const Result r = run(kSimulate, {"--quiet", "--steps", "60", "--out", "run"}, scratch.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("already holds a run"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(scratch / "run" / "state"), state);
  EXPECT_EQ(read_file(scratch / "run" / "observables"), observables);
}

// Starting a run without naming a state starts it from the shipped
// attractor state, exactly as naming the file does.
TEST(InitialState, TheDefaultIsTheShippedAttractorState) {
  const ScratchDir scratch;
  const std::vector<std::string> common = {"--quiet", "--steps", "64", "--block", "16", "--sample", "8"};
  ASSERT_EQ(run(kSimulate, with(common, {"--out", "default"}), scratch.path()).status, 0);
  ASSERT_EQ(run(kSimulate, with(common, {"--state", kAttractorState, "--out", "named"}), scratch.path()).status, 0);
  expect_same_files(scratch / "default", scratch / "named", {"observables", "series", "spectrum"});
  const Result r = run(kSimulate, with(common, {"--random-state", "--out", "random"}), scratch.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(scratch / "random" / "observables"), read_file(scratch / "default" / "observables"));
}

// The README names every file of its directory, and only those.
class RunReadme : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RunReadme, ListsTheFilesOfItsRun) {
  const ScratchDir scratch;
  ASSERT_EQ(run(kSimulate, with({"--quiet", "--steps", "20", "--out", "run"}, GetParam()), scratch.path()).status, 0);
  std::set<std::string> listed, present;
  std::istringstream in(read_file(scratch / "run" / "README"));
  bool files = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) files = true;
    else if (files && line[0] != ' ') listed.insert(line.substr(0, line.find(' ')));
  }
  for (const auto& e : fs::directory_iterator(scratch / "run")) present.insert(e.path().filename().string());
  EXPECT_EQ(listed, present);
}

INSTANTIATE_TEST_SUITE_P(Runs, RunReadme,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--no-tangent"}));

// The options file repeats a run whatever its paths hold: spaces, a '#',
// leading and trailing blanks.
TEST(OptionsFile, RepeatsARunWithAnyPath) {
  const ScratchDir scratch;
  fs::create_directory(scratch / " my states #1 ");
  fs::copy_file(kAttractorState, scratch / " my states #1 " / "a  b.state ");
  const std::vector<std::string> options = {"--quiet", "--mode", "0", "--steps", "40", "--block", "8",
                                            "--sample", "4", "--state", " my states #1 /a  b.state "};
  ASSERT_EQ(run(kSimulate, with(options, {"--out", "first run "}), scratch.path()).status, 0);
  const Result r = run(kSimulate, {"--quiet", "--options", "first run /options", "--out", "again"}, scratch.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(snapshot(scratch / "first run ") == snapshot(scratch / "again"));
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
  const ScratchDir scratch;
  write_state(scratch / "strong.state", [](int, const std::string&) { return "3000"; });
  const std::vector<std::string> every_2_steps = {"--quiet", "--sample", "1", "--checkpoint-every", "0.000244140625",
                                                  "--out", "run"};
  const Result r = run(kSimulate, with(GetParam().args, every_2_steps), scratch.path());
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

  const Result again = run(kSimulate, {"--quiet", "--resume", "run"}, scratch.path());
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
  const ScratchDir scratch;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--quiet", "--no-tangent", "--steps", "5"},
                                                std::vector<std::string>{"--help"}}) {
    Child c(kSimulate, args, scratch.path(), scratch / "log", "/dev/full");
    ASSERT_TRUE(c.started());
    EXPECT_EQ(c.wait(), 1) << args[0];
    EXPECT_NE(c.err().find("cannot write the standard output: No space left on device"), std::string::npos) << c.err();
  }
}

// A write that fails (here: a file grows beyond the size limit the run
// inherits, as on a full disk) stops the run with status 1 and the reason,
// not by SIGXFSZ; its last checkpoint stays, and resuming it gives the
// uninterrupted run.
TEST(FailedWrite, StopsTheRunWhichThenResumes) {
  const ScratchDir scratch;
  const std::vector<std::string> options = {"--quiet", "--no-tangent", "--steps", "300", "--sample", "1",
                                            "--checkpoint-every", "0.001953125"};  // 16 steps
  ASSERT_EQ(run(kSimulate, with(options, {"--out", "whole"}), scratch.path()).status, 0);
  fs::create_directory(scratch / "cut");
  int status = 0;
  std::string err;
  {
    // observables reaches 8 KB after about 100 rows; the checkpoint is smaller.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limit = saved;
    limit.rlim_cur = 8192;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Child c(kSimulate, with(options, {"--out", "cut"}), scratch.path(), scratch / "cut-log");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(c.started());
    status = c.wait();
    err = c.err();
  }
  EXPECT_EQ(status, 1) << err;
  EXPECT_NE(err.find("cut/observables: File too large"), std::string::npos) << err;
  const Result r = run(kSimulate, {"--quiet", "--resume", "cut"}, scratch.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(snapshot(scratch / "cut") == snapshot(scratch / "whole"));
}

// Waits until `file` exists, for at most a minute.
bool wait_for(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return fs::exists(file);
}

// While a run works in its directory, neither a resume nor a new run may
// enter it: both exit with status 4 naming the holder's process id.
TEST(RunDirectoryLock, ARunInProgressKeepsOthersOut) {
  const ScratchDir scratch;
  Child holder(kSimulate, {"--quiet", "--steps", "100000000", "--out", "run"}, scratch.path(), scratch / "holder");
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(wait_for(scratch / "run" / "state"));
  const std::string state = read_file(scratch / "run" / "state");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--resume", "run"}, std::vector<std::string>{"--steps", "10", "--out", "run"}}) {
    Child other(kSimulate, args, scratch.path(), scratch / "other");
    EXPECT_EQ(other.wait(std::chrono::seconds(60)), 4) << other.err();
    EXPECT_NE(other.err().find("is in use by process " + std::to_string(holder.pid())), std::string::npos)
        << other.err();
  }
  EXPECT_EQ(read_file(scratch / "run" / "state"), state);
  holder.signal(SIGTERM);
  EXPECT_EQ(holder.wait(), 143) << holder.err();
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
  const ScratchDir scratch;
  const Race& race = GetParam();
  ASSERT_EQ(run(kSimulate, with(race.reference_first, {"--out", "ref1"}), scratch.path()).status, 0);
  ASSERT_EQ(run(kSimulate, with(race.reference_second, {"--out", "ref2"}), scratch.path()).status, 0);
  const auto ref1 = snapshot(scratch / "ref1");
  const auto ref2 = snapshot(scratch / "ref2");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int rounds = 0;
  for (; rounds < 25 && std::chrono::steady_clock::now() < end; ++rounds) {
    race.prepare(scratch.path());
    Child a(kSimulate, race.first, scratch.path(), scratch / "a");
    Child b(kSimulate, race.second, scratch.path(), scratch / "b");
    ASSERT_TRUE(a.started() && b.started());
    const int sa = a.wait(), sb = b.wait();
    const std::string round = "round " + std::to_string(rounds) + ": " + a.err() + " | " + b.err();
    ASSERT_TRUE((sa == 0 || sa == 2 || sa == 4) && (sb == 0 || sb == 2 || sb == 4)) << round;
    ASSERT_TRUE(sa == 0 || sb == 0) << round;
    // Two new runs into one directory: exactly one of them may succeed.
    if (ref1 != ref2) {
      ASSERT_NE(sa == 0, sb == 0) << round;
    }
    if (sa == 4) {
      EXPECT_NE(a.err().find("in use by process " + std::to_string(b.pid())), std::string::npos) << round;
    }
    if (sb == 4) {
      EXPECT_NE(b.err().find("in use by process " + std::to_string(a.pid())), std::string::npos) << round;
    }
    ASSERT_TRUE(snapshot(scratch / "race") == (sa == 0 ? ref1 : ref2)) << round << " (statuses " << sa << ", " << sb << ")";
  }
  EXPECT_GE(rounds, 3);
}

const std::vector<std::string> kRacer = {"--quiet", "--random-state", "--block", "16", "--sample", "8"};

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

// A checkpoint serves as a state file: a run started from the end of another
// continues the same trajectory in the viscous mode, which does not rescale.
TEST(StateFile, ACheckpointStartsARunWhereTheLastOneEnded) {
  const ScratchDir scratch;
  const std::vector<std::string> common = {"--quiet", "--no-tangent", "--mode", "0", "--sample", "10"};
  ASSERT_EQ(run(kSimulate, with(common, {"--steps", "20", "--out", "whole"}), scratch.path()).status, 0);
  ASSERT_EQ(run(kSimulate, with(common, {"--steps", "10", "--out", "first"}), scratch.path()).status, 0);
  const Result r = run(kSimulate, with(common, {"--steps", "10", "--state", "first/state", "--out", "second"}),
                       scratch.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto whole = read_table(scratch / "whole" / "observables");
  const auto second = read_table(scratch / "second" / "observables");
  ASSERT_EQ(whole.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  // Rebuilding the lower half plane from the upper one may move the last bit.
  for (int c = 1; c <= 3; ++c) EXPECT_NEAR(second[0][c], whole[1][c], 1e-12 * std::fabs(whole[1][c])) << c;
}

TEST(Help, ListsEveryOptionWithItsDefault) {
  const ScratchDir scratch;
  const Result r = run(kSimulate, {"--help"}, scratch.path());
  EXPECT_EQ(r.status, 0);
  for (const char* flag : {"--mode", "--duration", "--steps", "--transient", "--transient-steps", "--forcing",
                           "--seed", "--state", "--random-state", "--out", "--no-tangent", "--block", "--sample",
                           "--checkpoint-every", "--quiet", "--profile", "--options", "--resume", "--help"})
    EXPECT_NE(r.out.find(std::string("  ") + flag + " "), std::string::npos) << flag;
  EXPECT_NE(r.out.find("(default 2,-1,"), std::string::npos);
  const size_t statuses = r.out.find("Exit status:");
  ASSERT_NE(statuses, std::string::npos) << r.out;
  for (const char* line : {"  0 ", "  1 ", "  2 ", "  3 ", "  4 ", "  130 "})
    EXPECT_NE(r.out.find(line, statuses), std::string::npos) << line;
}

}  // namespace
