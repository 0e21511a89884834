// The statistics of a run: one time-series estimator per observable, fed one
// sample per counted step, so that every average comes with its error and
// its autocorrelation time. Every estimator has a name, under which the
// checkpoint saves it.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "observables.h"
#include "solver/statistics.h"

namespace simulate {

// ns48::Estimate with tau_int converted from steps into time units.
ns48::Estimate in_time_units(ns48::Estimate e);

// The exponents of a spectrum, per time unit, with their statistics.
struct SpectrumEstimate {
  std::array<ns48::Estimate, kDim> exponents{};
  int largest = 0;   // the index of the largest mean
  int positive = 0;  // exponents whose mean exceeds 0 by more than 2 errors
  // The sum of the 48 exponents: its mean is the sum of their means, its
  // error that of the mean of the per-step sums (the exponents are correlated).
  ns48::Estimate sum{};
  // The sum plus <sigma>: 0 when the exponents add up to minus the mean
  // contraction rate; its error from the per-step sums plus sigma.
  ns48::Estimate sum_plus_sigma{};
};
inline constexpr const char* kPositiveRule = "exponents whose mean exceeds 0 by more than 2 errors";

// A spectrum's statistics, fed at each step with the logarithms of the 48
// growth factors of that step (exponent j is the mean of ln g_j over h).
class SpectrumStatistics {
 public:
  // `name` prefixes the names of the estimators: "local", "lyapunov".
  explicit SpectrumStatistics(std::string name) : name_(std::move(name)) {}

  void add(const std::array<double, kDim>& log_growth, double sigma);
  // `sigma` is the run's estimate of the mean contraction rate.
  SpectrumEstimate estimate(const ns48::Estimate& sigma) const;

  // Calls fn(name, estimator) for each estimator: "NAME.0" ... "NAME.47",
  // "NAME.sum", "NAME.sum+sigma".
  template <class Self, class Fn>
  static void visit(Self& self, Fn& fn) {
    for (int j = 0; j < kDim; ++j) fn(self.name_ + "." + std::to_string(j), self.exponents_[j]);
    fn(self.name_ + ".sum", self.sum_);
    fn(self.name_ + ".sum+sigma", self.sum_plus_sigma_);
  }

 private:
  std::string name_;
  std::array<ns48::SeriesStatistics, kDim> exponents_;
  ns48::SeriesStatistics sum_;             // sum_j ln g_j, per step
  ns48::SeriesStatistics sum_plus_sigma_;  // sum_j ln g_j / h + sigma, per step
};

// Every average of a run.
struct RunEstimates {
  std::array<std::optional<ns48::Estimate>, kScalars> scalar;  // sigma absent without the tangent dynamics
  std::array<ns48::Estimate, kShells> shells{};
  std::optional<SpectrumEstimate> local;  // the local spectrum (jacob/ogs), with the tangent dynamics
};

class RunStatistics {
 public:
  explicit RunStatistics(bool tangent);

  // One counted step: its observables and, with the tangent dynamics, the
  // logarithms of its growth factors.
  void add(const StepObservables& x, const std::array<double, kDim>& log_growth);
  RunEstimates estimate() const;

  // Calls fn(name, estimator) for every estimator, in the order a checkpoint
  // lists them: the scalars by their column names, the shells "E(n)", the
  // spectrum's.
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
    for (int i = 0; i < kScalars; ++i)
      if (i != kSigma || self.tangent_) fn(std::string(kScalarNames[i]), self.scalar_[i]);
    for (int i = 0; i < kShells; ++i) fn("E(" + std::to_string(kShellNorms[i]) + ")", self.shells_[i]);
    if (self.local_) SpectrumStatistics::visit(*self.local_, fn);
  }

  bool tangent_;
  std::array<ns48::SeriesStatistics, kScalars> scalar_;
  std::array<ns48::SeriesStatistics, kShells> shells_;
  std::optional<SpectrumStatistics> local_;
};

}  // namespace simulate
