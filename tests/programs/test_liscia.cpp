// The smoothing window of the histogram program.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liscia.h"

namespace {

// Checks the window sums of liscia and holds smooth_counts to the same bytes. A WindowCase gives a
// histogram S, a half width D and the expected SD; the parameterised test runs liscia on it and
// compares value and sign. A further test covers bin counts of zero or less, and the last compares
// both functions on pseudo-random counts.
struct WindowCase {
  const char* name;
  std::vector<double> S;
  int D;
  std::vector<double> SD;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class Liscia : public ::testing::TestWithParam<WindowCase> {};

// Powers of two make each sum name the bins it took.
const std::vector<double> powers = {1, 2, 4, 8, 16};

TEST_P(Liscia, SumsTheDBinsBelowTheBinAndTheDMinusOneAbove) {
  const WindowCase& c = GetParam();
  // The filler -99.0 shows up a bin left unwritten, also when the window is empty and 0 is due.
  std::vector<double> SD(c.S.size(), -99.0);
  liscia(c.S.data(), SD.data(), static_cast<int>(c.S.size()), c.D);
  ASSERT_EQ(SD.size(), c.SD.size());
  for (std::size_t j = 0; j < SD.size(); ++j) {
    EXPECT_EQ(SD[j], c.SD[j]) << "bin " << j;
    // -0.0 == 0.0 holds, so the sign needs its own check.
    EXPECT_EQ(std::signbit(SD[j]), std::signbit(c.SD[j])) << "bin " << j;
  }
}

// Bin j sums k = j - D to j + D - 1, clipped to the histogram: for D = 2, bin 4 takes 4 + 8 + 16 =
// 28.
INSTANTIATE_TEST_SUITE_P(
    Windows, Liscia,
    ::testing::Values(
        WindowCase{"HalfWidth1", powers, 1, {1, 3, 6, 12, 24}},
        WindowCase{"HalfWidth2", powers, 2, {3, 7, 15, 30, 28}},
        WindowCase{"HalfWidth3", powers, 3, {7, 15, 31, 31, 30}},
        WindowCase{"WiderThanTheHistogram", powers, 10, {31, 31, 31, 31, 31}},
        WindowCase{"LargestHalfWidth", powers, INT_MAX, {31, 31, 31, 31, 31}},
        WindowCase{"ZeroHalfWidth", powers, 0, {0, 0, 0, 0, 0}},
        WindowCase{"NegativeHalfWidth", powers, -2, {0, 0, 0, 0, 0}},
        WindowCase{"MostNegativeHalfWidth", powers, INT_MIN, {0, 0, 0, 0, 0}},
        // Summed from +0.0 in increasing k: 1e16 + 1 rounds back to 1e16.
        WindowCase{"SumOrder", {1e16, 1, -1e16}, 2, {1e16, 0, 0}},
        WindowCase{"SumStartsAtPositiveZero", {-0.0, -0.0}, 1, {0.0, 0.0}},
        WindowCase{"OneBin", {5}, 1, {5}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both smoothings.
TEST(Liscia, NoBinsWritesNothing) {
  const double S[1] = {1};
  for (auto smooth : {liscia, smooth_counts}) {
    for (int sub : {0, -1, INT_MIN}) {
      double SD[1] = {-99.0};
      smooth(S, SD, sub, 1);
      EXPECT_EQ(SD[0], -99.0) << "sub " << sub;
    }
  }
}

// The prefix-sum smoothing the program uses gives liscia's bits on bin
// counts: integers with a total below 2^53, many bins empty, a few huge.
TEST(SmoothCounts, EqualsLisciaBitForBitOnCounts) {
  std::mt19937_64 random(20240611);
  for (int sub : {1, 2, 7, 64}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> counts(sub);
      for (double& c : counts) {
        const auto kind = random() % 4;
        // A huge count is below 2^46, so 64 bins total less than 2^52 and every partial sum is
        // exact.
        c = kind == 0 ? 0.0 : kind == 3 ? static_cast<double>(random() >> 18) : random() % 1000;
      }
      // D = sub is the first half width at which every window covers all bins; at sub - 1, bin 0
      // still misses the last one.
      for (int D : {INT_MIN, -3, 0, 1, 2, 5, sub - 1, sub, sub + 1, INT_MAX}) {
        std::vector<double> literal(sub, -99.0), fast(sub, -99.0);
        liscia(counts.data(), literal.data(), sub, D);
        smooth_counts(counts.data(), fast.data(), sub, D);
        ASSERT_EQ(std::memcmp(literal.data(), fast.data(), sub * sizeof(double)), 0)
            << "sub " << sub << " D " << D << " trial " << trial;
      }
    }
  }
}

}  // namespace
