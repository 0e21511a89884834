#include "simulation.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "run_directory.h"
#include "text.h"

namespace simulate {
namespace {

double friction_of(const RunState& s, int mode) {
  switch (mode) {
    case 1: return ns48::alfa(s.u.get(), s.F.get());
    case 3: return ns48::alfak(s.u.get(), s.F.get());
    default: return 1.0 / ns48::rey;
  }
}

// trace J1 = 48 + h trace J, so sigma = -trace J = (48 - trace J1) / h.
double contraction_rate(const std::vector<double>& J1) {
  double trace = 0.0;
  for (int i = 0; i < kDim; ++i) trace += J1[i * kDim + i];
  return (kDim - trace) * ns48::HINV;
}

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

}  // namespace

Simulation::Simulation(const Options& o, RunState& s, Appenders& out, bool from_checkpoint)
    : o_(o), s_(s), out_(out), checkpoint_step_(from_checkpoint ? s.acc.step : -1) {
  set_forcing(s_.F, o_.forcing);
}

long long Simulation::counted_steps() const {
  return s_.acc.step > o_.transient_steps ? s_.acc.step - o_.transient_steps : 0;
}

StepObservables Simulation::advance() {
  StepObservables x;
  Stopwatch watch(o_.profile);
  ns48::rk(s_.u.get(), s_.F.get(), o_.mode);
  watch.lap(profile_.rk);
  if (o_.tangent) {
    ns48::jacob(s_.u.get(), s_.F.get(), J1_.data(), o_.mode);
    x.sigma = contraction_rate(J1_);
    watch.lap(profile_.jacob);
    // The first call starts from a random orthonormal set drawn after srand(seed).
    ns48::ogs(J1_.data(), growth_.data(), s_.w.data(), s_.acc.step == 0 ? 0 : 1);
    watch.lap(profile_.ogs);
  } else {
    x.sigma = std::numeric_limits<double>::quiet_NaN();
  }
  ns48::EE(s_.u.get(), &x.energy, &x.enstrophy);
  x.friction = friction_of(s_, o_.mode);
  ++s_.acc.step;
  check_finite(x);
  record(x);
  watch.lap(profile_.rest);
  return x;
}

void Simulation::record(const StepObservables& x) {
  const long long counted = counted_steps();
  if (counted == 0) return;  // still in the transient
  Accumulators& a = s_.acc;
  a.energy += x.energy;
  a.enstrophy += x.enstrophy;
  a.friction += x.friction;
  const double t = static_cast<double>(a.step) * kStep;
  if (o_.tangent) {
    a.sigma += x.sigma;
    for (int j = 0; j < kDim; ++j) a.log_growth[j] += std::log(growth_[j]);
    a.block_sigma += x.sigma;
    if (++a.block_steps == o_.block) {
      out_.series_record(t, a.block_sigma / static_cast<double>(o_.block));
      a.block_steps = 0;
      a.block_sigma = 0.0;
    }
  }
  if (counted % o_.sample == 0) out_.observables_row(t, x.energy, x.enstrophy, x.friction, x.sigma);
}

bool Simulation::run(const volatile std::sig_atomic_t& stop, Progress& progress) {
  while (s_.acc.step < total_steps()) {
    if (stop) return false;
    advance();
    if (s_.acc.step % o_.checkpoint_every == 0) checkpoint();
    progress.update(s_.acc.step);
  }
  return true;
}

// A non-finite state has a non-finite energy or enstrophy; sigma and the
// friction coefficient can fail on their own (a division by zero).
void Simulation::check_finite(const StepObservables& x) const {
  const bool finite = std::isfinite(x.energy) && std::isfinite(x.enstrophy) && std::isfinite(x.friction) &&
                      (!o_.tangent || std::isfinite(x.sigma));
  if (!finite)
    stop_non_finite(format("energy %g, enstrophy %g, friction %g%s", x.energy, x.enstrophy, x.friction,
                           o_.tangent ? format(", sigma %g", x.sigma).c_str() : ""));
}

std::string Simulation::last_checkpoint() const {
  return checkpoint_step_ < 0 ? "no checkpoint was written" : format("its last checkpoint, of step %lld, is kept", checkpoint_step_);
}

void Simulation::stop_non_finite(const std::string& what) const {
  throw NonFiniteError(format("the run in %s became non-finite at step %lld (t = %.17g): %s. It is stopped; %s. "
                              "The forcing may be too strong or the initial state too far from the attractor "
                              "for the step 2^-13.",
                              o_.out_dir.c_str(), s_.acc.step, static_cast<double>(s_.acc.step) * kStep,
                              what.c_str(), last_checkpoint().c_str()));
}

void Simulation::checkpoint() {
  s_.lengths = out_.flush();
  std::string text;
  try {
    text = checkpoint_text(s_, o_);
  } catch (const NonFiniteError&) {
    stop_non_finite("a sum over the run, the state or a tangent vector");
  }
  if (o_.tangent && counted_steps() > 0) write_spectrum(o_.out_dir, summary().exponents);
  try {
    write_file_atomically(path_in(o_.out_dir, kCheckpointFile), text);
  } catch (const WriteError& e) {
    throw WriteError(std::string(e.what()) + "; " + last_checkpoint());
  }
  checkpoint_step_ = s_.acc.step;
}

Summary Simulation::summary() const {
  Summary sum;
  sum.counted_steps = counted_steps();
  const double n = static_cast<double>(sum.counted_steps);
  const double time = n * kStep;
  sum.energy = s_.acc.energy / n;
  sum.enstrophy = s_.acc.enstrophy / n;
  sum.friction = s_.acc.friction / n;
  sum.sigma = o_.tangent ? s_.acc.sigma / n : std::numeric_limits<double>::quiet_NaN();
  for (int j = 0; j < kDim; ++j) sum.exponents[j] = s_.acc.log_growth[j] / time;
  return sum;
}

void print_summary(const Summary& sum, const Options& o, double seconds, double steps_per_second) {
  std::printf("friction mode %d: %s (%s) after %s\n", o.mode, quantity(sum.counted_steps, "counted step").c_str(),
              quantity(static_cast<double>(sum.counted_steps) * kStep, "time unit").c_str(),
              quantity(o.transient_steps, "transient step").c_str());
  if (sum.counted_steps > 0) {
    // The reversible modes hold one of the two fixed: show its target.
    std::printf("average energy      %.10g%s\n", sum.energy,
                o.mode == 3 ? format("   (held at Ee = %.15g)", ns48::Ee).c_str() : "");
    std::printf("average enstrophy   %.10g%s\n", sum.enstrophy,
                o.mode == 1 ? format("   (held at EN = %.15g)", ns48::EN).c_str() : "");
    std::printf("average friction    %.10g   (viscosity 2^-11 = %.11g)\n", sum.friction, 1.0 / ns48::rey);
    if (o.tangent) {
      double total = 0.0, largest = sum.exponents[0];
      for (double l : sum.exponents) {
        total += l;
        largest = std::fmax(largest, l);
      }
      std::printf("average sigma       %.10g\n", sum.sigma);
      std::printf("sum of exponents    %.10g\n", total);
      std::printf("largest exponent    %.10g\n", largest);
    }
  }
  std::printf("wall time %.3f s, %.0f steps/s\n", seconds, steps_per_second);
}

}  // namespace simulate

namespace simulate {

void print_profile(const Profile& p, long long steps) {
  const double n = static_cast<double>(steps);
  const double total = p.rk + p.jacob + p.ogs + p.rest;
  std::printf("profile, us per step: rk %.2f  jacob %.2f  ogs %.2f  rest %.2f  total %.2f (%.0f steps/s)\n",
              1e6 * p.rk / n, 1e6 * p.jacob / n, 1e6 * p.ogs / n, 1e6 * p.rest / n, 1e6 * total / n,
              total > 0 ? n / total : 0.0);
}

}  // namespace simulate
