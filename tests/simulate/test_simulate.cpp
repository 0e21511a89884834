// End-to-end tests of the simulate driver on runs of a few hundred steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <iomanip>
#include <thread>

#include "simulate_runner.h"
#include "solver/solver.h"

namespace {

using namespace simulate_test;

const std::string kSimulate = SIMULATE_EXE;
const std::string kPairing = PAIRING_EXE;
const std::string kHistogram = HISTOGRAM_EXE;
constexpr double kStep = 1.0 / ns48::HINV;

const std::vector<std::string> kRunFiles = {"options", "state", "spectrum", "series", "observables",
                                            "nsdati-16-15-13_11.1"};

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

// The reversible modes hold their invariant at every sample.
struct InvariantCase {
  const char* mode;
  int column;  // of observables: 1 energy, 2 enstrophy
  double value;
};

void PrintTo(const InvariantCase& c, std::ostream* os) { *os << "mode " << c.mode; }

class ReversibleInvariant : public ::testing::TestWithParam<InvariantCase> {};

TEST_P(ReversibleInvariant, HoldsAtEverySample) {
  const ScratchDir scratch;
  const InvariantCase c = GetParam();
  const Result r = run(kSimulate, {"--quiet", "--no-tangent", "--mode", c.mode, "--steps", "200", "--sample",
                                   "10", "--seed", "7", "--out", "run"},
                       scratch.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = read_table(scratch / "run" / "observables");
  ASSERT_EQ(rows.size(), 20u);
  for (const auto& row : rows) EXPECT_NEAR(row[c.column], c.value, 1e-12 * c.value) << std::setprecision(17) << row[0];
}

INSTANTIATE_TEST_SUITE_P(Modes, ReversibleInvariant,
                         ::testing::Values(InvariantCase{"1", 2, ns48::EN}, InvariantCase{"3", 1, ns48::Ee}));

// A run of 200 steps extended to 400 equals a run of 400: the checkpoint
// carries the open series block, the sums and the tangent vectors. The
// block and the sample do not divide 200, and there is a transient.
TEST(Resume, ExtendedRunEqualsUninterruptedRun) {
  const ScratchDir scratch;
  const std::vector<std::string> common = {"--quiet", "--transient-steps", "50", "--block", "30", "--sample",
                                           "7", "--checkpoint-every", "0.01"};
  ASSERT_EQ(run(kSimulate, with(common, {"--steps", "400", "--out", "whole"}), scratch.path()).status, 0);
  ASSERT_EQ(run(kSimulate, with(common, {"--steps", "200", "--out", "parts"}), scratch.path()).status, 0);
  const Result r = run(kSimulate, {"--quiet", "--resume", "parts", "--steps", "400"}, scratch.path());
  ASSERT_EQ(r.status, 0) << r.err;
  expect_same_files(scratch / "whole", scratch / "parts", kRunFiles);
}

TEST(Resume, CannotShortenARun) {
  const ScratchDir scratch;
  ASSERT_EQ(run(kSimulate, {"--quiet", "--no-tangent", "--steps", "100", "--out", "run"}, scratch.path()).status, 0);
  const std::string before = read_file(scratch / "run" / "state");
  const Result r = run(kSimulate, {"--resume", "run", "--steps", "50"}, scratch.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("already counted 100 steps"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(scratch / "run" / "state"), before);
}

TEST(Resume, RefusesADamagedCheckpointWithoutTouchingTheRun) {
  const ScratchDir scratch;
  ASSERT_EQ(run(kSimulate, {"--quiet", "--steps", "100", "--out", "run"}, scratch.path()).status, 0);
  const std::string state = read_file(scratch / "run" / "state");
  const std::string observables = read_file(scratch / "run" / "observables");
  std::ofstream(scratch / "run" / "state", std::ios::binary) << state.substr(0, state.size() / 2);
  const Result r = run(kSimulate, {"--resume", "run", "--steps", "200"}, scratch.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("run/state"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(scratch / "run" / "observables"), observables);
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

TEST_P(BadOptions, ExitWithStatus2BeforeWritingAnything) {
  const ScratchDir scratch;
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
                           "--seed", "--state", "--out", "--no-tangent", "--block", "--sample",
                           "--checkpoint-every", "--quiet", "--resume", "--help"})
    EXPECT_NE(r.out.find(std::string("  ") + flag + " "), std::string::npos) << flag;
  EXPECT_NE(r.out.find("(default 2,-1,"), std::string::npos);
}

}  // namespace
