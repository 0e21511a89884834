#include "solver/statistics.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ns48 {
namespace {

constexpr long long kMinBlocks = 32;        // blocks of a level that may be chosen
constexpr long long kCheckedBlocks = 16;    // blocks of a level compared with the chosen one
constexpr long long kReliableCount = 128;   // samples of a constant series, for reliable
constexpr double kBlocksPerTau = 3;         // block length over tau_l, at least, for a plateau
constexpr double kReliableBlocksPerTau = 2; // block length over tau_l of the longest checked blocks, for reliable
constexpr double kTolerance = 3;            // plateau, in standard deviations of a difference
constexpr double kRelativeVariance = 6;     // var(V_l) / V_l^2 is about 6 / n_l
constexpr std::string_view kTag = "series-statistics";
constexpr std::string_view kVersion = "1";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What the block means of one level say about the variance of the mean.
struct LevelEstimate {
  double block_length;
  double blocks;
  double variance_of_mean;  // V_l
};

// Unbiased variance of n values from their sum and their sum of squares.
double variance(double sum, double sum_squares, long long n) {
  const double k = static_cast<double>(n);
  return (sum_squares - sum * sum / k) / (k - 1);
}

// Whether every higher level with kCheckedBlocks blocks or more agrees with
// level l (blocks fall with the level, so these come first).
bool agrees_above(const std::vector<LevelEstimate>& levels, size_t l) {
  const LevelEstimate& a = levels[l];
  for (size_t k = l + 1; k < levels.size() && levels[k].blocks >= kCheckedBlocks; ++k) {
    const double deviation = std::sqrt(kRelativeVariance / levels[k].blocks - kRelativeVariance / a.blocks);
    const double change = (levels[k].variance_of_mean - a.variance_of_mean) / a.variance_of_mean;
    if (std::abs(change) > kTolerance * deviation) return false;
  }
  return true;
}

// Index of the first level that satisfies the plateau rule, or -1.
int plateau_level(const std::vector<LevelEstimate>& levels, double count, double variance0) {
  for (size_t l = 0; l < levels.size() && levels[l].blocks >= kMinBlocks; ++l) {
    const LevelEstimate& a = levels[l];
    const double tau = count * a.variance_of_mean / (2 * variance0);
    if (a.variance_of_mean > 0 && a.block_length >= kBlocksPerTau * tau && agrees_above(levels, l))
      return static_cast<int>(l);
  }
  return -1;
}

// Whether the longest blocks compared (the last level with kCheckedBlocks
// blocks or more) are at least kReliableBlocksPerTau times `tau` long.
bool outlast(const std::vector<LevelEstimate>& levels, double tau) {
  const auto top = std::find_if(levels.rbegin(), levels.rend(),
                                [](const LevelEstimate& a) { return a.blocks >= kCheckedBlocks; });
  return top != levels.rend() && top->block_length >= kReliableBlocksPerTau * tau;
}

// The largest V_l of the levels with kCheckedBlocks blocks or more, of all
// levels when none has that many (NaN when none is positive).
double largest_variance(const std::vector<LevelEstimate>& levels) {
  double best = 0;
  for (const LevelEstimate& a : levels)
    if (a.blocks >= kCheckedBlocks || levels.front().blocks < kCheckedBlocks)
      best = std::max(best, a.variance_of_mean);
  return best > 0 ? best : kNaN;
}

[[noreturn]] void malformed(const std::string& what) { throw std::invalid_argument("series statistics: " + what); }

// "'token' is not <what>", built by appending (GCC 12 warns wrongly on "'" + string).
[[noreturn]] void not_a(std::string_view token, std::string_view what) {
  std::string message(1, '\'');
  message.append(token).append("' is not ").append(what);
  malformed(message);
}

// A double as a C99 hex float, "%a" style: [-]0x<hex digits>p<exponent>, or nan/inf.
void append_hex(std::string& out, double x) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::hex).ptr;
  std::string_view digits(buffer, static_cast<size_t>(end - buffer));
  out += ' ';
  if (digits.front() == '-') {
    out += '-';
    digits.remove_prefix(1);
  }
  if (std::isfinite(x)) out += "0x";
  out += digits;
}

// The inverse of append_hex(): finite values must carry the 0x prefix.
double parse_hex(std::string_view token) {
  const bool negative = token.starts_with('-');
  std::string_view body = token.substr(negative ? 1 : 0);
  const bool prefixed = body.starts_with("0x");
  if (prefixed) body.remove_prefix(2);
  double x = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), x, std::chars_format::hex);
  if (body.starts_with('-') || error != std::errc() || end != body.data() + body.size() || prefixed != std::isfinite(x))
    not_a(token, "a hex float");
  return negative ? -x : x;
}

long long parse_count(std::string_view token) {
  long long n = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), n);
  if (error != std::errc() || end != token.data() + token.size() || n < 0) not_a(token, "a sample count");
  return n;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> tokens;
  constexpr std::string_view blanks = " \t\r\n";
  for (size_t begin = text.find_first_not_of(blanks); begin != std::string_view::npos;) {
    const size_t end = std::min(text.find_first_of(blanks, begin), text.size());
    tokens.push_back(text.substr(begin, end - begin));
    begin = text.find_first_not_of(blanks, end);
  }
  return tokens;
}

}  // namespace

void SeriesStatistics::start(double first) {
  shift_ = first;
  open_level(0);
}

// Level l receives a block mean whenever 2^l divides the count.
void SeriesStatistics::carry(double v) {
  for (size_t l = 1;; ++l) {
    if (l == levels_.size()) [[unlikely]]
      open_level(v);
    v = levels_[l].push(v);
    if ((count_ >> l) % 2 != 0) return;
  }
}

void SeriesStatistics::open_level(double first) { levels_.push_back({.last = first}); }

Estimate SeriesStatistics::estimate() const {
  const double n = static_cast<double>(count_);
  Estimate e{sum_ / n, kNaN, kNaN, count_, false};
  if (!std::isfinite(e.mean)) e.mean = kNaN;
  if (count_ < 2 || std::isnan(e.mean)) return e;
  if (levels_[0].sum_squares == 0) {  // every sample equals the first
    e.error = 0;
    e.reliable = count_ >= kReliableCount;
    return e;
  }
  const double variance0 = variance(levels_[0].sum, levels_[0].sum_squares, count_);
  if (!(variance0 > 0) || !std::isfinite(variance0)) return e;

  std::vector<LevelEstimate> levels;  // every level with two blocks or more
  for (size_t l = 0; l < levels_.size() && (count_ >> l) >= 2; ++l) {
    const long long blocks = count_ >> l;
    const Level& b = levels_[l];
    const double m = std::ldexp(1.0, static_cast<int>(l));
    const double c = 3 * variance(b.sum, b.sum_squares, blocks) - b.sum_differences / static_cast<double>(blocks - 1);
    levels.push_back({m, static_cast<double>(blocks), m * c / n});
  }

  const int chosen = plateau_level(levels, n, variance0);
  const double v = chosen >= 0 ? levels[chosen].variance_of_mean : largest_variance(levels);
  if (!std::isfinite(v)) return e;
  e.error = std::sqrt(v);
  e.tau_int = n * v / (2 * variance0);
  e.reliable = outlast(levels, e.tau_int);
  return e;
}

std::string SeriesStatistics::save() const {
  std::string out = std::string(kTag) + " " + std::string(kVersion) + " " + std::to_string(count_);
  append_hex(out, sum_);
  append_hex(out, shift_);
  for (const Level& b : levels_)
    for (double x : {b.sum, b.sum_squares, b.sum_differences, b.last}) append_hex(out, x);
  return out;
}

SeriesStatistics SeriesStatistics::restore(std::string_view text) {
  const std::vector<std::string_view> t = split(text);
  if (t.size() < 3 || t[0] != kTag || t[1] != kVersion)
    malformed("expected '" + std::string(kTag) + " " + std::string(kVersion) + "' at the start");
  SeriesStatistics s;
  s.count_ = parse_count(t[2]);
  const size_t levels = std::bit_width(static_cast<unsigned long long>(s.count_));
  if (t.size() != 5 + 4 * levels)
    malformed(std::to_string(s.count_) + " samples need " + std::to_string(2 + 4 * levels) +
              " numbers after the count, not " + std::to_string(t.size() - 3));
  s.sum_ = parse_hex(t[3]);
  s.shift_ = parse_hex(t[4]);
  s.levels_.resize(levels);
  for (size_t l = 0; l < levels; ++l) {
    const size_t at = 5 + 4 * l;
    s.levels_[l] = {parse_hex(t[at]), parse_hex(t[at + 1]), parse_hex(t[at + 2]), parse_hex(t[at + 3])};
  }
  return s;
}

Estimate analyse(const std::vector<double>& x) {
  SeriesStatistics s;
  for (double v : x) s.add(v);
  return s.estimate();
}

}  // namespace ns48
