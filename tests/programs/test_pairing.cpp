// The pairing program, run as a process on small input files.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace ns48::testing {
namespace {

// Runs the pairing binary as a child process in a scratch directory and compares its exit status,
// its output and the file it leaves behind with known results. A typical test puts a file of "j
// token" records in place, runs the program on it and reads back the 72-line file named with an
// "l" in front. Whole spectra are parsed back and checked by expect_layout, while signs,
// infinities and nan are checked as text. The input has to be in place before the run, and before
// the directory is made read-only.
const std::string pairing = PAIRING_BIN;
const fs::path fixtures = FIXTURE_DIR;

// "j token" records, one to a line.
std::string records(const std::vector<std::string>& tokens) {
  std::string text;
  for (std::size_t j = 0; j < tokens.size(); ++j) text += std::to_string(j) + " " + tokens[j] + "\n";
  return text;
}

// Tokens "j.25" for j = 0 .. n - 1: exact in binary and in the output.
std::vector<std::string> quarter_tokens(int n) {
  std::vector<std::string> tokens;
  for (int j = 0; j < n; ++j) tokens.push_back(std::to_string(j) + ".25");
  return tokens;
}

// Must match the program's line format byte for byte, since tests compare whole lines with it. The
// explicit sign lets a text comparison tell +0 from -0, which compare equal as doubles.
std::string value_line(int label, double value) {
  char line[64];
  std::snprintf(line, sizeof line, "%4d %+.14e", label, value);
  return line;
}

// The 72 lines of an output file, parsed back.
struct Pairing {
  std::vector<int> labels;
  std::vector<double> values;
};

Pairing parse(const std::string& text) {
  Pairing p;
  for (const auto& line : split_lines(text)) {
    char* end = nullptr;
    // strtol skips the padding before the label and leaves end just behind it, where strtod takes
    // up the value.
    p.labels.push_back(static_cast<int>(std::strtol(line.c_str(), &end, 10)));
    p.values.push_back(std::strtod(end, nullptr));
  }
  return p;
}

// Checks the block layout of `text` and that it carries the spectrum L.
void expect_layout(const std::string& text, const std::vector<double>& L) {
  const Pairing p = parse(text);
  ASSERT_EQ(p.values.size(), 72u) << text;
  for (int j = 0; j < 24; ++j) {
    const int block1 = 23 - j, block2 = 24 + j, block3 = 71 - j;
    EXPECT_EQ(p.labels[block1], j);
    EXPECT_EQ(p.labels[block2], j);
    EXPECT_EQ(p.labels[block3], j);
    EXPECT_EQ(p.values[block2], L[j]) << "label " << j;
    EXPECT_EQ(p.values[block3], L[47 - j]) << "label " << j;
    // Exact equality works because the callers' values are multiples of 0.25: a full spectrum
    // gives (0.25 + 47.25) / 2 = 23.75, which survives 14 decimals. A nan in L would fail here.
    EXPECT_EQ(p.values[block1], (L[j] + L[47 - j]) / 2) << "label " << j;
  }
}

TEST(Pairing, WellFormedSpectrumGivesTheStoredFile) {
  Scratch s;
  s.put("exponents48", read_file(fixtures / "exponents48"));
  const RunResult r = s.run(pairing, {"exponents48", "ignored"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "exponents48 lexponents48\n");
  EXPECT_EQ(r.err, "");
  const std::string text = s.get("lexponents48");
  EXPECT_EQ(text, read_file(fixtures / "lexponents48"));

  const std::vector<std::string> lines = split_lines(text);
  ASSERT_EQ(lines.size(), 72u);
  EXPECT_EQ(lines[29], "   5 +5.00000000000000e-01");
  EXPECT_EQ(lines[36], "  12 -1.00000000000000e+00");
}

TEST(Pairing, OppositePairsGivePositiveZeroHalfSums) {
  std::vector<std::string> tokens(48);
  for (int j = 0; j < 24; ++j) {
    tokens[j] = std::to_string(0.1 * (j + 1));
    // The minus sign goes in front of the same digits, so both tokens convert to exact opposites
    // and their sum is exactly zero, whatever rounding to_string did.
    tokens[47 - j] = "-" + tokens[j];
  }
  Scratch s;
  s.put("spectrum", records(tokens));
  EXPECT_EQ(s.run(pairing, {"spectrum"}).status, 2);
  const std::vector<std::string> lines = split_lines(s.get("lspectrum"));
  ASSERT_EQ(lines.size(), 72u);
  // value_line writes 0.0 with a plus sign, so a half-sum of -0 would fail.
  for (int j = 0; j < 24; ++j) EXPECT_EQ(lines[23 - j], value_line(j, 0.0));
}

// Inputs that end early or run on: the values a short input lacks repeat
// the last second token read (0 before any), and the status tells.
struct LengthCase {
  const char* name;
  std::string input;
  int status;
  std::vector<double> L;
  int complete;  // the count reported on stderr when below 48
};

// GoogleTest finds this overload by argument type and prints the case's name in its messages in
// place of the raw bytes.
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

// The numbers that quarter_tokens(n) writes as text; j + 0.25 is exact, so they compare equal
// after the round trip.
std::vector<double> quarters(int n) {
  std::vector<double> L;
  for (int j = 0; j < n; ++j) L.push_back(j + 0.25);
  return L;
}

std::vector<double> padded(std::vector<double> L, double filler) {
  // Appends filler from L.size() up to 47: with quarters(47) only L[47] is filled, with 46.25. A
  // longer L would be cut to 48.
  L.resize(48, filler);
  return L;
}

class PairingLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(PairingLength, StatusAndRepeatedValues) {
  const LengthCase& c = GetParam();
  Scratch s;
  s.put("spectrum", c.input);
  const RunResult r = s.run(pairing, {"spectrum"});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "spectrum lspectrum\n");
  // The space before the number keeps a count of 4 from matching inside "14 complete records".
  if (c.complete < 48)
    EXPECT_NE(r.err.find(" " + std::to_string(c.complete) + " complete records"), std::string::npos)
        << r.err;
  else
    EXPECT_EQ(r.err, "");
  expect_layout(s.get("lspectrum"), c.L);
}

// LastRecordOneToken and OneTokenThenEnd differ in the white space after the lone first token:
// with a newline behind it the status is 1, at the very end of the input it is 255. The last case
// reads as the records 0.25, 1.25, 2.25 and 3.25, the last one complete without a newline.
INSTANTIATE_TEST_SUITE_P(
    Inputs, PairingLength,
    ::testing::Values(
        LengthCase{"Exact48", records(quarter_tokens(48)), 2, quarters(48), 48},
        LengthCase{"Records47", records(quarter_tokens(47)), 255, padded(quarters(47), 46.25), 47},
        LengthCase{"Empty", "", 255, std::vector<double>(48, 0.0), 0},
        LengthCase{"OnlyWhiteSpace", " \n\t\n", 255, std::vector<double>(48, 0.0), 0},
        LengthCase{"Records60", records(quarter_tokens(60)), 2, quarters(48), 48},
        LengthCase{"LastRecordOneToken", records(quarter_tokens(47)) + "47\n", 1,
                   padded(quarters(47), 46.25), 47},
        LengthCase{"OneTokenThenEnd", records(quarter_tokens(46)) + "46", 255,
                   padded(quarters(46), 45.25), 46},
        LengthCase{"AnyWhiteSpaceSeparates", "0\t0.25\v1\f1.25\r\n2 \n\n 2.25 3 3.25", 255,
                   padded(quarters(4), 3.25), 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Second tokens are converted with strtod rules.
struct TokenCase {
  const char* name;
  std::string token;
  double value;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class PairingToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(PairingToken, ConvertedAsStrtod) {
  const TokenCase& c = GetParam();
  std::vector<std::string> tokens = quarter_tokens(48);
  tokens[3] = c.token;
  Scratch s;
  s.put("spectrum", records(tokens));
  EXPECT_EQ(s.run(pairing, {"spectrum"}).status, 2);
  const std::vector<std::string> lines = split_lines(s.get("lspectrum"));
  ASSERT_EQ(lines.size(), 72u);
  EXPECT_EQ(lines[24 + 3], value_line(3, c.value));
  EXPECT_EQ(lines[24 + 4], value_line(4, 4.25)) << "records after the token stay aligned";
}

constexpr double inf = std::numeric_limits<double>::infinity();

// These names become part of the test names, so they must be unique and made of letters, digits or
// underscores. EmbeddedNul needs the explicit length 7, because a plain literal would stop at the
// NUL; it keeps "6.5", the NUL and "xyz" and drops " 9". Overflow is 1e400, beyond the largest
// double, and Underflow is 1e-401, below the smallest.
INSTANTIATE_TEST_SUITE_P(
    Tokens, PairingToken,
    ::testing::Values(TokenCase{"NotANumber", "abc", 0.0},
                      TokenCase{"NumericPrefix", "12abc", 12.0},
                      TokenCase{"ExponentPrefix", "1e3xyz", 1000.0},
                      TokenCase{"DanglingExponent", "1e", 1.0},
                      TokenCase{"LoneSign", "-", 0.0},
                      TokenCase{"LeadingPoint", "+.5e1", 5.0},
                      TokenCase{"HexFloat", "0x1p-2", 0.25},
                      TokenCase{"HexUpperCase", "-0X1.8P1", -3.0},
                      TokenCase{"HexPrefixOnly", "0x", 0.0},
                      TokenCase{"Infinity", "-Infinity", -inf},
                      TokenCase{"Overflow", "1" + std::string(400, '0'), inf},
                      TokenCase{"Underflow", "0." + std::string(400, '0') + "1", 0.0},
                      TokenCase{"LongToken", std::string(300, '0') + "7.5", 7.5},
                      TokenCase{"EmbeddedNul", std::string("6.5\0xyz 9", 7), 6.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pairing, NanTokenGivesNanOnItsLinesAndHalfSum) {
  std::vector<std::string> tokens = quarter_tokens(48);
  tokens[2] = "nan";
  Scratch s;
  s.put("spectrum", records(tokens));
  EXPECT_EQ(s.run(pairing, {"spectrum"}).status, 2);
  const std::vector<std::string> lines = split_lines(s.get("lspectrum"));
  ASSERT_EQ(lines.size(), 72u);
  EXPECT_EQ(lines[21], "   2 +nan");
  EXPECT_EQ(lines[26], "   2 +nan");
}

TEST(Pairing, LongFirstTokenAndLongNameAreAccepted) {
  std::vector<std::string> tokens = quarter_tokens(48);
  const std::string name(200, 'n');
  // The first token is neither a number nor short, yet the output labels must still run from 0.
  std::string input = std::string(100000, 'x') + " " + tokens[0] + "\n";
  for (int j = 1; j < 48; ++j) input += std::to_string(j) + " " + tokens[j] + "\n";
  Scratch s;
  s.put(name, input);
  const RunResult r = s.run(pairing, {name});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, name + " l" + name + "\n");
  expect_layout(s.get("l" + name), quarters(48));
}

// The output lies beside the input, "l" before the file's name, with the
// bytes a plain name gives; nothing goes to a directory "l" + DIR.
TEST(Pairing, LetterGoesInFrontOfTheFileName) {
  Scratch s;
  fs::create_directories(s.work() / "runs" / "run1");
  // Gives a letter put before the whole path a directory to land in, so the emptiness check at the
  // end means something.
  fs::create_directory(s.work() / "lruns");
  s.put("runs/run1/exponents48", read_file(fixtures / "exponents48"));
  const RunResult r = s.run(pairing, {"runs/run1/exponents48"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "runs/run1/exponents48 runs/run1/lexponents48\n");
  EXPECT_EQ(s.get("runs/run1/lexponents48"), read_file(fixtures / "lexponents48"));
  EXPECT_TRUE(fs::is_empty(s.work() / "lruns"));
}

TEST(Pairing, MissingInputTouchesNothing) {
  Scratch s;
  // This is the output name for "gone", so opening the output before checking the input would
  // destroy its contents.
  s.put("lgone", "earlier results\n");
  const RunResult r = s.run(pairing, {"gone"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Manca gone\n");
  EXPECT_EQ(s.listing(), std::set<std::string>{"lgone"});
  EXPECT_EQ(s.get("lgone"), "earlier results\n");
}

TEST(Pairing, NoArgumentPrintsUsage) {
  Scratch s;
  const RunResult r = s.run(pairing, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "usage: pairing <spectrum file>\n");
  EXPECT_TRUE(s.listing().empty());
}

TEST(Pairing, OutputInReadOnlyDirectoryIsReported) {
  Scratch s;
  s.put("spectrum", records(quarter_tokens(48)));
  // The input is written first, while the directory still accepts files. The run then drops
  // privileges, because root is not stopped by permission bits.
  s.make_work_read_only();
  const RunResult r = s.run_unprivileged(pairing, {"spectrum"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "cannot create lspectrum: Permission denied\n");
  EXPECT_FALSE(s.has("lspectrum"));
}

}  // namespace
}  // namespace ns48::testing
