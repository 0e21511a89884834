#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <string>
#include <vector>

#include "ar1_series.h"
#include "solver/statistics.h"

namespace ns48 {
namespace {

using testing::Ar1;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> ar1(double tau, long long n, std::uint64_t seed) {
  Ar1 source(tau, seed);
  std::vector<double> x(static_cast<size_t>(n));
  for (double& v : x) v = source.next();
  return x;
}

// Equal bits, NaN included (any NaN matches any NaN).
bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void expect_same(const Estimate& a, const Estimate& b, const std::string& where) {
  EXPECT_TRUE(same(a.mean, b.mean)) << std::setprecision(17) << where << ": mean " << a.mean << " vs " << b.mean;
  EXPECT_TRUE(same(a.error, b.error)) << std::setprecision(17) << where << ": error " << a.error << " vs " << b.error;
  EXPECT_TRUE(same(a.tau_int, b.tau_int))
      << std::setprecision(17) << where << ": tau_int " << a.tau_int << " vs " << b.tau_int;
  EXPECT_EQ(a.count, b.count) << where;
  EXPECT_EQ(a.reliable, b.reliable) << where;
}

double plain_mean(const std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v;
  return sum / static_cast<double>(x.size());
}

// AR(1) series of known tau_int and variance, at lengths from 10 to 10^6
// samples: shorter than 10 tau_int they are flagged, whatever the seed; from
// 200 tau_int on they are flagged reliable. From 2000 tau_int and 10^4
// samples on, their tau_int and error, averaged over the seeds so that their
// own scatter (under 10 % per seed there) stays well below the tolerance,
// match the exact values within 10 %. In between either flag may come.
TEST(SeriesStatistics, Ar1SeriesGiveTheExactTauAndErrorOrAreFlagged) {
  constexpr int kSeeds = 6;
  struct Case {
    double tau, sd;
  };
  for (const Case c : {Case{1.0 / 6, 1}, Case{0.5, 3}, Case{5, 1}, Case{50, 0.01}, Case{500, 1}}) {
    for (long long n = 10; n <= 1'000'000; n *= 10) {
      const bool short_series = n < 10 * c.tau, long_series = n >= 200 * c.tau;
      const double exact_error = c.sd * Ar1(c.tau, 0).exact_error(n);
      const std::string where = "tau " + std::to_string(c.tau) + " n " + std::to_string(n);
      double tau_ratio = 0, error_ratio = 0;
      for (int seed = 1; seed <= kSeeds; ++seed) {
        std::vector<double> x = ar1(c.tau, n, static_cast<std::uint64_t>(seed));
        for (double& v : x) v = 2 + c.sd * v;
        const Estimate e = analyse(x);
        EXPECT_FALSE(short_series && e.reliable)
            << std::setprecision(17) << where << " seed " << seed << ": error " << e.error << " tau_int " << e.tau_int;
        EXPECT_FALSE(long_series && !e.reliable) << std::setprecision(17) << where << " seed " << seed << ": error "
                                                 << e.error << " tau_int " << e.tau_int;
        tau_ratio += e.tau_int / c.tau / kSeeds;
        error_ratio += e.error / exact_error / kSeeds;
      }
      if (n >= 2000 * c.tau && n >= 10'000) {
        EXPECT_NEAR(tau_ratio, 1, 0.1) << std::setprecision(17) << where;
        EXPECT_NEAR(error_ratio, 1, 0.1) << std::setprecision(17) << where;
      }
    }
  }
}

// The mean of the increments y_{t+1} - y_t of a bounded quantity y (an AR(1)
// of tau_int 100) plus white noise converges faster than 1 / sqrt(n) until
// the noise dominates: the variance the short blocks show falls once blocks
// outlast y's correlations. Long enough for the fall to show, the estimate
// comes from after it: right within 10 %, and reliable. Shorter, the error
// stays an upper bound (blocks that do not outlast y overstate the variance
// of the mean, never understate it).
TEST(SeriesStatistics, IncrementsOfABoundedQuantityAreNotOverstatedOnceTheFallShows) {
  constexpr int kSeeds = 4;
  constexpr double kTau = 100, kNoise = 0.02;  // variance of the white noise (an increment's: 2 (1 - phi) = 0.0199)
  for (long long n : {1'000LL, 10'000LL, 100'000LL, 1'000'000LL}) {
    const double exact_error =
        std::sqrt(std::pow(Ar1(kTau, 0).exact_increment_error(n), 2) + kNoise * std::pow(Ar1(0.5, 0).exact_error(n), 2));
    double error_ratio = 0;
    for (int seed = 1; seed <= kSeeds; ++seed) {
      Ar1 y(kTau, static_cast<std::uint64_t>(seed)), noise(0.5, static_cast<std::uint64_t>(seed) + 100);
      std::vector<double> x(static_cast<size_t>(n));
      double last = y.next();
      for (double& v : x) {
        const double next = y.next();
        v = next - last + std::sqrt(kNoise) * noise.next();
        last = next;
      }
      const Estimate e = analyse(x);
      EXPECT_GT(e.error / exact_error, 0.9) << std::setprecision(17) << "n " << n << " seed " << seed;
      EXPECT_FALSE(n == 1'000'000 && !e.reliable) << "seed " << seed;
      error_ratio += e.error / exact_error / kSeeds;
    }
    if (n == 1'000'000) {
      EXPECT_NEAR(error_ratio, 1, 0.1) << std::setprecision(17);
    }
  }
}

// A slow component holding 10 % of the variance and 80 % of the variance of
// the mean (0.9 ar(5) + 0.1 ar(200)): the short blocks show a plateau of the
// fast part alone, 0.43 of the true error, that the longer blocks rise above.
// Long enough for the rise to show, the estimate comes from above it.
TEST(SeriesStatistics, AWeakSlowComponentIsFoundOnceTheRiseShows) {
  constexpr int kSeeds = 4;
  constexpr long long kN = 1'000'000;
  const double exact_error =
      std::sqrt(0.9 * std::pow(Ar1(5, 0).exact_error(kN), 2) + 0.1 * std::pow(Ar1(200, 0).exact_error(kN), 2));
  double error_ratio = 0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    Ar1 fast(5, static_cast<std::uint64_t>(seed)), slow(200, static_cast<std::uint64_t>(seed) + 100);
    std::vector<double> x(static_cast<size_t>(kN));
    for (double& v : x) v = std::sqrt(0.9) * fast.next() + std::sqrt(0.1) * slow.next();
    const Estimate e = analyse(x);
    EXPECT_TRUE(e.reliable) << "seed " << seed;
    error_ratio += e.error / exact_error / kSeeds;
  }
  EXPECT_NEAR(error_ratio, 1, 0.1) << std::setprecision(17);
}

// The mean is the plain sum in sample order over the count, bit for bit,
// even where a reordered or shifted sum would round differently.
TEST(SeriesStatistics, MeanIsThePlainSumInSampleOrder) {
  std::vector<double> x = {1e16, 1.0, 1.0, -1e16, 3.0, 0.1, 0.2, 0.3};
  for (double v : ar1(5, 1000, 3)) x.push_back(85 + v * 1e-3);
  const Estimate e = analyse(x);
  EXPECT_TRUE(same(e.mean, plain_mean(x))) << std::setprecision(17) << e.mean << " vs " << plain_mean(x);
  EXPECT_EQ(e.count, static_cast<long long>(x.size()));
}

// y = a x + b: the error scales by |a| and tau_int stays. A power of two
// scales every intermediate exactly, so the bits follow; a large offset
// (energy ~ 85) must cost no precision, even with tiny fluctuations.
TEST(SeriesStatistics, ScaleAndOffsetLeaveTheAnalysisUnchanged) {
  const std::vector<double> x = ar1(5, 100'000, 7);
  const Estimate base = analyse(x);
  struct Case {
    double scale, offset, tolerance;
  };
  for (const Case c : {Case{0.125, 0, 0}, Case{1, 85, 1e-10}, Case{1e-5, 85, 1e-6}, Case{-3, -1e6, 1e-8}}) {
    std::vector<double> y;
    for (double v : x) y.push_back(c.scale * v + c.offset);
    const Estimate e = analyse(y);
    const std::string where = "scale " + std::to_string(c.scale) + " offset " + std::to_string(c.offset);
    EXPECT_EQ(e.reliable, base.reliable) << where;
    EXPECT_NEAR(e.error / std::abs(c.scale) / base.error, 1, c.tolerance) << where;
    EXPECT_NEAR(e.tau_int / base.tau_int, 1, c.tolerance) << where;
    if (c.tolerance == 0) {
      EXPECT_TRUE(same(e.error, base.error * c.scale)) << where;
      EXPECT_TRUE(same(e.tau_int, base.tau_int)) << where;
    }
  }
}

// Reversing a series of 2^k samples keeps every block, so only the rounding
// of the sums may change: a pairing or difference taken across the wrong
// blocks would not survive it.
TEST(SeriesStatistics, TimeReversalChangesOnlyTheRounding) {
  for (double tau : {0.5, 20.0}) {
    std::vector<double> x = ar1(tau, 1 << 16, 11);
    const Estimate forward = analyse(x);
    std::vector<double> reversed(x.rbegin(), x.rend());
    const Estimate backward = analyse(reversed);
    EXPECT_EQ(forward.reliable, backward.reliable) << "tau " << tau;
    EXPECT_NEAR(backward.error / forward.error, 1, 1e-12) << "tau " << tau;
    EXPECT_NEAR(backward.tau_int / forward.tau_int, 1, 1e-12) << "tau " << tau;
  }
}

// Restoring the saved state at any point, around the powers of two where a
// level appears included, and going on gives the bits of never stopping.
TEST(SeriesStatistics, SaveAndRestoreMidStreamGiveTheSameBits) {
  const std::vector<double> x = ar1(30, 5000, 5);
  SeriesStatistics whole;
  for (double v : x) whole.add(v);
  for (size_t split : {0, 1, 2, 3, 127, 128, 129, 1023, 1024, 4999, 5000}) {
    SeriesStatistics first;
    for (size_t i = 0; i < split; ++i) first.add(x[i]);
    SeriesStatistics resumed = SeriesStatistics::restore(first.save());
    EXPECT_EQ(resumed.save(), first.save()) << "split " << split;
    for (size_t i = split; i < x.size(); ++i) resumed.add(x[i]);
    expect_same(resumed.estimate(), whole.estimate(), "split " + std::to_string(split));
    EXPECT_EQ(resumed.save(), whole.save()) << "split " << split;
  }
}

// Values that are not plain doubles survive the text form too.
TEST(SeriesStatistics, SaveAndRestoreKeepSubnormalAndNonFiniteValues) {
  for (const std::vector<double>& x : {std::vector<double>{5e-324, -1e-310, 0.0, -0.0, 3e-320},
                                       std::vector<double>{1.0, kNaN, 2.0}, std::vector<double>{kInf, -kInf, 1.0}}) {
    SeriesStatistics s;
    for (double v : x) s.add(v);
    const SeriesStatistics r = SeriesStatistics::restore(s.save());
    EXPECT_EQ(r.save(), s.save());
    expect_same(r.estimate(), s.estimate(), s.save());
  }
}

TEST(SeriesStatistics, RestoreRejectsMalformedText) {
  SeriesStatistics s;
  for (double v : {1.5, 2.5, 4.0}) s.add(v);
  const std::string good = s.save();  // 3 samples: sum, shift and two levels
  ASSERT_NO_THROW(SeriesStatistics::restore(good));
  struct Case {
    std::string text, message;
  };
  const std::string tail = good.substr(good.find(" 0x"));
  for (const Case& c : {
           Case{"", "expected 'series-statistics 1'"},
           Case{"series-statistics 2 0 0x0p+0 0x0p+0", "expected 'series-statistics 1'"},
           Case{"series-statistics 1 -1 0x0p+0 0x0p+0", "'-1' is not a sample count"},
           Case{"series-statistics 1 3x" + tail, "'3x' is not a sample count"},
           Case{"series-statistics 1 4" + tail, "4 samples need 14 numbers after the count, not 10"},
           Case{good + " 0x1p+0", "3 samples need 10 numbers after the count, not 11"},
           Case{"series-statistics 1 0 1.5 0x0p+0", "'1.5' is not a hex float"},
           Case{"series-statistics 1 0 0x1p+0z 0x0p+0", "'0x1p+0z' is not a hex float"},
           Case{"series-statistics 1 0 0x-1p+0 0x0p+0", "'0x-1p+0' is not a hex float"},
           Case{"series-statistics 1 0 0x0p+0 pi", "'pi' is not a hex float"},
       }) {
    try {
      SeriesStatistics::restore(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << " -> " << e.what();
    }
  }
}

TEST(SeriesStatistics, EdgeCasesSayWhatIsKnown) {
  struct Case {
    const char* name;
    std::vector<double> x;
    bool mean_known;
    double error;  // NaN: unknown
    bool tau_known, reliable;
  };
  const auto repeat = [](double v, int n) { return std::vector<double>(static_cast<size_t>(n), v); };
  std::vector<double> with_nan = ar1(1, 1000, 2), with_inf = with_nan, overflowing = with_nan;
  with_nan[500] = kNaN;
  with_inf[10] = kInf;
  for (double& v : overflowing) v *= 1e160;
  for (const Case& c : {
           Case{"empty", {}, false, kNaN, false, false},
           Case{"one sample", {3.5}, true, kNaN, false, false},
           Case{"constant, long", repeat(7.25, 200), true, 0, false, true},
           Case{"constant, short", repeat(7.25, 100), true, 0, false, false},
           Case{"a NaN sample", with_nan, false, kNaN, false, false},
           Case{"an infinite sample", with_inf, false, kNaN, false, false},
           Case{"squares overflow", overflowing, true, kNaN, false, false},
       }) {
    const Estimate e = analyse(c.x);
    EXPECT_EQ(e.count, static_cast<long long>(c.x.size())) << c.name;
    EXPECT_TRUE(same(e.mean, c.mean_known ? plain_mean(c.x) : kNaN))
        << std::setprecision(17) << c.name << ": mean " << e.mean;
    EXPECT_TRUE(same(e.error, c.error)) << std::setprecision(17) << c.name << ": error " << e.error;
    EXPECT_EQ(!std::isnan(e.tau_int), c.tau_known) << std::setprecision(17) << c.name << ": tau_int " << e.tau_int;
    EXPECT_EQ(e.reliable, c.reliable) << c.name;
  }
}

// Asking for the estimate at every prefix neither disturbs the stream nor
// differs from analysing the prefix as a whole.
TEST(SeriesStatistics, StreamingEstimateEqualsTheOfflineOneAtEveryPrefix) {
  const std::vector<double> x = ar1(3, 3000, 9);
  SeriesStatistics s;
  for (size_t n = 1; n <= x.size(); ++n) {
    s.add(x[n - 1]);
    const Estimate e = s.estimate();
    if (n % 97 == 0 || std::has_single_bit(n) || n == x.size())
      expect_same(e, analyse(std::vector<double>(x.begin(), x.begin() + static_cast<long>(n))),
                  "prefix " + std::to_string(n));
  }
}

}  // namespace
}  // namespace ns48
