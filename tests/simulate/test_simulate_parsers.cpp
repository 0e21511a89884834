// The driver's parsers called directly: the command line, the options file
// and the checkpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

#include "options.h"
#include "run_state.h"
#include "support/scratch.h"
#include "text.h"

namespace {

using namespace simulate;
using ns48::testing::Scratch;

// Compares the bytes of the two doubles, because == would take -0.0 for 0.0 and would find a NaN
// unequal to itself. The failure message prints hex floats, so that a difference in the last bit
// shows.
void expect_same_bits(double a, double b, const std::string& what) {
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << what << ": " << std::hexfloat << a << " vs " << b;
}

// ---------------------------------------------------------------- command line

struct GoodLine {
  // Becomes the last part of the test's name through the lambda of the instantiation, so it must
  // be unique within its table and hold only letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  // Returns void because the ASSERT_ macros need that. A failed ASSERT_ leaves only the check and
  // not the test that called it, so the test must do nothing after the call that relies on it.
  std::function<void(const Options&)> check;
};

// GoogleTest finds this overload through the type of the parameter and prints the name with it.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const GoodLine& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<GoodLine> {};

// A refusal needs no handling here: the exception leaves the test body and GoogleTest reports it
// as a failure.
TEST_P(CommandLine, SetsWhatItSays) { GetParam().check(parse_command_line(GetParam().args)); }

// Times turn into steps at 8192 steps per time unit: 0x1.4p+3 is 10, so 81920 steps. A duration is
// rounded to the nearest step: 0.00007 * 8192 = 0.57 gives 1 step, while its partner in kBadLines,
// 0.00006 * 8192 = 0.49, gives 0 and is refused. A transient may be zero, so 1e-400 is accepted
// for it but not for a duration.
const GoodLine kGoodLines[] = {
    {"Defaults", {},
     [](const Options& o) {
       EXPECT_EQ(o.mode, 1);
       // At 8192 steps per time unit this is a counted time of 100, and the 81920 steps between
       // convergence rows below are a time of 10.
       EXPECT_EQ(o.steps, 819200);
       EXPECT_EQ(o.spectra, Spectra::kBoth);
       EXPECT_EQ(o.convergence_every, 81920);
       EXPECT_EQ(o.initial, InitialState::kAttractor);
       // Stops the check when the list is empty, before forcing[0] would read past its end.
       ASSERT_EQ(o.forcing.size(), 1u);
       EXPECT_EQ(o.forcing[0].re, 0.72);
     }},
    {"DurationInSteps", {"--duration", "1.5", "--transient", "0.25"},
     [](const Options& o) {
       // 1.5 * 8192 = 12288, and for the transient 0.25 * 8192 = 2048.
       EXPECT_EQ(o.steps, 12288);
       EXPECT_EQ(o.transient_steps, 2048);
       // The counted time is marked as given whether it came as --duration or as --steps.
       EXPECT_TRUE(o.steps_given);
     }},
    {"DurationRoundsToNearestStep", {"--duration", "0.00007"}, [](const Options& o) { EXPECT_EQ(o.steps, 1); }},
    {"HexFloatDuration", {"--duration", "0x1.4p+3"}, [](const Options& o) { EXPECT_EQ(o.steps, 81920); }},
    {"UnderflowingTransientIsZero", {"--transient", "1e-400"},
     [](const Options& o) { EXPECT_EQ(o.transient_steps, 0); }},
    {"FirstForcingReplacesTheDefault", {"--forcing", "1,0,0.5", "--forcing", "0,2,-1,0.25"},
     [](const Options& o) {
       // Two and not three: the first --forcing drops the default mode with its 0.72, and the
       // second one adds to the first.
       ASSERT_EQ(o.forcing.size(), 2u);
       EXPECT_EQ(o.forcing[0].k1, 1);
       // The form K1,K2,RE leaves out the imaginary part, which is then zero.
       EXPECT_EQ(o.forcing[0].im, 0.0);
       EXPECT_EQ(o.forcing[1].k2, 2);
       EXPECT_EQ(o.forcing[1].im, 0.25);
     }},
    {"StateFile", {"--state", "a b.state"},
     [](const Options& o) {
       EXPECT_EQ(o.initial, InitialState::kFile);
       // The blank stays in the name, because each argument reaches the parser whole and is not
       // split again.
       EXPECT_EQ(o.state_file, "a b.state");
     }},
    {"RandomState", {"--random-state", "--seed", "4294967295"},
     [](const Options& o) {
       EXPECT_EQ(o.initial, InitialState::kRandom);
       // 2^32 - 1, the largest 32-bit unsigned value. A parser that went through a signed 32-bit
       // integer would lose it.
       EXPECT_EQ(o.seed, 4294967295u);
     }},
    {"LargestTotal", {"--steps", "9223372036854775806", "--transient-steps", "1"},
     [](const Options& o) { EXPECT_EQ(o.steps + o.transient_steps, 9223372036854775807LL); }},
    {"EnergyTarget", {"--mode", "3", "--energy", "0x1p+6"},
     [](const Options& o) {
       // 0x1p+6 is 2^6 = 64. Setting the energy leaves the enstrophy target at its default, which
       // the next line checks.
       EXPECT_EQ(o.energy_target, 64.0);
       EXPECT_EQ(o.enstrophy_target, ns48::EN);
     }},
    {"EnstrophyTarget", {"--enstrophy", "150.5"}, [](const Options& o) { EXPECT_EQ(o.enstrophy_target, 150.5); }},
    {"SnapshotInterval", {"--snapshot-every", "0.5"}, [](const Options& o) { EXPECT_EQ(o.snapshot_every, 4096); }},
    {"SnapshotEveryStep", {"--snapshot-every", "0x1p-13"}, [](const Options& o) { EXPECT_EQ(o.snapshot_every, 1); }},
    {"SpectraLyapunov", {"--spectra", "lyapunov"}, [](const Options& o) { EXPECT_EQ(o.spectra, Spectra::kLyapunov); }},
    {"NoTangentIsNone", {"--no-tangent"}, [](const Options& o) { EXPECT_EQ(o.spectra, Spectra::kNone); }},
    {"ConvergenceInterval", {"--convergence-every", "0.25"},
     [](const Options& o) { EXPECT_EQ(o.convergence_every, 2048); }},
    {"ResumeWithItsFlags", {"--resume", "r", "--steps", "5", "--quiet", "--profile"},
     [](const Options& o) {
       // These flags may stand next to --resume. Flags that define the run, such as --mode,
       // --transient or --spectra, are refused with it, as kBadLines shows.
       EXPECT_EQ(o.resume_dir, "r");
       EXPECT_TRUE(o.quiet && o.profile && o.steps_given);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::ValuesIn(kGoodLines),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadLine {
  const char* name;
  std::vector<std::string> args;
  // Only a part of the expected message: the test searches for it, so the parser may put more text
  // around it.
  const char* message;
};

void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }

class BadCommandLine : public ::testing::TestWithParam<BadLine> {};

// Only a UsageError counts as a refusal. ADD_FAILURE catches the case where the parser returns
// normally, and an exception of another type escapes the handler and fails the test as well.
TEST_P(BadCommandLine, IsRefusedWithAMessage) {
  try {
    parse_command_line(GetParam().args);
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Flags that set the same thing are refused in either order, and the message names the one given
// first before the other. The sum of counted and transient steps must fit in 64 bits:
// 9223372036854775806 + 1 is accepted in kGoodLines, one more is refused here, whichever of the
// two is the large one. Positions in messages count from 0: the line break after the seven
// characters of "x.state" is at byte 7. The modes (1,1) and (-1,-1) count as one pair, so forcing
// both is a repetition.
const BadLine kBadLines[] = {
    {"RepeatedFlag", {"--mode", "1", "--mode", "0"}, "--mode is given twice"},
    {"RepeatedSwitch", {"--no-tangent", "--no-tangent"}, "--no-tangent is given twice"},
    {"TwoCountedTimes", {"--steps", "5", "--duration", "1"}, "--steps and --duration both set the counted time"},
    {"TwoTransients", {"--transient", "1", "--transient-steps", "5"}, "both set the transient"},
    {"TwoInitialStates", {"--state", "x", "--random-state"}, "both set the initial state"},
    {"LeadingSpace", {"--steps", " 5"}, "' 5' has spaces around the number"},
    {"TrailingSpace", {"--duration", "1 "}, "'1 ' has spaces around the number"},
    {"TrailingComma", {"--forcing", "2,-1,0.5,"}, "expected K1,K2,RE or K1,K2,RE,IM"},
    {"EmptyForcingPart", {"--forcing", "2,,0.5"}, "expected K1,K2,RE or K1,K2,RE,IM"},
    {"DurationUnderflows", {"--duration", "1e-400"}, "1e-400 is less than one step"},
    {"DurationBelowHalfAStep", {"--duration", "0.00006"}, "less than one step"},
    {"HugeAmplitude", {"--forcing", "2,-1,1e400"}, "'1e400' is too large for a double"},
    {"NanAmplitude", {"--forcing", "2,-1,nan"}, "not a finite number"},
    {"StepsTooLargeForAnInteger", {"--steps", "9223372036854775808"}, "does not fit in a 64-bit integer"},
    {"TotalOverflowsByTransient", {"--steps", "64", "--transient-steps", "9223372036854775807"},
     "add up to more steps than a 64-bit count holds"},
    {"TotalOverflowsBySteps", {"--steps", "9223372036854775807", "--transient-steps", "1"},
     "add up to more steps than a 64-bit count holds"},
    {"NewlineInState", {"--state", "x.state\n--mode 0"}, "control character 0x0a at byte 7"},
    {"TabInOut", {"--out", "a\tb"}, "--out: the directory name contains the control character 0x09"},
    {"EscapeInResume", {"--resume", "\x1b[2J"}, "--resume: the directory name contains the control character 0x1b"},
    {"OptionsWithResume", {"--resume", "r", "--options", "x"}, "--options cannot be given with --resume"},
    {"TransientWithResume", {"--resume", "r", "--transient", "1"}, "--transient cannot be given with --resume"},
    {"MissingOptionsFile", {"--options", "no-such-options"}, "no-such-options: cannot open: No such file"},
    {"EnstrophyOutsideMode1", {"--mode", "0", "--enstrophy", "150"},
     "--enstrophy sets the enstrophy that mode 1 holds fixed; it does not apply to mode 0"},
    {"EnergyInMode1", {"--energy", "80"}, "--energy sets the energy that mode 3 holds fixed; it does not apply to mode 1"},
    {"ZeroTarget", {"--enstrophy", "0"}, "--enstrophy: the target must be positive, got 0"},
    {"NegativeTarget", {"--mode", "3", "--energy", "-80"}, "--energy: the target must be positive, got -80"},
    {"InfiniteTarget", {"--enstrophy", "inf"}, "not a finite number"},
    {"TargetNotANumber", {"--enstrophy", "big"}, "'big' is not a number"},
    {"ZeroSnapshotInterval", {"--snapshot-every", "0"}, "--snapshot-every: the time must be positive, got 0"},
    {"NegativeSnapshotInterval", {"--snapshot-every", "-1"}, "the time must be positive"},
    {"SnapshotIntervalNotANumber", {"--snapshot-every", "often"}, "'often' is not a number"},
    {"SnapshotIntervalNotWholeSteps", {"--snapshot-every", "0.3"},
     "0.3 time units is 2457.6 steps, not a whole number of steps"},
    {"SnapshotIntervalBelowAStep", {"--snapshot-every", "1e-9"}, "not a whole number of steps"},
    {"SpectraNamedInCapitals", {"--spectra", "Both"}, "--spectra: expected local, lyapunov, both or none, got 'Both'"},
    {"EmptySpectra", {"--spectra", ""}, "expected local, lyapunov, both or none, got ''"},
    {"SpectraTwice", {"--spectra", "local", "--spectra", "both"}, "--spectra is given twice"},
    {"SpectraAndNoTangent", {"--spectra", "both", "--no-tangent"}, "--spectra and --no-tangent both set the spectra"},
    {"NegativeConvergenceInterval", {"--convergence-every", "-1"}, "--convergence-every: the time must be positive"},
    {"ConvergenceIntervalNotANumber", {"--convergence-every", "ten"}, "'ten' is not a number"},
    {"MissingValue", {"--out"}, "--out: missing value DIR"},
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
    {"RepeatedSeed", {"--seed", "7", "--seed", "8"}, "--seed is given twice"},
    {"ResumeWithOtherOptions", {"--resume", "nowhere", "--mode", "0"}, "--mode cannot be given with --resume"},
    {"UnknownSpectra", {"--spectra", "true"}, "--spectra: expected local, lyapunov, both or none, got 'true'"},
    {"SpectraWithoutValue", {"--out", "out", "--spectra"}, "--spectra: missing value S"},
    {"NoTangentAndSpectra", {"--no-tangent", "--spectra", "local"}, "--no-tangent and --spectra both set the spectra"},
    {"SpectraWithResume", {"--resume", "nowhere", "--spectra", "none"}, "--spectra cannot be given with --resume"},
    {"ZeroConvergenceInterval", {"--convergence-every", "0"}, "--convergence-every: the time must be positive"},
    {"ConvergenceIntervalNotWholeSteps", {"--convergence-every", "0.3"}, "not a whole number of steps"},
    {"ZeroProgressInterval", {"--progress", "0"}, "--progress: the interval must be positive seconds"},
    {"ProgressIntervalNotANumber", {"--progress", "5m"}, "--progress: '5m' is not a number"},
};

// Both tables may use the prefix Cases, because the full test name also holds the name of the
// suite.
INSTANTIATE_TEST_SUITE_P(Cases, BadCommandLine, ::testing::ValuesIn(kBadLines),
                         [](const auto& info) { return std::string(info.param.name); });

// Messages hold paths of any length.
TEST(Messages, AreNotTruncated) {
  // Long enough to overrun a fixed buffer of a few hundred characters. The expected text is joined
  // from strings, so it does not depend on format itself.
  const std::string path(1000, 'x');
  EXPECT_EQ(format("cannot open %s: %s", path.c_str(), "reason"), "cannot open " + path + ": reason");
}

// ---------------------------------------------------------------- options file

Options read_text_as_options(const Scratch& dir, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below. Binary mode keeps the bytes as given on platforms that translate
  // line ends.
  std::ofstream(dir / "options", std::ios::binary) << text;
  Options base;
  // An options file may not name an output directory, so whatever the base holds must come through
  // the reader unchanged. The round trip test checks for this value.
  base.out_dir = "kept";
  return read_options_file((dir / "options").string(), base);
}

// Writing and reading back gives the same options, every double bit for bit.
TEST(OptionsFile, RoundTripsEveryValueExactly) {
  const Scratch dir;
  Options o;
  // The energy target applies only to the mode that holds the energy fixed. In another mode it
  // could not make the round trip below.
  o.mode = ns48::kConstantEnergy;
  o.steps = 12345;
  o.transient_steps = 678;
  // Doubles that a careless writer or reader would change: a negative zero, 0.1 and 1/3, which
  // have no exact binary form, the smallest subnormal 5e-324, the largest finite magnitude with a
  // minus sign, and 1e-300.
  o.forcing = {{2, -1, 0.1, -0.0}, {1, 3, 1.0 / 3.0, 5e-324}, {0, 1, -1.7976931348623157e308, 1e-300}};
  o.seed = 4294967295u;
  o.initial = InitialState::kFile;
  // The double blank, the '#' and the blank at the end are part of the name. A reader that split
  // at blanks, cut comments in the middle of a line or trimmed its values would damage it.
  o.state_file = "/a path/with  spaces /and # hash ";
  o.spectra = Spectra::kLyapunov;
  o.convergence_every = 5;
  o.block = 7;
  o.sample = 3;
  // 12289 steps are 1.5 time units and one step, so a writer that rounded the time would lose the
  // last step.
  o.checkpoint_every = 12289;  // not a round number of time units
  o.energy_target = 1.0 / 7.0;
  o.snapshot_every = 3;
  const std::string text = options_file_text(o);
  const Options back = read_text_as_options(dir, text);
  // Equal texts cover the written options that have no check of their own here, such as the seed
  // and the steps. They cannot show an option that the writer leaves out, since it would be absent
  // from both; the checks of single fields below do that.
  EXPECT_EQ(options_file_text(back), text);
  EXPECT_EQ(back.checkpoint_every, o.checkpoint_every);
  EXPECT_EQ(back.snapshot_every, o.snapshot_every);
  EXPECT_EQ(back.spectra, o.spectra);
  EXPECT_EQ(back.convergence_every, o.convergence_every);
  expect_same_bits(back.energy_target, o.energy_target, "energy target");
  EXPECT_EQ(back.state_file, o.state_file);
  EXPECT_EQ(back.out_dir, "kept");
  ASSERT_EQ(back.forcing.size(), o.forcing.size());
  for (size_t i = 0; i < o.forcing.size(); ++i) {
    expect_same_bits(back.forcing[i].re, o.forcing[i].re, "re " + std::to_string(i));
    expect_same_bits(back.forcing[i].im, o.forcing[i].im, "im " + std::to_string(i));
  }
  // Pins the written form as well: 0.1 appears in its short decimal form instead of seventeen
  // digits, and the zero keeps its minus sign.
  EXPECT_NE(text.find("--forcing 2,-1,0.1,-0\n"), std::string::npos) << text;
}

// The options files of the simulate that wrote hex floats and started from a
// random state when none was named.
TEST(OptionsFile, ReadsTheHexFloatFilesOfEarlierRuns) {
  const Scratch dir;
  const Options o = read_text_as_options(dir,
                                         "# simulate options of this run, one per line; doubles as hex floats.\n"
                                         "# Repeat the run with: simulate $(grep -v '^#' options) --out NEWDIR\n"
                                         "--mode 1\n--steps 400\n--transient-steps 50\n"
                                         "--forcing 2,-1,0x1.70a3d70a3d70ap-1,0x0p+0\n--seed 1\n"
                                         "--block 30\n--sample 7\n--checkpoint-every 0x1.47ae147ae147bp-7\n");
  // None of the lines above names an initial state or the spectra. For such a file both take the
  // behaviour of the earlier program and not the defaults of today's command line, which are the
  // attractor and both spectra.
  EXPECT_EQ(o.initial, InitialState::kRandom);
  EXPECT_EQ(o.spectra, Spectra::kLocal);
  // 0x1.70a3d70a3d70ap-1 is the double nearest to 0.72, so plain equality holds.
  EXPECT_EQ(o.forcing[0].re, 0.72);
  // The hex float is the double nearest to 0.01, and 0.01 * 8192 = 81.92 rounds to 82. A
  // checkpoint interval in a file may be rounded like this, while --snapshot-every refuses a time
  // that is not a whole number of steps.
  EXPECT_EQ(o.checkpoint_every, 82);
  EXPECT_EQ(o.steps, 400);
}

TEST(OptionsFile, ANewFileWithoutAStateStartsOnTheAttractor) {
  const Scratch dir;
  // In an earlier file the lack of a state means a random start, so the text written now must
  // carry enough for the reader to tell the two kinds apart.
  EXPECT_EQ(read_text_as_options(dir, options_file_text(Options{})).initial, InitialState::kAttractor);
}

// The simulate before --spectra computed the local spectrum unless it was
// given --no-tangent; its options files name no spectra.
TEST(OptionsFile, AFileThatNamesNoSpectraRanTheLocalOne) {
  const Scratch dir;
  // Has neither --spectra nor --no-tangent, so the first check sees the pure default for a file
  // and the second adds the switch alone.
  const std::string earlier = "--mode 0\n--steps 400\n--transient-steps 0\n--forcing 2,-1,0.72,0\n--seed 1\n";
  EXPECT_EQ(read_text_as_options(dir, earlier).spectra, Spectra::kLocal);
  EXPECT_EQ(read_text_as_options(dir, earlier + "--no-tangent\n").spectra, Spectra::kNone);
  // The same omission on the command line means both spectra. The default for a file must
  // therefore not be taken from the parser's own default.
  EXPECT_EQ(parse_command_line({}).spectra, Spectra::kBoth);
}

struct BadFile {
  const char* name;
  // Must be a single line that ends in a line break, because the test expects the error on the
  // line right after the valid text.
  const char* appended;  // to a valid options file
  const char* message;
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class BadOptionsFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadOptionsFile, IsRefusedNamingTheLine) {
  const Scratch dir;
  const std::string text = options_file_text(Options{});
  const int line = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  try {
    read_text_as_options(dir, text + GetParam().appended);
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("options line " + std::to_string(line) + ": "), std::string::npos) << what;
    EXPECT_NE(what.find(GetParam().message), std::string::npos) << what;
  }
}

// The cases that set something a second time rely on the default options file already naming
// --mode, --steps, --transient-steps, --spectra and --enstrophy; if the writer stopped writing one
// of them, its case would be accepted. The last case shows that a line starting with "#
// format_version" is read, although other lines with '#' pass as comments.
const BadFile kBadFiles[] = {
    {"RepeatedMode", "--mode 0\n", "--mode is given twice"},
    {"SecondCountedTime", "--duration 5\n", "--steps and --duration both set the counted time"},
    {"SecondTransient", "--transient 1\n", "--transient-steps and --transient both set the transient"},
    {"OutputDirectory", "--out elsewhere\n", "'--out' does not belong in an options file"},
    {"Quiet", "--quiet\n", "'--quiet' does not belong in an options file"},
    {"NestedOptions", "--options x\n", "'--options' does not belong in an options file"},
    {"SwitchWithValue", "--no-tangent yes\n", "--no-tangent takes no value"},
    {"SecondSpectra", "--no-tangent\n", "--spectra and --no-tangent both set the spectra"},
    {"FlagWithoutValue", "--block\n", "--block: missing value N"},
    {"UnknownFlag", "--frobnicate 1\n", "unknown option '--frobnicate'"},
    {"SecondTarget", "--enstrophy 150\n", "--enstrophy is given twice"},
    {"LaterFormat", "# format_version 3\n", "options file format version 3; this simulate reads versions 1 to 2"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadOptionsFile, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// A target of another mode than the file's is refused, naming the file.
TEST(OptionsFile, RefusesATargetOfAnotherMode) {
  const Scratch dir;
  try {
    // Each line is valid by itself and only the two together are wrong, so the message names the
    // file without a line number.
    read_text_as_options(dir, "--mode 0\n--energy 80\n");
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("options: --energy sets the energy that mode 3 holds fixed"), std::string::npos)
        << e.what();
  }
}

// Repeating a reversible run in another mode leaves its target behind.
TEST(OptionsFile, AnotherModeOnTheCommandLineDropsTheFilesTarget) {
  const Scratch dir;
  Options recorded;
  // Differs from the default EN, so the check below can tell a dropped target from one that was
  // kept.
  recorded.enstrophy_target = 150.0;
  std::ofstream(dir / "recorded") << options_file_text(recorded);
  // The same pair given wholly on the command line, --mode 0 with --enstrophy, is an error in
  // kBadLines. Only a target that comes from the file gives way to the new mode.
  const Options o = parse_command_line({"--options", (dir / "recorded").string(), "--mode", "0"});
  EXPECT_EQ(o.mode, 0);
  EXPECT_EQ(o.enstrophy_target, ns48::EN);
  // A target left in the text would make the new run's own options file unreadable, since the
  // reader refuses a target that does not belong to the mode.
  EXPECT_EQ(options_file_text(o).find("--enstrophy"), std::string::npos) << options_file_text(o);
}

// --options FILE: the file's options, with the command line's flags on top.
TEST(OptionsFile, CommandLineOverridesTheFileItNames) {
  const Scratch dir;
  Options recorded;
  recorded.mode = ns48::kViscous;
  recorded.seed = 7;
  // Two modes here and one on the command line: the result must hold just the one, so --forcing
  // replaces the file's list and does not extend it.
  recorded.forcing = {{1, 1, 0.5, 0.0}, {2, 0, 0.25, 0.0}};
  recorded.initial = InitialState::kRandom;
  std::ofstream(dir / "recorded") << options_file_text(recorded);
  const Options o = parse_command_line(
      {"--options", (dir / "recorded").string(), "--seed", "8", "--forcing", "3,0,1", "--out", "new"});
  EXPECT_EQ(o.mode, 0);
  EXPECT_EQ(o.seed, 8u);
  EXPECT_EQ(o.initial, InitialState::kRandom);
  ASSERT_EQ(o.forcing.size(), 1u);
  EXPECT_EQ(o.forcing[0].k1, 3);
  EXPECT_EQ(o.out_dir, "new");
  // The recorded file does name --steps, but this flag tells only whether the command line itself
  // gave the counted time.
  EXPECT_FALSE(o.steps_given);
}

// ---------------------------------------------------------------- checkpoint

// A run state of step 100 (block 30 leaves 10 steps in the open block, the
// QR intervals of 8 steps 4 in the open interval), with values that only
// round-trip when written exactly: statistics of 100 samples and of 12 QR
// intervals, among them a sample whose square overflows (inf in the saved
// sums), and a scope with a line break.
void fill(RunState& s, const Options& o) {
  // The numbers set below fit only options with a block of 30 steps and no transient; with others
  // the reader would find the open block or the sample counts inconsistent with the step.
  initial_state(s.u, o);
  s.step = 100;
  std::array<double, kDim> log_growth;
  for (int i = 0; i < 100; ++i) {
    StepObservables x;
    // Dividing by 3 fills the whole mantissa, so a value written with too few digits would come
    // back different.
    for (int k = 0; k < kScalars; ++k) x.scalar[k] = std::ldexp(1.0 + i % 7, -k) / 3.0;
    // The square of 1e300 is beyond the largest double, about 1.8e308, and becomes inf. The other
    // samples are the smallest subnormal, which a text format that flushes tiny values would turn
    // into zero.
    x.scalar[kAlfak] = i == 50 ? 1e300 : 5e-324;
    for (int k = 0; k < kShells; ++k) x.shells[k] = std::sin(i + k);
    for (int j = 0; j < kDim; ++j) log_growth[j] = std::ldexp(1.0 + j, -j) / (7.0 + i);
    s.stats.add_step(x, 1.0 / (3.0 + i), log_growth);
    // True for i = 7, 15, ..., 95, which makes 12 intervals of 8 steps. The steps 96 to 99 remain
    // in the open interval.
    if (i % 8 == 7) s.stats.add_interval(log_growth, 1.0 / (5.0 + i));
  }
  // 100 steps are three full blocks of 30 and 10 more. The reader recomputes this remainder and
  // refuses any other count.
  s.block_steps = 10;
  s.block_sigma = -2.5;
  s.interval_sigma = 1.0 / 3.0;
  // Sines here and cosines for the Lyapunov vectors below, so that a reader that exchanged the two
  // sets would be noticed.
  for (size_t i = 0; i < s.w.size(); ++i) s.w[i] = std::sin(static_cast<double>(i));
  for (size_t i = 0; i < s.lyapunov.size(); ++i) s.lyapunov[i] = std::cos(static_cast<double>(i));
  // Five different lengths, the last two for the convergence tables, so that a swap of two fields
  // shows in the comparison.
  s.lengths = {1234, 5678, 910, {111, 222}};
  // Line break, quotes and backslash are the characters that a quoted text on a single line has to
  // escape.
  s.scope.start.fftw_forward_plan = "(plan\n  \"codelet\" \\ x)";
  s.scope.differed = {"libc", "simd"};
}

// The saved text of every estimator, by name.
std::map<std::string, std::string> saved_statistics(const RunState& s) {
  // Comparing the saved texts compares whatever an estimator stores, without access to its
  // internals, and a map makes a missing or an extra name a difference too.
  std::map<std::string, std::string> texts;
  s.stats.for_each_series([&](const std::string& name, const ns48::SeriesStatistics& x) { texts[name] = x.save(); });
  return texts;
}

// Holds one filled run state and its checkpoint text. The tests change the text, or the state
// before writing it again, and look at the message with which the reader answers. text_ is made
// once in SetUp, so a test that edits saved_ must call checkpoint_text itself.
class Checkpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before fill and checkpoint_text: the filled state has 10 steps in its open
    // block, which matches step 100 only for blocks of 30.
    o_.block = 30;
    fill(saved_, o_);
    text_ = checkpoint_text(saved_, o_);
  }
  std::string write(const std::string& text) const {
    // Each call overwrites the same file. Its name is the "state" that the messages start with.
    const std::string path = (dir_ / "state").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // The message with which the reader refuses `text`, "" when it reads it.
  std::string refusal(const std::string& text) const {
    // A fresh state for each attempt, so a read that stops halfway leaves nothing behind for the
    // next one. Exceptions other than UsageError pass through and fail the test.
    RunState s(o_);
    try {
      read_checkpoint(write(text), s, o_);
    } catch (const UsageError& e) {
      return e.what();
    }
    return "";
  }
  // The text as the simulate before the checksum wrote it, format 4: an
  // edit of it reaches the checks that the checksum of format 5 precedes.
  std::string format_4() const {
    std::string text = text_;
    // Replaces the header line up to, but not including, its line break.
    text.replace(0, text.find('\n'), "ns48-checkpoint 4");
    // The search starts at a line break so that it meets the word only at the start of a line;
    // adding 1 moves to the line itself. The erase then takes the line together with its own line
    // break.
    const size_t at = text.find("\nchecksum ") + 1;
    return text.erase(at, text.find('\n', at) + 1 - at);
  }
  // The text of format 4 with its first line that starts with `key`
  // replaced by `line` (or removed, when `line` is empty).
  std::string with_line(const std::string& key, const std::string& line) const {
    const std::string text = format_4();
    // The header is the first line and has no line break before it, so the search for
    // "ns48-checkpoint" returns npos, and npos + 1 wraps to 0, the start of the text. A key that
    // is found nowhere also ends up at the header, so keys must be spelled as in the checkpoint.
    const size_t at = text.find("\n" + key) + 1;
    const size_t end = text.find('\n', at) + 1;
    return text.substr(0, at) + (line.empty() ? "" : line + "\n") + text.substr(end);
  }

  Scratch dir_;
  Options o_;
  // Constructed from o_, which therefore has to be declared before it: members are initialized in
  // the order of their declaration.
  RunState saved_{o_};
  std::string text_;
};

// The parameter is true for format 4 and false for the current format 5, as in the names given at
// the instantiation.
class CheckpointOfEitherFormat : public Checkpoint, public ::testing::WithParamInterface<bool> {};

// Format 4, without a checksum, is still read: runs stored by the simulate
// before it continue.
TEST_P(CheckpointOfEitherFormat, RestoresEveryValueBitForBit) {
  RunState s(o_);
  read_checkpoint(write(GetParam() ? format_4() : text_), s, o_);
  EXPECT_EQ(s.step, 100);
  EXPECT_EQ(s.block_steps, 10);
  expect_same_bits(s.block_sigma, saved_.block_sigma, "block sigma");
  EXPECT_EQ(s.lengths.series, 1234);
  EXPECT_EQ(s.lengths.observables, 5678);
  EXPECT_EQ(s.lengths.shells, 910);
  EXPECT_EQ(s.lengths.convergence, saved_.lengths.convergence);
  expect_same_bits(s.interval_sigma, saved_.interval_sigma, "interval sigma");
  // Step 100 is 4 steps into an interval of 8, and a QR can be due only where an interval ends.
  EXPECT_FALSE(s.qr_due);
  // The wave numbers of the window run from -3 to 3 in both directions; a mode such as (4,0) lies
  // outside it.
  for (int k1 = -3; k1 <= 3; ++k1)
    for (int k2 = -3; k2 <= 3; ++k2) {
      expect_same_bits(s.u.at(k1, k2).re, saved_.u.at(k1, k2).re, "u re");
      expect_same_bits(s.u.at(k1, k2).im, saved_.u.at(k1, k2).im, "u im");
    }
  for (size_t i = 0; i < s.w.size(); ++i) expect_same_bits(s.w[i], saved_.w[i], "w");
  for (size_t i = 0; i < s.lyapunov.size(); ++i) expect_same_bits(s.lyapunov[i], saved_.lyapunov[i], "lyapunov");
  const auto texts = saved_statistics(s);
  EXPECT_EQ(texts, saved_statistics(saved_));
  // Makes sure that the overflowing sample of fill did reach the saved sums. Without an inf in the
  // text, the equality above would not show that the reader accepts one there.
  EXPECT_NE(texts.at("alfak").find("inf"), std::string::npos) << texts.at("alfak");
  // 6 + 9 + 2 * 51 = 117 estimators. Two maps that both lacked a name would still be equal, so the
  // count is checked on its own.
  EXPECT_EQ(texts.size(), 6u + 9u + 2 * (48u + 3u));
  for (const ScopeField& f : kScopeFields) EXPECT_EQ(s.scope.start.*f.member, saved_.scope.start.*f.member) << f.name;
  EXPECT_EQ(s.scope.differed, saved_.scope.differed);
}

INSTANTIATE_TEST_SUITE_P(Formats, CheckpointOfEitherFormat, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Format4" : "Format5"; });

// Any change of the bytes of a checkpoint, also one that leaves it well
// formed, is refused by its checksum.
TEST_F(Checkpoint, RefusesAnyChangeUnderItsChecksum) {
  // Returns an empty text when `from` does not occur, which the loop below rejects. A change in
  // the checkpoint's layout thus cannot turn a case into a test of the unchanged text.
  const auto changed = [this](const std::string& from, const std::string& to) {
    std::string text = text_;
    const size_t at = text.find(from);
    return at == std::string::npos ? std::string() : text.replace(at, from.size(), to);
  };
  // The twelve characters are "u 1 1 " and the first six of the value. The first case swaps the
  // last of them for a 0, or for a 1 if it was a 0, so the text does change.
  const std::string u = text_.substr(text_.find("\nu 1 1 ") + 1, 12);
  const std::string cases[] = {
      changed(u, u.substr(0, 11) + (u[11] == '0' ? '1' : '0')),  // a digit of a mode
      changed("\nlengths 1234 5678 ", "\nlengths 1234 5671 "),   // a table length
      changed("\nstep 100\n", "\nstep 100 \n"),                // a blank
      changed("\nend\n", "\nend\n# a comment\n"),               // a line after the end
      changed("\nchecksum ", "\n# checksum "),                   // the checksum itself
  };
  for (const std::string& text : cases) {
    ASSERT_FALSE(text.empty());
    EXPECT_NE(refusal(text).find("state: its content does not match its checksum"), std::string::npos)
        << refusal(text);
  }
}

// Checkpoints of formats 1 and 2 hold plain sums, no statistics: a resume
// from them would lose the errors of the averages. Format 3 has no
// Lyapunov vectors and took sigma from jacob: a resume would not continue
// the run as its simulate would have.
TEST_F(Checkpoint, RefusesTheEarlierFormats) {
  const struct {
    const char* header;
    const char* why;
  } earlier[] = {{"ns48-checkpoint 1", "which kept no statistics"},
                 {"ns48-checkpoint 2", "which kept no statistics"},
                 {"ns48-checkpoint 3", "which wrote the local spectrum to 'spectrum', had no Lyapunov spectrum"}};
  for (const auto& c : earlier) {
    // Only the header differs from a readable format 4 text, so the refusal has to come from the
    // version number alone.
    const std::string what = refusal(with_line("ns48-checkpoint", c.header));
    EXPECT_NE(what.find(std::string("was written by an earlier simulate, ") + c.why), std::string::npos) << what;
    EXPECT_NE(what.find("start a new run from this state (--state)"), std::string::npos) << what;
  }
}

// The statistics of the Lyapunov spectrum hold one sample per QR interval:
// samples of another count are refused, naming both counts.
TEST_F(Checkpoint, RefusesLyapunovStatisticsOfAnotherCount) {
  // "\nstat energy " has 13 characters, so this is where the saved statistics begin, after the
  // name. They hold 100 samples, one per step.
  const size_t at = text_.find("\nstat energy ") + 13;
  const std::string per_step = text_.substr(at, text_.find('\n', at) - at);
  // The borrowed statistics are well formed, so only their count is wrong: 100 steps complete 100
  // / 8 = 12 intervals.
  const std::string what = refusal(with_line("stat lyapunov.7 ", "stat lyapunov.7 " + per_step));
  EXPECT_NE(what.find("the statistics of lyapunov.7 hold 100 samples, but step 100 after a transient of 0 steps "
                      "has counted 12 QR intervals"),
            std::string::npos)
      << what;
}

// What the reader would refuse is never written.
TEST_F(Checkpoint, IsNotWrittenWithANonFiniteValue) {
  saved_.u.at(1, 1).re = std::numeric_limits<double>::infinity();
  EXPECT_THROW(checkpoint_text(saved_, o_), NonFiniteError);
  // The broken value is made finite again before the next one is set, so each throw can come only
  // from the field under test.
  saved_.u.at(1, 1).re = 0.0;
  saved_.w[2303] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(checkpoint_text(saved_, o_), NonFiniteError);
  saved_.w[2303] = 0.0;
  saved_.lyapunov[7] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(checkpoint_text(saved_, o_), NonFiniteError);
}

// The friction coefficients divide by the energy and the enstrophy.
TEST_F(Checkpoint, RefusesAZeroState) {
  // Zero is finite, so checkpoint_text writes this state with a matching checksum, and it is the
  // reader that has to refuse it.
  saved_.u = ns48::Field();
  RunState s(o_);
  try {
    read_checkpoint(write(checkpoint_text(saved_, o_)), s, o_);
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("the state's energy is zero"), std::string::npos) << e.what();
  }
}

struct Damage {
  const char* name;
  // An empty key means that `line` is the whole text, not a replacement within the checkpoint.
  const char* key;   // the record replaced
  const char* line;  // its replacement, "" to remove it
  const char* message;
};

void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

class DamagedCheckpoint : public Checkpoint, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedCheckpoint, IsRefusedWithAMessage) {
  const Damage& d = GetParam();
  // with_line works on the format 4 text, so the damage reaches the check meant for it. In format
  // 5 the checksum would refuse each edit first, with the same message.
  const std::string text = d.key[0] == '\0' ? std::string(d.line) : with_line(d.key, d.line);
  ASSERT_NE(text, text_);
  const std::string what = refusal(text);
  // An empty message means the reader took the text, so the output says "accepted" instead of
  // showing nothing.
  EXPECT_NE(what.find(d.message), std::string::npos) << (what.empty() ? "accepted" : what);
}

// Most cases break one record and leave the others consistent. Step 130 also leaves 10 steps in a
// block of 30, so it passes that check and fails on the 100 samples. Options are compared line by
// line in order: without its --sample record, the checkpoint's next one, --checkpoint-every,
// stands against the file's --sample, and an added record shifts the comparison the same way.
// Replacing mode (0,1) by (0,2) gives (0,2) twice.
const Damage kDamages[] = {
    {"NotACheckpoint", "", "u 0 1 1 1\n", "not a checkpoint"},
    {"Empty", "", "", "incomplete checkpoint"},
    {"UnknownVersion", "ns48-checkpoint", "ns48-checkpoint 6",
     "checkpoint format 6 is unknown to this simulate, which reads format 5"},
    {"VersionZero", "ns48-checkpoint", "ns48-checkpoint 0", "checkpoint format 0 is unknown"},
    {"BlockBeyondTheBlockLength", "block", "block 99999 0x0p+0", "the open series block holds 99999 steps"},
    {"NegativeBlock", "block", "block -3 0x0p+0", "'block' must not be negative"},
    {"BlockOffByOne", "block", "block 11 0x0p+0", "step 100 with blocks of 30 steps leaves 10"},
    {"NonFiniteBlockSum", "block", "block 10 inf", "'inf' is not a finite number"},
    {"NegativeStep", "step", "step -1", "'step' must not be negative"},
    {"StepBeyondTheStatistics", "step", "step 130", "hold 100 samples, but step 130 after a transient of 0 steps has counted 130"},
    {"NegativeLength", "lengths", "lengths -1 5 6 0 0", "'lengths' must not be negative"},
    {"LengthsOfAnEarlierFormat", "lengths", "lengths 1 5 6", "'lengths' needs 5 values"},
    {"MissingEnd", "end", "", "incomplete checkpoint"},
    {"MissingVector", "w 47", "", "incomplete checkpoint"},
    {"MissingLyapunovVector", "lyapunov-vector 47", "", "incomplete checkpoint"},
    {"ShortLyapunovVector", "lyapunov-vector 47", "lyapunov-vector 47 0x1p+0", "'lyapunov-vector' needs 49 values"},
    {"MissingInterval", "qr-interval", "", "incomplete checkpoint"},
    {"QrDueWithinAnInterval", "qr-interval", "qr-interval 0x0p+0 1",
     "a QR of the Lyapunov vectors is due at step 100, which ends no QR interval of 8 steps"},
    {"QrDueNeitherYesNorNo", "qr-interval", "qr-interval 0x0p+0 2", "the QR is due (1) or not (0), got 2"},
    {"NonFiniteIntervalSum", "qr-interval", "qr-interval nan 0", "'nan' is not a finite number"},
    {"MissingStatistics", "stat local.sum+sigma", "", "incomplete checkpoint"},
    {"MissingLyapunovStatistics", "stat lyapunov.sigma", "", "incomplete checkpoint"},
    {"MissingScope", "scope libc", "", "incomplete checkpoint"},
    {"ScopeNotQuoted", "scope libc", "scope libc glibc 2.36", "scope libc: expected a quoted text"},
    {"UnknownScope", "scope libc", "scope kernel \"6.1\"", "expected 'scope NAME \"TEXT\"'"},
    {"DuplicateMode", "u 0 1", "u 0 2 1 1", "mode given twice"},
    {"UnknownStatistics", "stat energy", "stat energy2 series-statistics 1 0 0x0p+0 0x0p+0",
     "no average of this run is called 'energy2'"},
    {"DuplicateStatistics", "stat enstrophy", "stat energy series-statistics 1 0 0x0p+0 0x0p+0",
     "the statistics of energy are given twice"},
    {"MalformedStatistics", "stat energy", "stat energy series-statistics 1 2 0x0p+0",
     "series statistics: 2 samples need 10 numbers after the count, not 1"},
    {"ChangedOption", "option --mode", "option --mode 0",
     "options file has '--mode 1' where this checkpoint recorded '--mode 0'"},
    {"ChangedTarget", "option --enstrophy", "option --enstrophy 150",
     "options file has '--enstrophy 153.842935230725' where this checkpoint recorded '--enstrophy 150'"},
    {"MissingOption", "option --sample", "", "options file has '--sample 1024' where this checkpoint recorded '--checkpoint-every"},
    {"ExtraOption", "option --block", "option --block 30\noption --snapshot-every 1",
     "where this checkpoint recorded '--snapshot-every 1'"},
    {"OtherSpectra", "option --spectra", "option --spectra local",
     "options file has '--spectra both' where this checkpoint recorded '--spectra local'"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedCheckpoint, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
