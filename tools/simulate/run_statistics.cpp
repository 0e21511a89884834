/*
 * Gathers the samples of a run into one estimator per series and turns them into averages per time
 * unit with errors. Samples enter through add_step, or through add_interval for the Lyapunov
 * spectrum, and the growth logarithms among them go on to the SpectrumStatistics of their kind.
 * Estimating leaves the estimators as they are: it converts copies of their results into time
 * units first, and then clears the reliable flags that the slowest observables do not support.
 */
#include "run_statistics.h"

#include <algorithm>
#include <span>

#include "solver/constants.h"
#include "solver/tangent.h"

namespace simulate {
namespace {

constexpr double kStepsPerUnit = ns48::HINV;  // 1/h, an exact power of two
static_assert((ns48::QR_INTERVAL & (ns48::QR_INTERVAL - 1)) == 0,
              "the rates of the Lyapunov spectrum scale its means by a power of two");

// Ln g / (steps h) per time unit: scaling by a power of two changes no
// digit, so the mean equals the sum of the logarithms divided by the time
// of the samples, bit for bit.
ns48::Estimate rate(ns48::Estimate e, int steps, double per_unit) {
  // Mean and error scale with the samples; tau_int is a length in samples, so it is converted
  // separately by in_time_units.
  e.mean *= per_unit;
  e.error *= per_unit;
  return in_time_units(e, steps);
}

// Every estimate of a spectrum under the run-level rule.
void with_slowest(SpectrumEstimate& s, std::span<const ns48::Estimate> slowest) {
  // The qualified name is needed: inside the unnamed namespace this overload hides the one for a
  // single estimate.
  for (ns48::Estimate& e : s.exponents) e = simulate::with_slowest(e, slowest);
  for (ns48::Estimate* e : {&s.sum, &s.sigma, &s.sum_plus_sigma}) *e = simulate::with_slowest(*e, slowest);
}

}  // namespace

ns48::Estimate with_slowest(const ns48::Estimate& e, std::span<const ns48::Estimate> slowest) {
  ns48::Estimate r = e;
  if (e.error == 0) return r;
  for (const ns48::Estimate& s : slowest) r.reliable = r.reliable && s.reliable;
  return r;
}

std::vector<Scalar> slowest_observables(ns48::FrictionMode mode) {
  std::vector<Scalar> slowest;
  for (Scalar i : {kEnergy, kEnstrophy})
    if (i != held_scalar(mode)) slowest.push_back(i);
  return slowest;
}

ns48::Estimate in_time_units(ns48::Estimate e, long long steps) {
  e.tau_int *= static_cast<double>(steps) / kStepsPerUnit;
  return e;
}

SpectrumStatistics::SpectrumStatistics(std::string name, int steps, const Geometry& g)
    : name_(std::move(name)),
      steps_(steps),
      per_unit_(kStepsPerUnit / steps),
      whole_(g.whole()),
      exponents_(static_cast<size_t>(g.exponents)) {}

// log_growth must hold at least as many entries as there are exponents.
void SpectrumStatistics::add(std::span<const double> log_growth, double sigma) {
  double sum = 0.0;
  for (size_t j = 0; j < exponents_.size(); ++j) {
    exponents_[j].add(log_growth[j]);
    sum += log_growth[j];
  }
  sum_.add(sum);
  sigma_.add(sigma);
  // sigma is already a rate while the sum is a bare logarithm, so the sum is scaled here; sum_
  // stays unscaled until estimate() passes it to rate().
  sum_plus_sigma_.add(sum * per_unit_ + sigma);
}

SpectrumEstimate SpectrumStatistics::estimate() const {
  SpectrumEstimate s;
  s.exponents.resize(exponents_.size());
  s.whole = whole_;
  double total = 0.0;
  for (int j = 0; j < static_cast<int>(exponents_.size()); ++j) {
    const ns48::Estimate e = rate(exponents_[j].estimate(), steps_, per_unit_);
    s.exponents[j] = e;
    total += e.mean;
    // Entry 0 is stored before the first comparison, and the strict test keeps the lowest index on
    // a tie.
    if (e.mean > s.exponents[s.largest].mean) s.largest = j;
    // A mean of 0.05 with error 0.02 counts (0.05 > 0.04); with error 0.03 it does not.
    if (e.mean > 2 * e.error) ++s.positive;  // a NaN error counts no exponent
  }
  s.sum = rate(sum_.estimate(), steps_, per_unit_);
  // Replaces the mean of the per-sample sums, which may round differently, so that the reported
  // exponents add up to the reported sum exactly in index order; the error stays that of the
  // series.
  s.sum.mean = total;
  s.sigma = in_time_units(sigma_.estimate(), steps_);
  s.sum_plus_sigma = in_time_units(sum_plus_sigma_.estimate(), steps_);
  s.sum_plus_sigma.mean = total + s.sigma.mean;
  // Samples times steps times h: 100 samples of 8 steps cover 800 h.
  s.counted_time = static_cast<double>(s.sum.count) / per_unit_;
  return s;
}

RunStatistics::RunStatistics(Spectra spectra, ns48::FrictionMode mode, const Geometry& g)
    : shell_norms_(g.shell_norms), shells_(g.shell_norms.size()), slowest_(slowest_observables(mode)) {
  if (has_local(spectra)) spectra_[kLocalSpectrum].emplace("local", 1, g);
  if (has_lyapunov(spectra)) spectra_[kLyapunovSpectrum].emplace("lyapunov", ns48::QR_INTERVAL, g);
}

void RunStatistics::add_step(std::span<const double> scalars, std::span<const double> shells, double sigma,
                             std::span<const double> local_log_growth) {
  for (int i = 0; i < kScalars; ++i) scalar_[i].add(i == kSigma ? sigma : scalars[i]);
  for (size_t i = 0; i < shells_.size(); ++i) shells_[i].add(shells[i]);
  if (spectra_[kLocalSpectrum]) spectra_[kLocalSpectrum]->add(local_log_growth, sigma);
}

void RunStatistics::add_interval(std::span<const double> log_r, double sigma) {
  // Requires a run constructed with the Lyapunov spectrum, as the optional is dereferenced without
  // a test.
  spectra_[kLyapunovSpectrum]->add(log_r, sigma);
}

RunEstimates RunStatistics::estimate() const {
  RunEstimates r;
  for (int i = 0; i < kScalars; ++i) r.scalar[i] = in_time_units(scalar_[i].estimate());
  r.shell_norms = shell_norms_;
  for (const ns48::SeriesStatistics& s : shells_) r.shells.push_back(in_time_units(s.estimate()));
  for (int k = 0; k < kSpectrumKinds; ++k)
    if (spectra_[k]) r.spectra[k] = spectra_[k]->estimate();

  // Copies, taken before any flag is cleared, because the loop over r.scalar below rewrites the
  // slowest observables too.
  std::vector<ns48::Estimate> slowest;
  for (Scalar i : slowest_) slowest.push_back(r.scalar[i]);
  r.slowest = slowest_;
  r.slowest_reliable = std::all_of(slowest.begin(), slowest.end(), [](const ns48::Estimate& e) { return e.reliable; });
  for (ns48::Estimate& e : r.scalar) e = simulate::with_slowest(e, slowest);
  for (ns48::Estimate& e : r.shells) e = simulate::with_slowest(e, slowest);
  for (std::optional<SpectrumEstimate>& s : r.spectra)
    if (s) with_slowest(*s, slowest);
  return r;
}

}  // namespace simulate
