// The time loop of one run: a Runge-Kutta step, the tangent dynamics, and
// the bookkeeping of the counted steps.
#pragma once

#include <array>
#include <csignal>
#include <vector>

#include "options.h"
#include "outputs.h"
#include "progress.h"
#include "run_state.h"

namespace simulate {

inline constexpr double kStep = 1.0 / ns48::HINV;  // h = 2^-13

// The quantities of the state after one step.
struct StepObservables {
  double energy = 0.0;
  double enstrophy = 0.0;
  double friction = 0.0;
  double sigma = 0.0;  // phase-space contraction rate -trace J; NaN without tangent dynamics
};

// Seconds spent in the parts of the steps of this process (--profile).
struct Profile {
  double rk = 0.0, jacob = 0.0, ogs = 0.0, rest = 0.0;
};

// Averages over the counted steps, and the spectrum.
struct Summary {
  long long counted_steps = 0;
  double energy = 0.0, enstrophy = 0.0, friction = 0.0, sigma = 0.0;
  std::array<double, kDim> exponents{};
};

class Simulation {
 public:
  // `s` holds the state of a checkpoint when `from_checkpoint`.
  Simulation(const Options& o, RunState& s, Appenders& out, bool from_checkpoint);

  // Steps until the run is complete or `stop` becomes non-zero, writing a
  // checkpoint every o.checkpoint_every steps. Returns true when complete.
  bool run(const volatile std::sig_atomic_t& stop, Progress& progress);
  // One step: rk, then jacob and ogs when the tangent dynamics is on.
  // Throws NonFiniteError, before recording anything, when an observable of
  // the new state is not finite.
  StepObservables advance();
  // Flushes the outputs, rewrites the spectrum and writes the checkpoint.
  // Throws NonFiniteError, writing neither, when the state, the tangent
  // vectors or a sum is not finite: the last checkpoint stays as it was.
  void checkpoint();

  long long step() const { return s_.acc.step; }
  long long total_steps() const { return o_.transient_steps + o_.steps; }
  long long counted_steps() const;
  Summary summary() const;
  const Profile& profile() const { return profile_; }

 private:
  void record(const StepObservables& x);
  void check_finite(const StepObservables& x) const;
  [[noreturn]] void stop_non_finite(const std::string& what) const;
  std::string last_checkpoint() const;

  const Options& o_;
  RunState& s_;
  Appenders& out_;
  std::vector<double> J1_ = std::vector<double>(kDim * kDim);
  std::vector<double> growth_ = std::vector<double>(kDim);
  Profile profile_;
  long long checkpoint_step_;  // the step of the last checkpoint written or read, -1 for none
};

// The summary on standard output.
void print_summary(const Summary& sum, const Options& o, double seconds, double steps_per_second);
// The time per step of each part, for `steps` steps.
void print_profile(const Profile& p, long long steps);

}  // namespace simulate
