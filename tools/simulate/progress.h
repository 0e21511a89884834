// The progress line on standard error: redrawn in place on a terminal,
// printed every few seconds otherwise.
#pragma once

#include <chrono>
#include <string>

namespace simulate {

class Progress {
 public:
  // `first` is the step the run starts from (non-zero on resume), `total`
  // the step it ends at; `label` (the run directory) starts each line, so
  // that the lines of runs sharing a terminal or log can be told apart. A
  // quiet progress prints nothing.
  Progress(long long first, long long total, bool quiet, std::string label);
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
  std::string label_;
  Clock::time_point start_, last_;
  bool drawn_ = false;
};

}  // namespace simulate
