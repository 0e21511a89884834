// The statistics of a run: one time-series estimator per observable, fed one
// sample per counted step, and per spectrum one per exponent, so that every
// average comes with its error and its autocorrelation time. Every
// estimator has a name, under which the checkpoint saves it.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "observables.h"
#include "options.h"
#include "solver/statistics.h"

namespace simulate {

// ns48::Estimate of samples that each cover `steps` steps, with tau_int
// converted from samples into time units.
ns48::Estimate in_time_units(ns48::Estimate e, long long steps = 1);

// The exponents of a spectrum, per time unit, with their statistics.
struct SpectrumEstimate {
  std::vector<ns48::Estimate> exponents;
  int largest = 0;   // the index of the largest mean
  int positive = 0;  // exponents whose mean exceeds 0 by more than 2 errors
  // Whether the exponents are the whole spectrum (all 48 at N = 3), whose
  // sum alone means something: -<sigma>.
  bool whole = true;
  // The sum of the exponents: its mean is the sum of their means, its
  // error that of the mean of the per-sample sums (the exponents are correlated).
  ns48::Estimate sum{};
  // <sigma> over the time of the samples (the steps of a Lyapunov spectrum's
  // QR intervals may stop short of the run's ends).
  ns48::Estimate sigma{};
  // The sum plus <sigma>: 0 when the exponents add up to minus the mean
  // contraction rate; its error from the per-sample sums plus sigma.
  ns48::Estimate sum_plus_sigma{};
  double counted_time = 0;  // the time units the samples cover
};
inline constexpr const char* kPositiveRule = "exponents whose mean exceeds 0 by more than 2 errors";

// A spectrum's statistics, fed one sample per `steps` steps: the logarithms
// of the growth factors over those steps (exponent j is the mean of
// ln g_j over steps * h) and the mean of sigma over them.
class SpectrumStatistics {
 public:
  // `name` prefixes the names of the estimators: "local", "lyapunov";
  // `g` gives the number of exponents and whether they are the whole spectrum.
  SpectrumStatistics(std::string name, int steps, const Geometry& g = {});

  void add(std::span<const double> log_growth, double sigma);
  SpectrumEstimate estimate() const;

  // Calls fn(name, estimator) for each estimator: "NAME.0" ... "NAME.47"
  // (at N = 3), "NAME.sum", "NAME.sigma", "NAME.sum+sigma".
  template <class Self, class Fn>
  static void visit(Self& self, Fn& fn) {
    for (size_t j = 0; j < self.exponents_.size(); ++j) fn(self.name_ + "." + std::to_string(j), self.exponents_[j]);
    fn(self.name_ + ".sum", self.sum_);
    fn(self.name_ + ".sigma", self.sigma_);
    fn(self.name_ + ".sum+sigma", self.sum_plus_sigma_);
  }

 private:
  std::string name_;
  int steps_;
  double per_unit_;  // 1 / (steps h), a power of two
  bool whole_;
  std::vector<ns48::SeriesStatistics> exponents_;
  ns48::SeriesStatistics sum_;             // sum_j ln g_j, per sample
  ns48::SeriesStatistics sigma_;           // the mean sigma of a sample
  ns48::SeriesStatistics sum_plus_sigma_;  // sum_j ln g_j / (steps h) + sigma, per sample
};

// The observables of one run are functions of one trajectory: a fast one (the
// friction, a local exponent) can carry a component of the slowest (the
// energy) too weak to show in its own series, so no error of the run can be
// trusted while the run is too short for its slowest observables. Returns e
// with its reliable flag cleared unless every estimate in `slowest` is
// reliable, or e is of a constant series (error 0: nothing fluctuates in
// it); everything else is e's, bit for bit.
ns48::Estimate with_slowest(const ns48::Estimate& e, std::span<const ns48::Estimate> slowest);

// The run's slowest observables: the energy and the enstrophy, less the one
// that the mode holds fixed (the enstrophy in mode 1, the energy in mode 3).
// Every other observable is a function of the same trajectory and can carry
// a component of their time scales too weak to show in its own series; so
// every estimate of the run is reliable only while these are too.
std::vector<Scalar> slowest_observables(ns48::FrictionMode mode);
inline constexpr const char* kSlowestRule =
    "an error is reliable only when its own series and the run's slowest observables (the energy and the "
    "enstrophy, less the one the mode holds fixed) are long enough for their errors to be trusted";

// Every average of a run, each reliable flag under the run-level rule above.
struct RunEstimates {
  // sigma: the time average of the contraction rate, each step's integral
  // by the trapezoid rule.
  std::array<ns48::Estimate, kScalars> scalar{};
  std::vector<ns48::Estimate> shells;  // by shell of shell_norms
  std::vector<int> shell_norms;
  // By SpectrumKind: the local spectrum (jacob/ogs) and the Lyapunov
  // spectrum (the tangent map of the step), each when the run computes it.
  std::array<std::optional<SpectrumEstimate>, kSpectrumKinds> spectra;
  std::vector<Scalar> slowest;  // the run's slowest observables
  bool slowest_reliable = false;  // whether their own errors are reliable
};

class RunStatistics {
 public:
  // `mode` names the run's slowest observables; `g` gives the shells and
  // the exponents.
  RunStatistics(Spectra spectra, ns48::FrictionMode mode, const Geometry& g = {});

  // One counted step: its observables (by Scalar, sigma's ignored), the
  // energy of each shell, the mean `sigma` of the contraction rate over the
  // step and, with the local spectrum, the logarithms of the step's local
  // growth factors.
  void add_step(std::span<const double> scalars, std::span<const double> shells, double sigma,
                std::span<const double> local_log_growth);
  void add_step(const StepObservables& x, double sigma, const std::array<double, kDim>& local_log_growth) {
    add_step(x.scalar, x.shells, sigma, local_log_growth);
  }
  // One counted QR interval of the Lyapunov spectrum: the logarithms of the
  // lengths r_j, and the mean sigma over the interval.
  void add_interval(std::span<const double> log_r, double sigma);
  RunEstimates estimate() const;

  // Calls fn(name, estimator) for every estimator, in the order a checkpoint
  // lists them: the scalars by their column names, the shells "E(n)", the
  // spectra's.
  template <class Fn>
  void for_each_series(Fn&& fn) const {
    visit(*this, fn);
  }
  template <class Fn>
  void for_each_series(Fn&& fn) {
    visit(*this, fn);
  }

 private:
  template <class Self, class Fn>
  static void visit(Self& self, Fn& fn) {
    for (int i = 0; i < kScalars; ++i) fn(std::string(kScalarNames[i]), self.scalar_[i]);
    for (size_t i = 0; i < self.shells_.size(); ++i)
      fn("E(" + std::to_string(self.shell_norms_[i]) + ")", self.shells_[i]);
    for (auto& spectrum : self.spectra_)
      if (spectrum) SpectrumStatistics::visit(*spectrum, fn);
  }

  std::array<ns48::SeriesStatistics, kScalars> scalar_;
  std::vector<int> shell_norms_;
  std::vector<ns48::SeriesStatistics> shells_;
  std::array<std::optional<SpectrumStatistics>, kSpectrumKinds> spectra_;
  std::vector<Scalar> slowest_;
};

}  // namespace simulate
