#include "simulation.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "run_directory.h"
#include "text.h"

namespace simulate {
namespace {

// trace J1 = 48 + h trace J, so sigma = -trace J = (48 - trace J1) / h.
double contraction_rate(const std::vector<double>& J1) {
  double trace = 0.0;
  for (int i = 0; i < kDim; ++i) trace += J1[i * kDim + i];
  return (kDim - trace) * ns48::HINV;
}

}  // namespace

Simulation::Simulation(const Options& o, RunState& s, Appenders& out, bool from_checkpoint, const Progress& clock)
    : o_(o),
      s_(s),
      out_(out),
      clock_(clock),
      target_(o.mode == 3 ? o.energy_target : o.enstrophy_target),
      checkpoint_step_(from_checkpoint ? s.step : -1) {}

void Simulation::advance() {
  Stopwatch watch(o_.profile);
  ns48::rk(s_.u.rows(), s_.F.rows(), o_.mode, target_);
  watch.lap(profile_.rk);
  double sigma = std::nan("");
  if (o_.tangent) {
    ns48::jacob(s_.u.rows(), s_.F.rows(), J1_.data(), o_.mode);
    sigma = contraction_rate(J1_);
    watch.lap(profile_.jacob);
    // The first call starts from a random orthonormal set drawn after srand(seed).
    ns48::ogs(J1_.data(), growth_.data(), s_.w.data(), s_.step == 0 ? 0 : 1);
    watch.lap(profile_.ogs);
    for (int j = 0; j < kDim; ++j) log_growth_[j] = std::log(growth_[j]);
  }
  StepObservables x = observe(s_.u, s_.F, o_.mode);
  x.scalar[kSigma] = sigma;
  ++s_.step;
  check_finite(x);
  watch.lap(profile_.rest);
  record(x, watch);
}

void Simulation::record(const StepObservables& x, Stopwatch& watch) {
  const long long counted = this->counted();
  if (counted > 0) {
    s_.stats.add(x, log_growth_);
    watch.lap(profile_.statistics);
    const double t = static_cast<double>(s_.step) * kStep;
    if (o_.tangent) {
      s_.block_sigma += x.scalar[kSigma];
      if (++s_.block_steps == o_.block) {
        out_.series_record(t, s_.block_sigma / static_cast<double>(o_.block));
        s_.block_steps = 0;
        s_.block_sigma = 0.0;
      }
    }
    if (counted % o_.sample == 0) out_.sample_rows(t, x);
  }
  if (o_.snapshot_every > 0 && s_.step % o_.snapshot_every == 0) write_snapshot(o_.out_dir, s_.step, s_.u);
  watch.lap(profile_.rest);
}

bool Simulation::run(const volatile std::sig_atomic_t& stop, Progress& progress) {
  while (s_.step < total_steps()) {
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
  for (int i = 0; i < kScalars; ++i) finite = finite && (std::isfinite(x.scalar[i]) || (i == kSigma && !o_.tangent));
  if (finite) return;
  std::string values;
  for (int i = 0; i < kScalars; ++i)
    if (i != kSigma || o_.tangent) values += format("%s%s %g", i == 0 ? "" : ", ", kScalarNames[i], x.scalar[i]);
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

WallTime Simulation::wall_time() const { return {clock_.seconds(), clock_.steps_per_second(s_.step)}; }

void Simulation::write_summary(bool complete) const {
  simulate::write_summary(o_, summary_json(o_, s_, estimates(), wall_time(), complete));
}

void Simulation::checkpoint(bool complete) {
  s_.lengths = out_.flush();
  std::string text;
  try {
    text = checkpoint_text(s_, o_);
  } catch (const NonFiniteError&) {
    stop_non_finite("the state or a tangent vector");
  }
  const RunEstimates estimates = this->estimates();
  if (estimates.local && counted() > 0) write_spectrum(o_.out_dir, estimates.local->exponents);
  try {
    write_file_atomically(path_in(o_.out_dir, kCheckpointFile), text);
  } catch (const WriteError& e) {
    throw WriteError(std::string(e.what()) + "; " + last_checkpoint());
  }
  checkpoint_step_ = s_.step;
  simulate::write_summary(o_, summary_json(o_, s_, estimates, wall_time(), complete));
}

void print_profile(const Profile& p, long long steps) {
  const double n = static_cast<double>(steps);
  const double total = p.rk + p.jacob + p.ogs + p.statistics + p.rest;
  std::printf(
      "profile, us per step: rk %.2f  jacob %.2f  ogs %.2f  statistics %.2f  rest %.2f  total %.2f (%.0f steps/s)\n",
      1e6 * p.rk / n, 1e6 * p.jacob / n, 1e6 * p.ogs / n, 1e6 * p.statistics / n, 1e6 * p.rest / n, 1e6 * total / n,
      total > 0 ? n / total : 0.0);
}

}  // namespace simulate
