/*
 * Drives one run from step to step. run calls advance, which integrates the state, observes it,
 * feeds the counted steps to the statistics and orthonormalises the tangent vectors when their
 * interval ends; at its own interval checkpoint puts the outputs and the state on disk. What must
 * outlive the process sits in RunState, while the members here are scratch space or are rebuilt by
 * the constructor. Non-finite values and degenerate vectors end the run by exception.
 */
#include "simulation.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "run_directory.h"
#include "text.h"

namespace simulate {

// sigma_ is the left end of the first step's trapezoid and friction_ the coefficient of its first
// stage. Both are computed from the state, so a resumed run needs no stored copy.
Simulation::Simulation(const Options& o, RunState& s, Appenders& out, bool from_checkpoint, const Progress& clock)
    : o_(o),
      s_(s),
      out_(out),
      clock_(clock),
      target_(held_target(o)),
      sigma_(ns48::contraction_rate(s.u.rows(), s.F.rows(), o.mode)),
      friction_(ns48::friction_coefficient(s.u.rows(), s.F.rows(), o.mode)),
      checkpoint_step_(from_checkpoint ? s.step : -1),
      clv_(o.clv.on ? std::make_unique<ClvRecorder>(o, s) : nullptr) {}

void Simulation::advance() {
  Stopwatch watch(o_.profile);
  if (has_lyapunov(o_.spectra))
    ns48::rk_tangent(s_.u.rows(), s_.F.rows(), o_.mode, target_, s_.lyapunov.data(), friction_);
  else
    ns48::rk(s_.u.rows(), s_.F.rows(), o_.mode, target_, friction_);
  watch.lap(profile_.step);
  // Must come before ++s_.step, because local_spectrum_step recognises its first call by step 0.
  if (has_local(o_.spectra)) local_spectrum_step(watch);
  const StepObservables x = observe(s_.u, s_.F, o_.mode);
  ++s_.step;
  check_finite(x);
  // The mean of sigma over the step, by the trapezoid rule: its sum over
  // the steps is the integral of sigma along the trajectory to O(h^2).
  const double sigma = 0.5 * (sigma_ + x.scalar[kSigma]);
  // With sigma_ at 2.0 before the step and 2.4 after it, the mean above is 2.2; 2.4 then becomes
  // the left end of the next trapezoid.
  sigma_ = x.scalar[kSigma];
  friction_ = x.scalar[kFriction];
  watch.lap(profile_.rest);
  record(x, sigma, watch);
  if (has_lyapunov(o_.spectra)) {
    // Summed in the transient as well: whether an interval counts is decided only at its end, in
    // orthonormalise.
    s_.interval_sigma += sigma;
    if (s_.step % ns48::QR_INTERVAL == 0) {
      s_.qr_due = true;
      orthonormalise();
    }
    watch.lap(profile_.qr);
  }
  // After the QR, so that a row due on a QR step includes the interval that has just ended.
  write_convergence_rows();
  watch.lap(profile_.rest);
}

// Also runs in the transient, where record leaves log_growth_ unused. The logarithms are taken
// after the ogs lap, so their time goes to the rest counter.
void Simulation::local_spectrum_step(Stopwatch& watch) {
  ns48::jacob(s_.u.rows(), s_.F.rows(), J1_.data(), o_.mode);
  watch.lap(profile_.jacob);
  // The first call starts from a random orthonormal set drawn after srand(seed).
  ns48::ogs(J1_.data(), growth_.data(), s_.w.data(), s_.step == 0 ? 0 : 1);
  watch.lap(profile_.ogs);
  for (int j = 0; j < kDim; ++j) log_growth_[j] = std::log(growth_[j]);
}

void Simulation::record(const StepObservables& x, double sigma, Stopwatch& watch) {
  const long long counted = this->counted();
  if (counted > 0) {
    s_.stats.add_step(x, sigma, log_growth_);
    watch.lap(profile_.statistics);
    const double t = static_cast<double>(s_.step) * kStep;
    s_.block_sigma += sigma;
    // With o_.block = 4, an empty block takes four counted steps and then gives one row, at the
    // time of the fourth, with the mean of their sigmas. A part-filled block waits in the run
    // state.
    if (++s_.block_steps == o_.block) {
      out_.series_record(t, s_.block_sigma / static_cast<double>(o_.block));
      s_.block_steps = 0;
      s_.block_sigma = 0.0;
    }
    if (counted % o_.sample == 0) out_.sample_rows(t, x);
  }
  // Outside the test for counted steps: snapshots follow the step count and are also taken in the
  // transient, whereas sample rows follow the counted steps.
  if (o_.snapshot_every > 0 && s_.step % o_.snapshot_every == 0) write_snapshot(o_.out_dir, s_.step, s_.u);
  watch.lap(profile_.rest);
}

void Simulation::orthonormalise() {
  // A negative result means success; otherwise it is the index of the failing vector.
  // stop_degenerate does not return, so the logarithms below never see a failed length.
  const int failed = clv_ ? clv_->orthonormalise(s_.step, s_.lyapunov.data(), r_.data(), s_.clv_product)
                         : ns48::qr_orthonormalise(s_.lyapunov.data(), r_.data());
  if (failed >= 0) stop_degenerate(failed);
  s_.qr_due = false;
  const double sigma = s_.interval_sigma / ns48::QR_INTERVAL;
  // Cleared before the test for a counted interval, or the sigma of a transient interval would
  // leak into the next one.
  s_.interval_sigma = 0.0;
  if (!interval_counted(s_.step, o_)) return;
  for (int j = 0; j < kDim; ++j) log_r_[j] = std::log(r_[j]);
  s_.stats.add_interval(log_r_, sigma);
}

void Simulation::write_convergence_rows() {
  const long long counted = this->counted();
  // Zero needs its own test, since 0 % n is 0 and would pass as a due row. The estimates are
  // computed only once a row is due.
  if (counted == 0 || counted % o_.convergence_every != 0 || o_.spectra == Spectra::kNone) return;
  const RunEstimates e = estimates();
  for (int k = 0; k < kSpectrumKinds; ++k)
    if (e.spectra[k] && e.spectra[k]->sum.count > 0)
      out_.convergence_row(SpectrumKind(k), static_cast<double>(s_.step) * kStep, *e.spectra[k]);
}

bool Simulation::run(const volatile std::sig_atomic_t& stop, Progress& progress) {
  // Has to precede the first advance, which would carry the vectors past the step where this QR
  // belongs.
  if (s_.qr_due) orthonormalise();
  while (s_.step < total_steps()) {
    // Tested between steps only, so the state is left at a whole step. No checkpoint is written
    // here.
    if (stop) return false;
    advance();
    if (s_.step % o_.checkpoint_every == 0) checkpoint(false);
    progress.update(s_.step);
  }
  return true;
}

// A non-finite state has a non-finite energy or enstrophy; sigma and the
// friction coefficients can fail on their own (a division by zero).
void Simulation::check_finite(const StepObservables& x) const {
  bool finite = true;
  for (double v : x.scalar) finite = finite && std::isfinite(v);
  if (finite) return;
  std::string values;
  for (int i = 0; i < kScalars; ++i) values += format("%s%s %g", i == 0 ? "" : ", ", kScalarNames[i], x.scalar[i]);
  stop_non_finite(values);
}

std::string Simulation::last_checkpoint() const {
  return checkpoint_step_ < 0 ? "no checkpoint was written" : format("its last checkpoint, of step %lld, is kept", checkpoint_step_);
}

void Simulation::stop_non_finite(const std::string& what) const {
  throw NonFiniteError(format("the run in %s became non-finite at step %lld (t = %.17g): %s. It is stopped; %s. "
                              "The forcing may be too strong or the initial state too far from the attractor "
                              "for the step 2^-13.",
                              o_.out_dir.c_str(), s_.step, static_cast<double>(s_.step) * kStep, what.c_str(),
                              last_checkpoint().c_str()));
}

// The vectors are as the tangent step left them and the QR stays due, so
// the checkpoint is consistent and a resume repeats the failing QR.
void Simulation::stop_degenerate(int vector) {
  // This can throw first: if the state or a vector is not finite, the run ends with NonFiniteError
  // and without this checkpoint.
  checkpoint(false);
  throw DegenerateError(format(
      "the Lyapunov vectors of the run in %s degenerated at step %lld (t = %.17g): in the QR, vector %d has "
      "the length %g once its components along the vectors before it are removed. The run is stopped with a "
      "checkpoint of this step (summary.json holds its averages so far); a resume stops the same way. Start a "
      "new run from this state (--state %s) with another --seed, or with --spectra local.",
      o_.out_dir.c_str(), s_.step, static_cast<double>(s_.step) * kStep, vector, r_[vector],
      path_in(o_.out_dir, kCheckpointFile).c_str()));
}

WallTime Simulation::wall_time() const { return {clock_.seconds(), clock_.steps_per_second(s_.step)}; }

void Simulation::write_summary(bool complete) const {
  // The qualified name reaches the free function, which the member of the same name hides.
  simulate::write_summary(o_, summary_json(o_, s_, estimates(), wall_time(), complete));
}

void Simulation::checkpoint(bool complete) {
  // First, because the file lengths must be in s_ before checkpoint_text reads it.
  s_.lengths = out_.flush();
  if (clv_) clv_->flush();
  std::string text;
  try {
    text = checkpoint_text(s_, o_);
  } catch (const NonFiniteError&) {
    stop_non_finite("the state or a vector of a spectrum");
  }
  // Computed once for both the spectrum files and summary.json, so the two agree.
  const RunEstimates estimates = this->estimates();
  for (int k = 0; k < kSpectrumKinds; ++k)
    if (estimates.spectra[k] && estimates.spectra[k]->sum.count > 0)
      write_spectrum(o_.out_dir, SpectrumKind(k), *estimates.spectra[k]);
  try {
    write_file_atomically(path_in(o_.out_dir, kCheckpointFile), text);
  } catch (const WriteError& e) {
    throw WriteError(std::string(e.what()) + "; " + last_checkpoint());
  }
  // Set only after the write succeeded; until then last_checkpoint, also in the WriteError above,
  // names the older one.
  checkpoint_step_ = s_.step;
  simulate::write_summary(o_, summary_json(o_, s_, estimates, wall_time(), complete));
}

// The counters are seconds over all steps: 0.5 s in 10000 steps prints as 50 us per step and, were
// it the only part, 20000 steps/s.
void print_profile(const Profile& p, long long steps, bool tangent_step) {
  const double n = static_cast<double>(steps);
  const double total = p.step + p.jacob + p.ogs + p.qr + p.statistics + p.rest;
  std::printf(
      "profile, us per step: %s %.2f  jacob %.2f  ogs %.2f  qr %.2f  statistics %.2f  rest %.2f  total %.2f "
      "(%.0f steps/s)\n",
      tangent_step ? "rk_tangent" : "rk", 1e6 * p.step / n, 1e6 * p.jacob / n, 1e6 * p.ogs / n, 1e6 * p.qr / n,
      1e6 * p.statistics / n, 1e6 * p.rest / n, 1e6 * total / n, total > 0 ? n / total : 0.0);
}

}  // namespace simulate
