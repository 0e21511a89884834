// The smoothing window of the histogram program.
#include <climits>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liscia.h"

namespace {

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
  std::vector<double> SD(c.S.size(), -99.0);
  liscia(c.S.data(), SD.data(), static_cast<int>(c.S.size()), c.D);
  ASSERT_EQ(SD.size(), c.SD.size());
  for (std::size_t j = 0; j < SD.size(); ++j) {
    EXPECT_EQ(SD[j], c.SD[j]) << "bin " << j;
    EXPECT_EQ(std::signbit(SD[j]), std::signbit(c.SD[j])) << "bin " << j;
  }
}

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

TEST(Liscia, NoBinsWritesNothing) {
  const double S[1] = {1};
  double SD[1] = {-99.0};
  for (int sub : {0, -1, INT_MIN}) {
    liscia(S, SD, sub, 1);
    EXPECT_EQ(SD[0], -99.0) << "sub " << sub;
  }
}

}  // namespace
