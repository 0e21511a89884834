/*
 * Reports a run's progress on standard error from the steady clock. update() passes a step through
 * two filters, the step number and then the elapsed time, before print() writes a line. finish()
 * ends a line redrawn in place, so it comes after the last update().
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace simulate {
namespace {

constexpr double kTerminalInterval = 0.25;  // seconds between redraws
constexpr double kLogInterval = 5.0;        // seconds between lines in a log
constexpr long long kClockEvery = 64;       // steps between looks at the clock

void format_duration(char* buf, size_t size, double seconds) {
  // Rounds to the nearest second before choosing the form: 59.6 becomes 60 and prints 1m00s, 3725
  // prints 1h02m.
  const long long s = static_cast<long long>(seconds + 0.5);
  if (s >= 3600)
    std::snprintf(buf, size, "%lldh%02lldm", s / 3600, s / 60 % 60);
  else
    std::snprintf(buf, size, "%lldm%02llds", s / 60, s % 60);
}

}  // namespace

// A positive `interval` turns terminal_ off even on a terminal, so finish() adds no line break
// after the long lines. The class declares terminal_ before interval_ and start_ before last_, so
// each is set when the next one reads it.
Progress::Progress(long long first, long long total, bool quiet, std::string label, double interval)
    : first_(first), total_(total), quiet_(quiet), terminal_(::isatty(STDERR_FILENO) == 1 && interval <= 0),
      interval_(interval > 0 ? interval : terminal_ ? kTerminalInterval : kLogInterval), label_(std::move(label)),
      start_(Clock::now()), last_(start_), long_lines_(interval > 0) {}

double Progress::seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

double Progress::steps_per_second(long long step) const {
  const double s = seconds();
  // Counts from first_, so the steps before a resume do not inflate the rate.
  return s > 0 ? static_cast<double>(step - first_) / s : 0.0;
}

void Progress::update(long long step) {
  if (quiet_ || step % kClockEvery != 0) return;
  const Clock::time_point now = Clock::now();
  const double since = std::chrono::duration<double>(now - last_).count();
  if (since < interval_) return;
  last_ = now;
  print(step);
}

void Progress::print(long long step) {
  const double rate = steps_per_second(step);
  char left[32];
  format_duration(left, sizeof left, rate > 0 ? static_cast<double>(total_ - step) / rate : 0.0);
  const double percent = total_ > 0 ? 100.0 * static_cast<double>(step) / static_cast<double>(total_) : 100.0;
  if (long_lines_) {
    std::fprintf(stderr, "%s: step %lld of %lld (%.1f%%), %.0f steps/s, %s left\n", label_.c_str(), step, total_,
                 percent, rate, left);
    std::fflush(stderr);
    return;
  }
  // The carriage return goes back over the old line, and \033[K erases what a longer one leaves
  // behind.
  std::fprintf(stderr, "%s%s: %5.1f%%  %8.0f steps/s  %s left%s", terminal_ ? "\r" : "", label_.c_str(), percent,
               rate, left, terminal_ ? "\033[K" : "\n");
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::finish() {
  if (!quiet_ && terminal_ && drawn_) std::fputc('\n', stderr);
}

}  // namespace simulate
