#include "run_statistics.h"


#include "solver/constants.h"

namespace simulate {
namespace {

constexpr double kStepsPerUnit = ns48::HINV;  // 1/h, an exact power of two

// Ln g / h per time unit: scaling by a power of two changes no digit, so the
// mean equals the sum of the logarithms divided by the counted time, bit for bit.
ns48::Estimate rate(ns48::Estimate e) {
  e.mean *= kStepsPerUnit;
  e.error *= kStepsPerUnit;
  return in_time_units(e);
}

}  // namespace

ns48::Estimate in_time_units(ns48::Estimate e) {
  e.tau_int /= kStepsPerUnit;
  return e;
}

void SpectrumStatistics::add(const std::array<double, kDim>& log_growth, double sigma) {
  double sum = 0.0;
  for (int j = 0; j < kDim; ++j) {
    exponents_[j].add(log_growth[j]);
    sum += log_growth[j];
  }
  sum_.add(sum);
  sum_plus_sigma_.add(sum * kStepsPerUnit + sigma);
}

SpectrumEstimate SpectrumStatistics::estimate(const ns48::Estimate& sigma) const {
  SpectrumEstimate s;
  double total = 0.0;
  for (int j = 0; j < kDim; ++j) {
    const ns48::Estimate e = rate(exponents_[j].estimate());
    s.exponents[j] = e;
    total += e.mean;
    if (e.mean > s.exponents[s.largest].mean) s.largest = j;
    if (e.mean > 2 * e.error) ++s.positive;  // a NaN error counts no exponent
  }
  s.sum = rate(sum_.estimate());
  s.sum.mean = total;
  s.sum_plus_sigma = in_time_units(sum_plus_sigma_.estimate());
  s.sum_plus_sigma.mean = total + sigma.mean;
  return s;
}

RunStatistics::RunStatistics(bool tangent) : tangent_(tangent) {
  if (tangent) local_.emplace("local");
}

void RunStatistics::add(const StepObservables& x, const std::array<double, kDim>& log_growth) {
  for (int i = 0; i < kScalars; ++i)
    if (i != kSigma || tangent_) scalar_[i].add(x.scalar[i]);
  for (int i = 0; i < kShells; ++i) shells_[i].add(x.shells[i]);
  if (local_) local_->add(log_growth, x.scalar[kSigma]);
}

RunEstimates RunStatistics::estimate() const {
  RunEstimates r;
  for (int i = 0; i < kScalars; ++i)
    if (i != kSigma || tangent_) r.scalar[i] = in_time_units(scalar_[i].estimate());
  for (int i = 0; i < kShells; ++i) r.shells[i] = in_time_units(shells_[i].estimate());
  if (local_) r.local = local_->estimate(*r.scalar[kSigma]);
  return r;
}

}  // namespace simulate
