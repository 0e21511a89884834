// The progress line on standard error: redrawn in place on a terminal,
// printed every few seconds otherwise; or, at an interval of the caller's,
// one line each time with the step reached and the step total.
#pragma once

#include <chrono>
#include <string>

namespace simulate {

class Progress {
 public:
  // `first` is the step the run starts from (non-zero on resume), `total`
  // the step it ends at; `label` (the run directory) starts each line, so
  // that the lines of runs sharing a terminal or log can be told apart. A
  // quiet progress prints nothing. A positive `interval` (seconds) prints
  // the long line at that rate, on a terminal too.
  Progress(long long first, long long total, bool quiet, std::string label, double interval = 0.0);
  // Called after every step; prints when the interval has passed.
  void update(long long step);
  // Ends the line on a terminal.
  void finish();
  // Wall time since construction, and the steps done per second of it.
  double seconds() const;
  double steps_per_second(long long step) const;
  long long first_step() const { return first_; }

 private:
  using Clock = std::chrono::steady_clock;
  void print(long long step);

  long long first_, total_;
  bool quiet_, terminal_;
  double interval_;  // seconds between two lines
  std::string label_;
  Clock::time_point start_, last_;
  bool drawn_ = false;
  bool long_lines_;
};

}  // namespace simulate
