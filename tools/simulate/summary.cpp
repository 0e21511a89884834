/*
 * Turns the estimates of a run into summary.json and into the report on standard output. The
 * summary_json that takes a RunState converts its scope and hands over to the general one, which
 * assembles the document from the small helpers; write_summary then puts it on disk. print_summary
 * goes its own way from the same estimates, with with_error and held choosing the wording of each
 * value. The JSON type is ordered, so keys appear in the file in the order the code inserts them.
 */
#include "summary.h"

#include <cmath>
#include <cstdio>

#include "drift.h"
#include "outputs.h"
#include "run_directory.h"
#include "ns48_version.h"
#include "solver/tangent.h"
#include "text.h"

namespace simulate {
namespace {

using json = nlohmann::ordered_json;

constexpr double kStep = ns48::kTimeStep;

// Null stands for a missing value and, through json_number, for a non-finite one; a reader cannot
// tell the two apart.
json optional_number(const std::optional<double>& x) { return x ? json_number(*x) : json(nullptr); }

// The values are those of the machine the run started on. differed_on_resume is left out, not
// written empty, when no resume has differed.
json scope_json(const RunScope& scope) {
  const ns48::ReproducibilityScope& s = scope.start;
  json j = {{"fftw_version", s.fftw_version},
            {"fftw_plans", {{"forward", s.fftw_forward_plan}, {"backward", s.fftw_backward_plan}}},
            {"libc", s.libc},
            {"simd", s.simd},
            {"compiler", s.compiler}};
  if (!scope.differed.empty()) j["differed_on_resume"] = scope.differed;
  return j;
}

// The switch has no default, so a compiler that checks enum switches can point out a forgotten
// case. The empty string is reached only by a value outside the enumerators.
const char* initial_state_name(InitialState s) {
  switch (s) {
    case InitialState::kAttractor: return "attractor";
    case InitialState::kRandom: return "random";
    case InitialState::kFile: return "file";
  }
  return "";
}

// Both targets are written whatever the mode, so the keys do not depend on it; state_file is null
// unless the run began from a file.
json parameters_json(const Options& o) {
  json forcing = json::array();
  for (const ForcedMode& f : o.forcing) forcing.push_back({{"k1", f.k1}, {"k2", f.k2}, {"re", f.re}, {"im", f.im}});
  return {{"mode", o.mode},
          {"enstrophy_target", o.enstrophy_target},
          {"energy_target", o.energy_target},
          {"viscosity", ns48::kViscosity},
          {"time_step", kStep},
          {"forcing", forcing},
          {"seed", o.seed},
          {"initial_state", initial_state_name(o.initial)},
          {"state_file", o.initial == InitialState::kFile ? json(o.state_file) : json(nullptr)},
          {"transient_steps", o.transient_steps},
          {"steps", o.steps},
          {"block", o.block},
          {"sample", o.sample},
          {"checkpoint_every", o.checkpoint_every},
          {"spectra", spectra_name(o.spectra)},
          {"convergence_every", o.convergence_every},
          {"snapshot_every", o.snapshot_every}};
}

// The four arrays run in parallel: entry j of each belongs to exponent j, counted from 0, and the
// index of the largest refers to the same positions. Every exponent must therefore add one entry
// to each array, null included.
json spectrum_json(const SpectrumEstimate& s) {
  json exponents = json::array(), errors = json::array(), tau = json::array(), reliable = json::array();
  for (const ns48::Estimate& e : s.exponents) {
    exponents.push_back(json_number(e.mean));
    errors.push_back(json_number(e.error));
    tau.push_back(json_number(e.tau_int));
    reliable.push_back(e.reliable);
  }
  json largest = estimate_json(s.exponents[s.largest]);
  largest["index"] = s.largest;
  return {{"exponents", exponents},
          {"errors", errors},
          {"tau_int", tau},
          {"reliable", reliable},
          {"largest", largest},
          {"positive", s.positive},
          {"positive_rule", kPositiveRule},
          // Only the whole spectrum sums to -<sigma>.
          {"sum", s.whole ? estimate_json(s.sum) : json(nullptr)},
          {"sigma", estimate_json(s.sigma)},
          {"sum_plus_sigma", s.whole ? estimate_json(s.sum_plus_sigma) : json(nullptr)},
          {"counted_time", s.counted_time}};
}

json energy_spectrum_json(const RunEstimates& e) {
  json k2 = json::array(), mean = json::array(), error = json::array(), tau = json::array(),
       reliable = json::array();
  for (size_t i = 0; i < e.shells.size(); ++i) {
    k2.push_back(e.shell_norms[i]);
    mean.push_back(json_number(e.shells[i].mean));
    error.push_back(json_number(e.shells[i].error));
    tau.push_back(json_number(e.shells[i].tau_int));
    reliable.push_back(e.shells[i].reliable);
  }
  return {{"k2", k2}, {"mean", mean}, {"error", error}, {"tau_int", tau}, {"reliable", reliable}};
}

// "mean +- error   (tau_int T time units)", or why the error is not to be trusted.
std::string with_error(const ns48::Estimate& e) {
  // Mean 1.5, error 0.012 and tau_int 0.34 give "1.5 +- 0.012   (tau_int 0.34 time units)". The
  // NaN test comes first because there is then no error to print; an unreliable error is still
  // shown, but with the warning in place of tau_int.
  std::string t = format("%.10g", e.mean);
  if (std::isnan(e.error)) return t + "   (too short for an error)";
  t += format(" +- %.2g", e.error);
  if (!e.reliable) return t + "   (not reliable: too short to trust)";
  return std::isnan(e.tau_int) ? t : t + format("   (tau_int %.3g time units)", e.tau_int);
}

std::string held_at(const char* name, double target) { return format("   (held at %s = %.15g)", name, target); }

// The note on the quantity a reversible mode holds fixed, with its target.
std::string held(const Options& o, int scalar) {
  // The empty string means "not held", and print_summary relies on it to choose between an error
  // and this note.
  if (scalar != held_scalar(o.mode)) return "";
  const ns48::FrictionModeRow& m = ns48::friction_mode(o.mode);
  const double target = held_target(o);
  // The comparison is exact: only a target equal to the default to the last bit is shown under the
  // default's name, any other under the name of its option.
  return held_at(target == m.default_target ? m.default_name : m.target_option, target);
}

// "energy and enstrophy": the names of the run's slowest observables.
std::string slowest_names(const RunEstimates& e) {
  std::string names;
  // Three names a, b and c are joined as "a, b and c", two as "a and b"; an empty list gives an
  // empty string.
  for (size_t i = 0; i < e.slowest.size(); ++i)
    names += (i == 0 ? "" : i + 1 == e.slowest.size() ? " and " : ", ") + std::string(kScalarNames[e.slowest[i]]);
  return names;
}

json reliability_json(const RunEstimates& e) {
  json slowest = json::array();
  for (Scalar i : e.slowest) slowest.push_back(kScalarNames[i]);
  return {{"rule", kSlowestRule}, {"slowest", slowest}, {"slowest_reliable", e.slowest_reliable}};
}

// Indexed by the value of SpectrumKind, so the order here must follow that enum.
const char* const kSpectrumLabels[kSpectrumKinds] = {"local exponents (jacob/ogs)",
                                                      "Lyapunov exponents (tangent map of the step)"};

void print_spectrum(SpectrumKind kind, const SpectrumEstimate& s) {
  std::printf("%s, per time unit, over %s:\n", kSpectrumLabels[kind],
              quantity(s.counted_time, "time unit").c_str());
  // Without a finished interval the exponents have no data behind them, so the function returns
  // before it reads any.
  if (s.sum.count == 0) {
    std::printf("  no QR interval of %d steps lies in the counted time yet\n", ns48::QR_INTERVAL);
    return;
  }
  std::printf("  largest           lambda_%d = %s\n", s.largest, with_error(s.exponents[s.largest]).c_str());
  std::printf("  positive          %d   (%s)\n", s.positive, kPositiveRule);
  // The lines below compare the sum with -<sigma>, which holds only for a whole spectrum. A sum of
  // -10.2 against a <sigma> of 10.1 leaves -0.1 on the last line, to be judged by its error.
  if (!s.whole) return;
  std::printf("  sum               %s\n", with_error(s.sum).c_str());
  std::printf("  -<sigma>          %.10g\n", -s.sigma.mean);
  std::printf("  sum + <sigma>     %s\n", with_error(s.sum_plus_sigma).c_str());
}

// equilibrated has three outcomes: true, false, and null when the test gave no verdict, which must
// not be read as false. z is looked up only when there is a worst observable to index it.
json drift_json(const DriftTest& t) {
  json worst = t.worst ? json{{"observable", kScalarNames[*t.worst]}, {"z", optional_number(t.z[*t.worst])}}
                       : json(nullptr);
  return {{"equilibrated", t.equilibrated ? json(*t.equilibrated) : json(nullptr)},
          {"threshold", kDriftThreshold},
          {"worst", worst},
          {"rule", kDriftRule}};
}

}  // namespace

// JSON has no NaN or infinity. The error of a run too short to have one, for example, is NaN and
// reaches the file as null.
json json_number(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

json estimate_json(const ns48::Estimate& e) {
  return {{"mean", json_number(e.mean)},
          {"error", json_number(e.error)},
          {"tau_int", json_number(e.tau_int)},
          {"count", e.count},
          {"reliable", e.reliable}};
}

json summary_json(const Options& o, const RunState& s, const RunEstimates& e, WallTime wall, bool complete) {
  return summary_json(o, s.step, scope_json(s.scope), e, wall, complete);
}

// Takes the step count and a finished reproducibility object, so it needs no RunState. When
// complete is set it reads the observables file back from disk, so the rows must have been flushed
// before; Simulation::checkpoint does that first.
json summary_json(const Options& o, long long steps_done, const json& reproducibility, const RunEstimates& e,
                  WallTime wall, bool complete) {
  // With 1000 transient steps, 800 steps done count as 0 and 5000 as 4000. At a step of 2^-13,
  // 4096 counted steps make a counted_time of 0.5.
  const long long counted = steps_done > o.transient_steps ? steps_done - o.transient_steps : 0;
  // The test reads the whole window back, so only a finished run gets it.
  const DriftTest drift =
      complete ? drift_test(read_observable_rows(path_in(o.out_dir, kObservablesFile)), o.mode) : DriftTest{};
  json averages = json::object();
  for (int i = 0; i < kScalars; ++i) {
    averages[kScalarNames[i]] = estimate_json(e.scalar[i]);
    averages[kScalarNames[i]]["drift"] = optional_number(drift.z[i]);
  }
  // A spectrum the run does not compute gets no key at all, so a run without any has an empty
  // object here.
  json spectra = json::object();
  for (int k = 0; k < kSpectrumKinds; ++k)
    if (e.spectra[k]) spectra[kSpectrumFiles[k].kind] = spectrum_json(*e.spectra[k]);
  return {{"format", "ns48-summary"},
          {"format_version", kSummaryFormatVersion},
          {"program", "simulate"},
          {"version", NS48_VERSION},
          {"commit", NS48_COMMIT},
          {"complete", complete},
          {"reproducibility", reproducibility},
          {"parameters", parameters_json(o)},
          {"run",
           {{"steps_done", steps_done},
            {"counted_steps", counted},
            {"counted_time", static_cast<double>(counted) * kStep},
            {"wall_seconds", wall.seconds},
            {"steps_per_second", wall.steps_per_second}}},
          {"reliability", reliability_json(e)},
          {"drift", drift_json(drift)},
          {"averages", averages},
          {"spectra", spectra},
          {"energy_spectrum", energy_spectrum_json(e)}};
}

void write_summary(const Options& o, const json& summary) {
  // The text is built before the file is touched: dump throws on a string that is not valid UTF-8,
  // and the previous summary then stays.
  write_file_atomically(path_in(o.out_dir, kSummaryFile), summary.dump(2) + "\n");
}

void print_summary(const Options& o, const RunEstimates& e, long long counted_steps, WallTime wall) {
  std::printf("friction mode %d: %s (%s) after %s\n", o.mode, quantity(counted_steps, "counted step").c_str(),
              quantity(static_cast<double>(counted_steps) * kStep, "time unit").c_str(),
              quantity(o.transient_steps, "transient step").c_str());
  // Before the first counted step there are no averages to show, so only the heading and the wall
  // time are printed.
  if (counted_steps > 0) {
    if (!e.slowest_reliable)
      std::printf("no error of this run is reliable yet: the run is too short for its slowest observables (%s)\n",
                  slowest_names(e).c_str());
    for (int i = 0; i < kScalars; ++i) {
      const std::string label = format("average %s", kScalarNames[i]);
      const std::string hold = held(o, i);
      // A held quantity fluctuates by rounding only: its error says nothing.
      const std::string value = hold.empty() ? with_error(e.scalar[i]) : format("%.10g", e.scalar[i].mean) + hold;
      // Labels are padded to 19 characters to line the values up. The viscosity stands beside the
      // friction for comparison; the "2^-11" is plain text and has to be changed together with
      // ns48::kViscosity.
      std::printf("%-19s %s%s\n", label.c_str(), value.c_str(),
                  i == kFriction ? format("   (viscosity 2^-11 = %.11g)", ns48::kViscosity).c_str() : "");
    }
    for (int k = 0; k < kSpectrumKinds; ++k)
      if (e.spectra[k]) print_spectrum(SpectrumKind(k), *e.spectra[k]);
  }
  std::printf("wall time %.3f s, %.0f steps/s\n", wall.seconds, wall.steps_per_second);
}

}  // namespace simulate
