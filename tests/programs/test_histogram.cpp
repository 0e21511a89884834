// The histogram program, run as a process on small series.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace ns48::testing {
namespace {

const std::string histogram = HISTOGRAM_BIN;
const fs::path worked = fs::path(FIXTURE_DIR) / "worked";

// The worked example: values -1 and 3, ly 1, q0 0, q1 2, DD 1, sub 4, tau 1.
const std::vector<std::string> worked_args = {"1", "0", "2", "1", "4", "1", "series"};
const std::string worked_ap = "AP1-0-2.1_4_1";
const std::string worked_af = "AF1-0-2.1_4_1";

std::string records(const std::vector<double>& values) {
  std::string text;
  char line[64];
  for (std::size_t j = 0; j < values.size(); ++j) {
    std::snprintf(line, sizeof line, "%zu %.17g\n", j, values[j]);
    text += line;
  }
  return text;
}

std::string format3(const char* format, double a, double b, double c) {
  char line[128];
  std::snprintf(line, sizeof line, format, a, b, c);
  return line;
}

std::string histogram_line(double s, double P, double er) {
  return format3("%+.10e %+.10e %+.10e \n", s, P, er);
}

std::string fluctuation_line(double s, double value, double er) {
  return format3("%+.14e %+.14e %+.14e\n", s, value, er);
}

// The numbers of each line of an output file.
std::vector<std::vector<double>> parse_columns(const std::string& text) {
  std::vector<std::vector<double>> rows;
  for (const auto& line : split_lines(text)) {
    std::vector<double> row;
    const char* p = line.c_str();
    for (char* end = nullptr;; p = end) {
      const double v = std::strtod(p, &end);
      if (end == p) break;
      row.push_back(v);
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(Histogram, WorkedExampleGivesTheStoredFilesAndSummary) {
  Scratch s;
  s.put("series", read_file(worked / "series"));
  const RunResult r = s.run(histogram, worked_args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, read_file(worked / "stdout"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(s.get(worked_ap), read_file(worked / worked_ap));
  EXPECT_EQ(s.get(worked_af), read_file(worked / worked_af));
  EXPECT_EQ(s.listing(), (std::set<std::string>{"series", worked_ap, worked_af}));
}

// The worked series written differently: strtod rules, ignored first
// tokens, any white space between tokens, and a NUL ending a number.
TEST(Histogram, TokensAreConvertedAsStrtod) {
  const std::vector<std::string> inputs = {
      "0 -0x1p0 1 3e0junk\n",
      "label\v-1.0\f\r\nx 0x3\n",
      std::string("a -1\tb 3\0zz\n", 12),
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    Scratch s;
    s.put("series", input);
    EXPECT_EQ(s.run(histogram, worked_args).status, 2);
    EXPECT_EQ(s.get(worked_ap), read_file(worked / worked_ap));
    EXPECT_EQ(s.get(worked_af), read_file(worked / worked_af));
  }
}

TEST(Histogram, RecordsAreReadFromTheStartWhateverQ0) {
  Scratch s;
  s.put("series", read_file(worked / "series") + "2 100\n");
  const RunResult r = s.run(histogram, {"1", "5", "7", "1", "4", "1", "series", "extra"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(s.get("AP1-5-7.1_4_1"), read_file(worked / worked_ap));
  EXPECT_EQ(s.get("AF1-5-7.1_4_1"), read_file(worked / worked_af));
}

// Every value 5: normalised to 1, so smin = 0, smax = 1 and all three go
// into the last bin. With smin = 0 only bin 0 has a mirror bin.
TEST(Histogram, EqualValuesFallIntoTheLastBin) {
  Scratch s;
  s.put("series", records({5, 5, 5}));
  const RunResult r = s.run(histogram, {"3", "0", "3", "1", "4", "1", "series"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(s.get("AP3-0-3.1_4_1"), histogram_line(0, 0, 0) + histogram_line(0.25, 0, 0) +
                                        histogram_line(0.5, 0, 0) +
                                        histogram_line(0.75, 1, std::sqrt(3.0)));
  const double bin0_error = 2 * std::log(1e7 + 1) / 5;  // Pmax P_0 = 3e-14, tau SM = 5
  EXPECT_EQ(s.get("AF3-0-3.1_4_1"), fluctuation_line(0, 0, bin0_error));
  EXPECT_NE(r.out.find("p=4    su    nt=3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(smin=0.000 smax=1.000, numero=1 SM=5.000000e+00)\n"), std::string::npos)
      << r.out;
}

// smin = -1 > -1.5 with bins of 0.25: the mirrors of s = 1.25 and 1.5 lie
// below the histogram, so the test stops at s = 1.
TEST(Histogram, BinsWithoutMirrorAreLeftOut) {
  Scratch s;
  s.put("series", records({-1, 3}));
  const RunResult r = s.run(histogram, {"1", "0", "2", "1", "16", "1", "series"});
  EXPECT_EQ(r.status, 2);
  const double floor_error = 2 * std::log(std::sqrt(3.0) * 1e7 + 1);
  // Only bins 0 and 1 (s = -1, -0.75) of the lower side hold a count.
  std::string expected;
  for (double sk : {0.0, 0.25, 0.5}) expected += fluctuation_line(sk, 0, floor_error);
  for (double sk : {0.75, 1.0}) expected += fluctuation_line(sk, std::log(1e-14), floor_error);
  EXPECT_EQ(s.get("AF1-0-2.1_16_1"), expected);
  EXPECT_NE(r.out.find("numero=5 "), std::string::npos) << r.out;
  char errmax[64];
  std::snprintf(errmax, sizeof errmax, "errmax=%.14e\n", floor_error);
  EXPECT_NE(r.out.find(errmax), std::string::npos) << r.out;
}

// A series reaching below -1.5 after normalisation: every bin with s in
// [0, 1.5] is in the test, and its value agrees with the logarithms of the
// histogram file's P at the bin and at its mirror.
TEST(Histogram, FluctuationAgreesWithTheHistogramFile) {
  std::vector<double> values;
  double sum = 0;
  for (int j = 0; j < 400; ++j) {
    values.push_back(1 + 4 * std::sin(0.7 * j) * std::cos(0.013 * j * j));
    sum += values.back();
  }
  const int sub = 40, tau = 3;
  const double SM = sum / 400;
  Scratch s;
  s.put("series", records(values));
  const RunResult r = s.run(histogram, {"0", "0", "400", "2", "40", "3", "series"});
  ASSERT_EQ(r.status, 2) << r.out;

  const auto ap = parse_columns(s.get("AP0-0-400.3_40_2"));
  const auto af = parse_columns(s.get("AF0-0-400.3_40_2"));
  ASSERT_EQ(ap.size(), static_cast<std::size_t>(sub));
  const double smin = ap[0][0], dd = ap[1][0] - ap[0][0];
  ASSERT_LE(smin, -1.5);
  int in_test = 0;
  for (const auto& row : ap) in_test += row[0] >= -1e-12 && row[0] <= 1.5 + 1e-12;
  EXPECT_EQ(static_cast<int>(af.size()), in_test);
  EXPECT_NE(r.out.find("numero=" + std::to_string(af.size()) + " "), std::string::npos);
  EXPECT_NE(r.out.find("p=40 "), std::string::npos) << r.out;

  const auto floored_log = [&](int bin) { return std::log(std::max(ap[bin][1], 1e-14)); };
  for (const auto& row : af) {
    const int k = static_cast<int>(std::lround((row[0] - smin) / dd));
    const int m = static_cast<int>((-row[0] - smin) / dd);
    SCOPED_TRACE("bin " + std::to_string(k) + ", mirror " + std::to_string(m));
    EXPECT_NEAR(row[0], ap[k][0], 1e-9);
    EXPECT_NEAR(row[1] * tau * SM, floored_log(k) - floored_log(m), 1e-8);
    EXPECT_GT(row[2], 0);
  }
}

TEST(Histogram, HugeWindowSumsEveryBinWithoutOverflow) {
  Scratch s;
  s.put("series", read_file(worked / "series"));
  const RunResult r = s.run(histogram, {"1", "0", "2", "2147483647", "4", "1", "series"});
  EXPECT_EQ(r.status, 2);
  for (const auto& row : parse_columns(s.get("AP1-0-2.1_4_2147483647"))) EXPECT_EQ(row[1], 1.0);
  // (2D + 1) d / sqrt(tau SM / 4) with D = 2^31 - 1, d = 1, tau SM = 1.
  EXPECT_NE(r.out.find("(2D+1)*d/sqrt(tau*s/4)= 8.58993459000000e+09 "), std::string::npos) << r.out;
}

// Runs without a usable histogram: "P=0!", status 1, an empty histogram
// file and no fluctuation file.
struct EmptyCase {
  const char* name;
  std::vector<std::string> args;  // ly q0 q1 DD sub tau; the series is appended
  std::string input;
  std::string out;
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class HistogramEmpty : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(HistogramEmpty, PrintsPZeroAndLeavesTheHistogramFileEmpty) {
  const EmptyCase& c = GetParam();
  Scratch s;
  s.put("series", c.input);
  std::vector<std::string> args = c.args;
  args.push_back("series");
  const RunResult r = s.run(histogram, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, c.out);
  const std::string ap = "AP" + c.args[0] + "-" + c.args[1] + "-" + c.args[2] + "." + c.args[5] +
                         "_" + c.args[4] + "_" + c.args[3];
  EXPECT_EQ(s.listing(), (std::set<std::string>{"series", ap}));
  EXPECT_EQ(s.get(ap), "");
}

const std::string two_values = "0 -1\n1 3\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, HistogramEmpty,
    ::testing::Values(
        EmptyCase{"EmptyWindow", {"1", "2", "2", "1", "4", "1"}, two_values, "P=0!\n"},
        EmptyCase{"ReversedWindow", {"1", "2", "0", "1", "4", "1"}, two_values, "P=0!\n"},
        EmptyCase{"NoBins", {"1", "0", "2", "1", "0", "1"}, two_values, "P=0!\n"},
        EmptyCase{"NegativeBins", {"1", "0", "2", "1", "-3", "1"}, two_values, "P=0!\n"},
        EmptyCase{"NoWindow", {"1", "0", "2", "0", "4", "1"}, two_values, "P=0!\n"},
        EmptyCase{"NegativeWindow", {"1", "0", "2", "-2", "4", "1"}, two_values, "P=0!\n"},
        EmptyCase{"ZeroMean", {"1", "0", "2", "1", "4", "1"}, "0 -1\n1 1\n", "P=0!\n"},
        EmptyCase{"NanValue", {"1", "0", "2", "1", "4", "1"}, "0 nan\n1 3\n", "P=0!\n"},
        EmptyCase{"InfiniteValue", {"1", "0", "2", "1", "4", "1"}, "0 inf\n1 3\n", "P=0!\n"},
        EmptyCase{"EmptyInput", {"1", "0", "2", "1", "4", "1"}, "", "errore in j=0\nP=0!\n"},
        EmptyCase{"NamesBeyond64Characters",
                  {"-2147483648", "-2147483648", "-2147483646", "-2147483648", "-2147483648",
                   "-2147483648"},
                  two_values, "P=0!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Inputs shorter than the window: the unread values count as zeros, the
// mean is still taken over nt, and the status is the failing item count.
TEST(Histogram, ShortInputRunsOnWithZeros) {
  struct Case {
    std::string input;
    int status;
  };
  for (const Case& c : {Case{"0 2\n1 4\n2 6\n", 255}, Case{"0 2\n1 4\n2 6\n3", 1}}) {
    SCOPED_TRACE(c.input);
    Scratch s;
    s.put("series", c.input);
    const RunResult r = s.run(histogram, {"1", "10", "15", "1", "4", "1", "series"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.rfind("errore in j=13\n\nAF1-10-15.1_4_1\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("nt=5\n(smin=0.000 smax=2.500, numero=1 SM=2.400000e+00)"),
              std::string::npos)
        << r.out;
    // 0.83 1.67 2.5 0 0 over [0, 2.5]: counts 2 1 1 1, smoothed 2 3 2 2.
    EXPECT_NE(r.out.find("Pmax=3.000000e+00 "), std::string::npos) << r.out;
    const auto ap = parse_columns(s.get("AP1-10-15.1_4_1"));
    ASSERT_EQ(ap.size(), 4u);
    const double smoothed[] = {2, 3, 2, 2};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(ap[i][1] * 3, smoothed[i], 1e-9) << "bin " << i;
  }
}

// The unread records of a short input are zeros of the analysis: the
// outputs equal those of the same window with the zeros in the file. A
// negative mean makes them -0 after normalising, a zero mean NaN.
TEST(Histogram, UnreadRecordsActAsZerosInTheFile) {
  struct Case {
    std::vector<double> values;
    std::vector<std::string> args;  // ly q0 q1 DD sub tau
  };
  const std::vector<Case> cases = {
      {{2, 4, 6}, {"1", "10", "15", "1", "4", "1"}},
      {{-1, 3, 0.5, 2.5, -4, 7}, {"2", "0", "40", "3", "25", "2"}},
      {{-2, -5, 1, -0.5}, {"3", "-4", "16", "2", "12", "1"}},
      {{1, -1}, {"0", "0", "6", "1", "4", "1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("series");
    SCOPED_TRACE(::testing::PrintToString(args));
    const int nt = std::stoi(c.args[2]) - std::stoi(c.args[1]);
    std::vector<double> padded = c.values;
    padded.resize(nt, 0.0);

    Scratch full, part;
    full.put("series", records(padded));
    part.put("series", records(c.values));
    const RunResult f = full.run(histogram, args), p = part.run(histogram, args);
    EXPECT_EQ(p.status, f.status == 2 ? 255 : f.status);
    const std::string errore = "errore in j=" + std::to_string(std::stoi(c.args[1]) +
                                                               static_cast<int>(c.values.size()));
    EXPECT_EQ(p.out, errore + "\n" + f.out);
    EXPECT_EQ(part.listing(), full.listing());
    for (const auto& name : full.listing()) {
      if (name == "series") continue;
      EXPECT_EQ(part.get(name), full.get(name)) << name;
    }
  }
}

// A window of 2^31 - 1 records over an input of two: the values 1 and 3
// land in bins 1 and 3 of [0, 3 / SM], and the 2^31 - 3 unread zeros in
// bin 0, all counted without being stored.
TEST(Histogram, HugeWindowOverAShortInput) {
  Scratch s;
  s.put("series", "0 1\n1 3\n");
  const RunResult r = s.run(histogram, {"1", "0", "2147483647", "1", "4", "1", "series"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.rfind("errore in j=2\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Pmax=2.147484e+09 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("p=4    su    nt=2147483647\n"), std::string::npos) << r.out;

  const double SM = 4 / 2147483647.0, dd = (3 / SM) / 4;
  const double smoothed[] = {2147483645, 2147483646, 1, 1}, Pmax = 2147483646;
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    const double P = smoothed[i] / Pmax;
    expected += histogram_line(i * dd, P, 3 * std::sqrt(P) / std::sqrt(Pmax));
  }
  EXPECT_EQ(s.get("AP1-0-2147483647.1_4_1"), expected);
}

// More bins than the documented limit are refused before any file is
// touched; the limit itself is accepted.
TEST(Histogram, BinsBeyondTheLimitAreRefused) {
  for (const char* sub : {"4194305", "2147483647"}) {
    SCOPED_TRACE(sub);
    Scratch s;
    s.put("series", two_values);
    const RunResult r = s.run(histogram, {"1", "0", "64", "2", sub, "1", "series"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("too many bins: sub = ") + sub + ", at most 4194304\n");
    EXPECT_EQ(s.listing(), std::set<std::string>{"series"});
  }
  Scratch s;
  s.put("series", two_values);
  const RunResult r = s.run(histogram, {"1", "2", "2", "1", "4194304", "1", "series"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "P=0!\n");
}

// tau = 0 divides the test by zero: the outputs stay as computed, and a
// warning says so.
TEST(Histogram, ZeroTauIsWarnedAbout) {
  Scratch s;
  s.put("series", two_values);
  const RunResult r = s.run(histogram, {"1", "0", "2", "1", "4", "0", "series"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "histogram: tau is 0: the values and errors of AF1-0-2.0_4_1 are infinite or nan\n");
  EXPECT_EQ(s.get("AP1-0-2.0_4_1"), read_file(worked / worked_ap));
  const auto af = parse_columns(s.get("AF1-0-2.0_4_1"));
  ASSERT_EQ(af.size(), 2u);
  for (const auto& row : af) {
    ASSERT_EQ(row.size(), 3u);
    EXPECT_FALSE(std::isfinite(row[1]));
    EXPECT_FALSE(std::isfinite(row[2]));
  }
}

TEST(Histogram, TooFewArgumentsPrintUsage) {
  Scratch s;
  s.put("series", two_values);
  const RunResult r = s.run(histogram, {"1", "0", "2", "1", "4", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, " ly q0 q1 DD sub tau nom  ??????\n");
  EXPECT_EQ(s.listing(), std::set<std::string>{"series"});
}

TEST(Histogram, MissingInputTouchesNoEarlierResults) {
  Scratch s;
  s.put(worked_ap, "earlier histogram\n");
  s.put(worked_af, "earlier test\n");
  std::vector<std::string> args = worked_args;
  args.back() = "gone";
  const RunResult r = s.run(histogram, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "manca gone\n");
  EXPECT_EQ(s.get(worked_ap), "earlier histogram\n");
  EXPECT_EQ(s.get(worked_af), "earlier test\n");
}

// Integer arguments convert like atoi, but a number outside int is refused.
TEST(Histogram, IntegerArgumentsTakeTheirDecimalPrefix) {
  Scratch s;
  s.put("series", two_values);
  const RunResult r = s.run(histogram, {"1abc", " +0", "2.9", "1", "4", "1", "series"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(s.get(worked_ap), read_file(worked / worked_ap));

  const RunResult none = s.run(histogram, {"x", "0", "2", "1", "4", "1", "series"});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(s.has("AP0-0-2.1_4_1"));
}

TEST(Histogram, ArgumentOutsideIntIsRefused) {
  for (const char* big : {"2147483648", "-2147483649", "99999999999999999999999"}) {
    SCOPED_TRACE(big);
    Scratch s;
    s.put("series", two_values);
    const RunResult r = s.run(histogram, {"1", "0", big, "1", "4", "1", "series"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("argument 3 out of range: ") + big + "\n");
    EXPECT_EQ(s.listing(), std::set<std::string>{"series"});
  }
}

TEST(Histogram, LongInputNameIsAccepted) {
  const std::string name(180, 's');
  Scratch s;
  s.put(name, two_values);
  std::vector<std::string> args = worked_args;
  args.back() = name;
  EXPECT_EQ(s.run(histogram, args).status, 2);
  EXPECT_EQ(s.get(worked_af), read_file(worked / worked_af));
}

// An output file that cannot be created (here a directory of that name,
// which stops root too) is reported with the system's reason.
TEST(Histogram, UncreatableOutputIsReported) {
  for (const std::string& blocked : {worked_ap, worked_af}) {
    SCOPED_TRACE(blocked);
    Scratch s;
    s.put("series", two_values);
    fs::create_directory(s.work() / blocked);
    const RunResult r = s.run(histogram, worked_args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cannot create " + blocked + ": Is a directory\n");
    if (blocked == worked_af) {
      EXPECT_EQ(s.get(worked_ap), read_file(worked / worked_ap));
    }
  }
}

TEST(Histogram, OutputInReadOnlyDirectoryIsReported) {
  Scratch s;
  s.put("series", two_values);
  s.make_work_read_only();
  const RunResult r = s.run_unprivileged(histogram, worked_args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "cannot create " + worked_ap + ": Permission denied\n");
  EXPECT_EQ(s.listing(), std::set<std::string>{"series"});
}

}  // namespace
}  // namespace ns48::testing
