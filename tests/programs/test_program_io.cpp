// What the programs share: --help, --version, a standard output that cannot be
// written, and the warning about tokens that are not finite numbers.
#include <chrono>
#include <cstdint>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ns48_version.h"
#include "support/scratch.h"

namespace ns48::testing {
namespace {

const std::string pairing = PAIRING_BIN;
const std::string histogram = HISTOGRAM_BIN;
const fs::path fixtures = FIXTURE_DIR;

// A program run in a scratch directory holding one input file.
struct ProgramRun {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  std::string input_name;
  std::string input;
};

void PrintTo(const ProgramRun& c, std::ostream* os) { *os << c.name; }

std::string spectrum48() { return read_file(fixtures / "exponents48"); }
std::string worked_series() { return read_file(fixtures / "worked" / "series"); }

// 48 records "j token" whose tokens are j.25 except where `tokens` says.
std::string spectrum_with(const std::vector<std::pair<int, std::string>>& tokens, int records = 48) {
  std::vector<std::string> t;
  for (int j = 0; j < records; ++j) t.push_back(std::to_string(j) + ".25");
  for (const auto& [j, token] : tokens) t[j] = token;
  std::string text;
  for (int j = 0; j < records; ++j) text += std::to_string(j) + " " + t[j] + "\n";
  return text;
}

// `size` bytes of a fixed pseudo-random sequence.
std::string random_bytes(std::size_t size) {
  std::string bytes;
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes.push_back(static_cast<char>(x >> 56));
  }
  return bytes;
}

class Help : public ::testing::TestWithParam<ProgramRun> {};

// The usage text goes to standard output with status 0, and nothing is
// read or written, even when a file of that name exists.
TEST_P(Help, PrintsUsageAndTouchesNothing) {
  const ProgramRun& c = GetParam();
  Scratch s;
  s.put(c.input_name, c.input);
  const RunResult r = s.run(c.program, c.args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: " + fs::path(c.program).filename().string() + " ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Exit status: 2 "), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(s.listing(), std::set<std::string>{c.input_name});
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Help,
    ::testing::Values(
        ProgramRun{"PairingShort", pairing, {"-h"}, "-h", spectrum48()},
        ProgramRun{"PairingLong", pairing, {"--help"}, "--help", spectrum48()},
        ProgramRun{"HistogramShort", histogram, {"-h"}, "series", worked_series()},
        ProgramRun{"HistogramLong", histogram, {"--help"}, "series", worked_series()},
        ProgramRun{"HistogramFullCommandLine", histogram, {"--help", "0", "2", "1", "4", "1", "series"},
            "series", worked_series()}),
    [](const auto& info) { return std::string(info.param.name); });

// Every program names the same version and commit, the one of this build,
// on one line of standard output with status 0, and touches nothing.
TEST(Version, EveryProgramNamesTheVersionAndTheCommitOfTheBuild) {
  const std::string expected = std::string(" ") + NS48_VERSION + " (commit " + NS48_COMMIT + ")\n";
  for (const std::string& program : {pairing, histogram, std::string(SIMULATE_BIN)}) {
    Scratch s;
    const RunResult r = s.run(program, {"--version"});
    EXPECT_EQ(r.status, 0) << program;
    EXPECT_EQ(r.out, fs::path(program).filename().string() + expected);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(s.listing().empty()) << program;
  }
}

class FullStdout : public ::testing::TestWithParam<ProgramRun> {};

// Whatever the run would have ended with, a standard output that could not
// be written is an error on standard error and status 1.
TEST_P(FullStdout, IsReportedWithStatus1) {
  const ProgramRun& c = GetParam();
  Scratch s;
  s.put(c.input_name, c.input);
  const RunResult r = run(c.program, c.args, {s.work(), "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fs::path(c.program).filename().string() +
                       ": cannot write standard output: No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, FullStdout,
    ::testing::Values(
        ProgramRun{"PairingComplete", pairing, {"spectrum"}, "spectrum", spectrum48()},
        ProgramRun{"PairingMissingInput", pairing, {"gone"}, "spectrum", spectrum48()},
        ProgramRun{"PairingUsage", pairing, {}, "spectrum", spectrum48()},
        ProgramRun{"PairingHelp", pairing, {"--help"}, "spectrum", spectrum48()},
        ProgramRun{"HistogramComplete", histogram, {"1", "0", "2", "1", "4", "1", "series"}, "series",
            worked_series()},
        ProgramRun{"HistogramShortInput", histogram, {"1", "0", "9", "1", "4", "1", "series"}, "series",
            worked_series()},
        ProgramRun{"HistogramNoHistogram", histogram, {"1", "0", "2", "0", "4", "1", "series"}, "series",
            worked_series()},
        ProgramRun{"HistogramHelp", histogram, {"-h"}, "series", worked_series()}),
    [](const auto& info) { return std::string(info.param.name); });

// The results themselves are complete: only the summary was lost.
TEST(FullStdout, OutputFilesAreStillWritten) {
  Scratch s;
  s.put("exponents48", spectrum48());
  EXPECT_EQ(run(pairing, {"exponents48"}, {s.work(), "/dev/full"}).status, 1);
  EXPECT_EQ(s.get("lexponents48"), read_file(fixtures / "lexponents48"));

  s.put("series", worked_series());
  EXPECT_EQ(run(histogram, {"1", "0", "2", "1", "4", "1", "series"}, {s.work(), "/dev/full"}).status, 1);
  EXPECT_EQ(s.get("AP1-0-2.1_4_1"), read_file(fixtures / "worked" / "AP1-0-2.1_4_1"));
  EXPECT_EQ(s.get("AF1-0-2.1_4_1"), read_file(fixtures / "worked" / "AF1-0-2.1_4_1"));
}

// Tokens that are not finite numbers: one line on standard error with
// their count and the first of them; none when every value is a number.
struct GarbageCase {
  ProgramRun run;
  std::string err;     // standard error
  bool exact = true;   // false: err is only a part of it
};

void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.run.name; }

class Garbage : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(Garbage, IsCountedOnStandardError) {
  const GarbageCase& c = GetParam();
  Scratch s;
  s.put(c.run.input_name, c.run.input);
  const RunResult r = s.run(c.run.program, c.run.args);
  EXPECT_NE(r.status, -1);
  if (c.exact)
    EXPECT_EQ(r.err, c.err);
  else
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

const std::string warning_tail = " not a finite number (no numeric prefix, or inf or nan);";

INSTANTIATE_TEST_SUITE_P(
    Inputs, Garbage,
    ::testing::Values(
        GarbageCase{{"PairingNumericPrefixesAreData", pairing, {"s"}, "s",
                     spectrum_with({{0, "12abc"}, {1, "1e"}, {2, "-0X1.8P1"}, {3, "+.5e1"}})},
                    ""},
        GarbageCase{{"PairingOneWord", pairing, {"s"}, "s", spectrum_with({{3, "abc"}})},
                    "pairing: s: 1 value is" + warning_tail + " the first is record 3, \"abc\"\n"},
        GarbageCase{{"PairingNonFinite", pairing, {"s"}, "s",
                     spectrum_with({{5, "abc"}, {2, "inf"}, {9, "1e999"}, {40, "-nan"}})},
                    "pairing: s: 4 values are" + warning_tail + " the first is record 2, \"inf\"\n"},
        // The repeated last token of a short input is not counted again.
        GarbageCase{{"PairingShortInput", pairing, {"s"}, "s", spectrum_with({{45, "x"}}, 46)},
                    "pairing: s holds 46 complete records of 48\n"
                    "pairing: s: 1 value is" + warning_tail + " the first is record 45, \"x\"\n"},
        GarbageCase{{"PairingRandomBytes", pairing, {"s"}, "s", random_bytes(100000)},
                    "values are" + warning_tail, false},
        // Records are numbered from q0, and a long or binary token is cut short.
        GarbageCase{{"HistogramFromQ0", histogram, {"1", "10", "14", "1", "4", "1", "s"}, "s",
                     "0 1\n1 \x01" + std::string(40, 'z') + "\n2 3\n3 nan\n"},
                    "histogram: s: 2 values are" + warning_tail + " the first is record 11, \"?" +
                        std::string(31, 'z') + "...\"\n"},
        GarbageCase{{"HistogramRandomBytes", histogram, {"1", "0", "9000", "2", "20", "1", "s"},
                     "s", random_bytes(100000)},
                    "values are" + warning_tail, false}),
    [](const auto& info) { return std::string(info.param.run.name); });

// An input that is no file of records, a device without end above all, is
// refused with status 1 and a line on standard error, leaving no output.
struct EndlessCase {
  ProgramRun run;
  std::string why;  // a part of the message
};

void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.run.name; }

class EndlessInput : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(EndlessInput, IsRefusedWithoutOutput) {
  const EndlessCase& c = GetParam();
  Scratch s;
  if (c.run.input_name == "zero")
    fs::create_symlink("/dev/zero", s / "zero");
  else
    s.put(c.run.input_name, c.run.input);
  Child child(c.run.program, c.run.args, s.work());
  const RunResult r = child.wait(std::chrono::seconds(60));  // a guard: the refusal takes milliseconds
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string program = fs::path(c.run.program).filename().string();
  EXPECT_NE(r.err.find(program + ": " + c.run.input_name + ": " + c.why), std::string::npos) << r.err;
  EXPECT_EQ(s.listing(), std::set<std::string>{c.run.input_name});
}

const std::string gap(std::size_t n) { return std::string(n, ' '); }

// 48 records, each after a run of white space well below the limit of one.
std::string spectrum_spread_out() {
  std::string text;
  for (int j = 0; j < 48; ++j) text += gap(100000) + std::to_string(j) + " 1.5\n";
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, EndlessInput,
    ::testing::Values(
        EndlessCase{{"PairingDevZero", pairing, {"zero"}, "zero", ""}, "a token longer than 1048576 bytes"},
        EndlessCase{{"HistogramDevZero", histogram, {"1", "0", "100", "1", "4", "1", "zero"}, "zero", ""},
                    "a token longer than 1048576 bytes"},
        EndlessCase{{"PairingLongToken", pairing, {"s"}, "s", "0 " + std::string((1 << 20) + 1, '7') + "\n"},
                    "a token longer than 1048576 bytes"},
        EndlessCase{{"HistogramWhiteSpace", histogram, {"1", "0", "2", "1", "4", "1", "s"}, "s",
                     "0 1" + gap((1 << 20) + 1) + "1 2\n"},
                    "more than 1048576 bytes of white space in a row"},
        EndlessCase{{"PairingBeyondItsSize", pairing, {"s"}, "s", spectrum_spread_out()},
                    "longer than the bytes this program reads"}),
    [](const auto& info) { return std::string(info.param.run.name); });

// An output file whose write fails (here into /dev/full).
struct FailedWriteCase {
  ProgramRun run;
  std::string output;  // the file that cannot be written
  std::string out;     // what standard output ends with
};

void PrintTo(const FailedWriteCase& c, std::ostream* os) { *os << c.run.name; }

class FailedWrite : public ::testing::TestWithParam<FailedWriteCase> {};

// A write that fails is reported with status 1, not passed off as a
// complete run.
TEST_P(FailedWrite, IsReportedWithStatus1) {
  const FailedWriteCase& c = GetParam();
  Scratch s;
  s.put(c.run.input_name, c.run.input);
  fs::create_symlink("/dev/full", s.work() / c.output);
  const RunResult r = s.run(c.run.program, c.run.args);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with(c.out)) << r.out;
}

const std::vector<std::string> kHistogramArgs = {"1", "0", "2", "1", "4", "1", "series"};

INSTANTIATE_TEST_SUITE_P(
    Programs, FailedWrite,
    ::testing::Values(
        FailedWriteCase{{"Pairing", pairing, {"spectrum"}, "spectrum", spectrum_with({})}, "lspectrum",
                        "spectrum lspectrum\ncannot write lspectrum: No space left on device\n"},
        FailedWriteCase{{"HistogramOfTheHistogram", histogram, kHistogramArgs, "series", "0 -1\n1 3\n"},
                        "AP1-0-2.1_4_1", "cannot write AP1-0-2.1_4_1: No space left on device\n"},
        FailedWriteCase{{"HistogramOfTheFluctuations", histogram, kHistogramArgs, "series", "0 -1\n1 3\n"},
                        "AF1-0-2.1_4_1", "cannot write AF1-0-2.1_4_1: No space left on device\n"}),
    [](const auto& info) { return std::string(info.param.run.name); });

}  // namespace
}  // namespace ns48::testing
