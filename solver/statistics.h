// The mean of a correlated time series with its standard error and its
// integrated autocorrelation time, by blocking analysis, fed one sample at a
// time in O(log n) memory.
//
// Method. Level l holds the means of consecutive blocks of m = 2^l samples
// (level 0: the samples themselves), n_l = floor(n / m) of them, built by
// averaging pairs of level l - 1. Each level keeps, for its block means B_i,
// the sum, the sum of squares and the sum of squared successive differences
// D_l = sum (B_{i+1} - B_i)^2, all taken about the first sample (a fixed
// shift, so that a large mean costs no precision). From them
//   V_l = (m / n) (3 s_l^2 - D_l / (n_l - 1)),
// s_l^2 the sample variance of the block means, estimates var(mean): it is
// (m / n)(variance + 2 lag-1 covariance) of the block means, whose bias
// falls off exponentially in m / tau once blocks are longer than the
// correlation time, where the plain block variance (m / n) s_l^2 is still
// low by about tau / m. Its relative variance is taken as 6 / n_l (that of
// independent Gaussian blocks), and tau_l = n V_l / (2 s_0^2).
//
// Plateau rule. A level may be chosen when it has at least 32 blocks, and
// the levels above it with at least 16 blocks are compared with it. The
// estimate is V_l of the first level l with
//   (a) V_l > 0,
//   (b) m >= 3 tau_l (blocks long compared with the correlation time: for an
//       AR(1) series V_l is then low by 2 % at most), and
//   (c) every level k above it with 16 blocks or more agrees with it:
//         |V_k / V_l - 1| <= 3 d,   d = sqrt(6 / n_k - 6 / n_l).
//       d is the relative standard deviation of V_k - V_l: both come from the
//       same samples, the longer blocks adding nearly independent scatter,
//       so the tolerance shrinks with the blocks of both levels. About 0.5 %
//       of long AR(1) series fail (c) by chance. (A tighter bound below,
//       2.3 d, let chance dips of one level pass for a fall and chose errors
//       20 % low on increment series.)
// A level that a higher one exceeds is passed over: the estimates still rise
// (correlations longer than its blocks, a slow component). A level that a
// higher one undercuts is passed over too: the estimates fall, as for a mean
// that converges faster than 1 / sqrt(n) (the increments of a bounded
// quantity plus noise), and the estimate comes from the longer blocks after
// the fall. When no level qualifies, the largest V_l of the levels with 16
// blocks or more (of all levels with two blocks or more, when none has 16) is
// reported: read it as a lower bound where the estimates rise, as an upper
// bound where they fall.
//
// Reliable flag. The estimate, chosen or not, is reliable when the longest
// blocks compared (the last level with 16 blocks or more) are at least twice
// as long as the tau_int it gives; on AR(1) series V_l is then low by 6 % at
// most. Below that length the longest blocks are shorter than the
// correlations, V_l and so the tau_int given come out low, m / tau_int stays
// near 1 and the flag stays down. On AR(1) series (scripts/validate-statistics)
// the flag clears from 30 to 60 tau_int samples on, the levels coming in
// powers of two: at 60 tau_int 85 % of the series are flagged reliable, their
// errors 0.92 of the truth on average; from 200 tau_int on all are, within 2 %.
// In between, at 20 tau_int, 2 to 15 % are flagged, those whose V_l came out
// low by chance, with errors about half the truth. (The plateau's 128 blocks,
// demanded before, kept the flag down until 600 tau_int, ten times longer
// than the errors need.)
//
// Limits. Correlations slower than the longest compared blocks (n / 16
// samples), or too weak to show there (V_k of 16 blocks scatters by 60 %),
// escape this and any rule applied to one series: a slow component of small
// amplitude can leave a reliable-flagged error too small, and a mean that
// converges faster than 1 / sqrt(n) only over times longer than n / 16 keeps
// a reliable-flagged error too large. The observables of one run share its
// slowest time scales: a driver can carry the verdict on the slowest of them
// over to the others (simulate's run-level rule, tools/simulate/run_statistics.h).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ns48 {

struct Estimate {
  double mean;      // sum / count, the sum taken in sample order; NaN when not finite
  double error;     // standard error of the mean (NaN when unknown)
  double tau_int;   // integrated autocorrelation time, in samples (NaN when unknown)
  long long count;  // samples
  bool reliable;    // false: too short for the error to be trusted
};
// tau_int follows var(mean) = 2 tau_int var(x) / n: 1/2 for white noise.
// Edge cases: no sample gives mean, error and tau_int NaN; one sample gives
// its value as the mean, error and tau_int NaN. A constant series has error
// 0 and tau_int NaN (nothing fluctuates), reliable from 128 samples on. A
// sample that is not finite, or a sum of the samples that overflows, makes
// the mean NaN; then, and when the sums of squares overflow, error and
// tau_int are NaN and reliable is false.

class SeriesStatistics {
 public:
  // Appends one sample: amortised O(1), about 16 floating-point operations.
  void add(double x);

  // The estimate of the samples so far (O(log n); the state is not changed).
  Estimate estimate() const;

  // The complete state as one line of text (no newline), blank-separated:
  // the tag "series-statistics 1", the count, the sum, the shift, then for
  // each of the bit_width(count) levels its sum, sum of squares, sum of
  // squared differences and latest block mean; doubles as C99 hex floats
  // ("%a" form; nan and inf as such). Restoring it and adding the same
  // samples gives the same bits as never stopping.
  std::string save() const;
  // Rebuilds the state written by save(). Throws std::invalid_argument,
  // saying what is wrong, on anything else.
  static SeriesStatistics restore(std::string_view text);

 private:
  struct Level {
    double sum = 0, sum_squares = 0, sum_differences = 0;  // of the shifted block means
    double last = 0;                                       // the latest block mean
    // Takes the next block mean; returns its mean with the one before.
    double push(double v) {
      sum += v;
      sum_squares += v * v;
      const double step = v - last;
      sum_differences += step * step;
      const double pair_mean = (last + v) * 0.5;
      last = v;
      return pair_mean;
    }
  };

  void start(double first);                         // the first sample: shift and level 0
  void carry(double pair_mean);                     // into levels 1, 2, ... as far as blocks complete
  [[gnu::noinline]] void open_level(double first);  // rare: keeps add() lean

  long long count_ = 0;
  double sum_ = 0;             // the plain sum of the samples, in sample order
  double shift_ = 0;           // the first sample
  std::vector<Level> levels_;  // level l exists once 2^l samples have come
};

// Inline: the level-0 update is the whole cost of most calls.
inline void SeriesStatistics::add(double x) {
  if (count_ == 0) [[unlikely]]
    start(x);
  sum_ += x;
  ++count_;
  const double pair_mean = levels_[0].push(x - shift_);
  if (count_ % 2 == 0) carry(pair_mean);
}

// The same estimate for a whole series, as if its samples were added in order.
Estimate analyse(const std::vector<double>& x);

}  // namespace ns48
