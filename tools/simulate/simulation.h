// The time loop of one run: a Runge-Kutta step, the tangent dynamics of the
// spectra, and the bookkeeping of the counted steps.
#pragma once

#include <array>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "clv_pass.h"
#include "observables.h"
#include "options.h"
#include "outputs.h"
#include "progress.h"
#include "run_state.h"
#include "run_statistics.h"
#include "summary.h"

namespace simulate {

inline constexpr double kStep = ns48::kTimeStep;  // h = 2^-13

// Adds the time since the previous lap to a counter, when switched on.
class Stopwatch {
 public:
  explicit Stopwatch(bool on) : on_(on) {
    if (on_) last_ = Clock::now();
  }
  void lap(double& seconds) {
    if (!on_) return;
    const Clock::time_point now = Clock::now();
    seconds += std::chrono::duration<double>(now - last_).count();
    last_ = now;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool on_;
  Clock::time_point last_;
};

// Seconds spent in the parts of the steps of this process (--profile).
struct Profile {
  double step = 0.0;  // rk, or rk_tangent with the Lyapunov spectrum
  double jacob = 0.0, ogs = 0.0, qr = 0.0, statistics = 0.0, rest = 0.0;
};

class Simulation {
 public:
  // `s` holds the state of a checkpoint when `from_checkpoint`; `clock`
  // gives the wall time the summaries report.
  Simulation(const Options& o, RunState& s, Appenders& out, bool from_checkpoint, const Progress& clock);

  // Steps until the run is complete or `stop` becomes non-zero, writing a
  // checkpoint every o.checkpoint_every steps. Returns true when complete.
  // A QR left due by a checkpoint is done first.
  bool run(const volatile std::sig_atomic_t& stop, Progress& progress);
  // One step: rk (rk_tangent with the Lyapunov spectrum), jacob and ogs with
  // the local spectrum, the observables, the statistics, the rows and the
  // snapshot it is due, the QR of the Lyapunov vectors every QR_INTERVAL
  // steps of the step count, and the rows of the convergence tables.
  // Throws NonFiniteError, before recording anything, when an observable of
  // the new state is not finite; DegenerateError, after a checkpoint of the
  // step with its QR due, when a Lyapunov vector has a zero or non-finite
  // length.
  void advance();
  // Flushes the outputs, rewrites the spectrum files, writes the checkpoint
  // and then summary.json. Throws NonFiniteError, writing none of them, when
  // the state or a vector is not finite: the last checkpoint stays.
  void checkpoint(bool complete);
  // Rewrites summary.json for the statistics as they stand.
  void write_summary(bool complete) const;

  long long step() const { return s_.step; }
  long long total_steps() const { return o_.transient_steps + o_.steps; }
  long long counted() const { return counted_steps(s_, o_); }
  // "its last checkpoint, of step M, is kept", or that there is none.
  std::string last_checkpoint() const;
  RunEstimates estimates() const { return s_.stats.estimate(); }
  WallTime wall_time() const;
  const Profile& profile() const { return profile_; }

 private:
  void local_spectrum_step(Stopwatch& watch);
  void record(const StepObservables& x, double sigma, Stopwatch& watch);
  // The QR due at this step; its lengths, in the statistics when the
  // interval is counted.
  void orthonormalise();
  void write_convergence_rows();
  void check_finite(const StepObservables& x) const;
  [[noreturn]] void stop_non_finite(const std::string& what) const;
  [[noreturn]] void stop_degenerate(int vector);

  const Options& o_;
  RunState& s_;
  Appenders& out_;
  const Progress& clock_;
  std::vector<double> J1_ = std::vector<double>(kDim * kDim);
  std::vector<double> growth_ = std::vector<double>(kDim);
  std::array<double, kDim> log_growth_{};  // of the local spectrum, this step
  std::vector<double> r_ = std::vector<double>(kDim);
  std::array<double, kDim> log_r_{};  // of the Lyapunov spectrum, this interval
  double target_;  // the enstrophy (mode 1) or energy (mode 3) the step holds
  double sigma_;   // the contraction rate of the state
  double friction_;  // its friction coefficient, which the next step's first stage applies
  Profile profile_;
  long long checkpoint_step_;  // the step of the last checkpoint written or read, -1 for none
  std::unique_ptr<ClvRecorder> clv_;  // with --clv
};

// The time per step of each part, for `steps` steps; `tangent_step`: the
// step was rk_tangent.
void print_profile(const Profile& p, long long steps, bool tangent_step);

}  // namespace simulate
