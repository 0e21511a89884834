#include "truncated_run.h"

#include <chrono>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "errors.h"
#include "ns48_version.h"
#include "observables.h"
#include "outputs.h"
#include "run_directory.h"
#include "run_layout.h"
#include "run_format.h"
#include "run_statistics.h"
#include "run_file_io.h"
#include "solver/statistics.h"
#include "solver/truncated/truncated.h"
#include "summary.h"
#include "text.h"
#include "truncated_clv.h"

namespace simulate {
namespace {

using json = nlohmann::ordered_json;
namespace tr = ns48::truncated;

// The files a truncated run writes, under the names and formats of the
// 48-mode run's (run_format_json), and the state file of its own.
constexpr const char* kTruncatedFiles[] = {"options", "summary", "observables", "shells",
                                           "spectrum.lyapunov", "run_format", "clv"};

std::vector<double> forcing_coordinates(const tr::Truncation& t, const std::vector<ForcedMode>& forcing) {
  std::vector<double> F(static_cast<size_t>(t.dimension()), 0.0);
  for (const ForcedMode& f : forcing) {
    const bool upper = t.index(f.k1, f.k2) >= 0;
    const int s = upper ? t.index(f.k1, f.k2) : t.index(-f.k1, -f.k2);
    F[2 * static_cast<size_t>(s)] = f.re;
    F[2 * static_cast<size_t>(s) + 1] = upper ? f.im : -f.im;
  }
  return F;
}

// A random state from the seed, scaled onto the held quantity (the enstrophy
// EN in the viscous modes): far from the attractor, as --random-state is.
std::vector<double> random_start(const tr::Solver& solver, const Options& o) {
  std::mt19937_64 draw(o.seed);
  std::vector<double> u(static_cast<size_t>(solver.dimension()));
  for (double& x : u) x = static_cast<double>(draw() >> 11) * 0x1p-53 - 0.5;
  const tr::Truncation& t = solver.truncation();
  const double x = o.mode == ns48::kConstantEnergy ? std::sqrt(o.energy_target / tr::energy(t, u.data()))
                                                   : std::sqrt(o.enstrophy_target / tr::enstrophy(t, u.data()));
  for (double& c : u) c *= x;
  return u;
}

// The state of a state file of truncation N, as a truncated run writes it:
// records "u k1 k2 re im" giving every mode of the upper half plane once;
// lines starting with '#' and empty lines are comments.
std::vector<double> read_truncated_state(const std::string& path, const tr::Truncation& t) {
  const std::string text = read_input_file(path, ns48::kRecordFileLimits, ns48::Links::follow);
  std::vector<double> u(static_cast<size_t>(t.dimension()), 0.0);
  std::vector<bool> given(t.modes().size(), false);
  std::istringstream in(text);
  int line_number = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string key, re, im, rest;
    int k1 = 0, k2 = 0;
    const std::string where = format("--state %s line %d: ", path.c_str(), line_number);
    if (!(fields >> key >> k1 >> k2 >> re >> im) || key != "u" || (fields >> rest))
      throw UsageError(where + "expected a record 'u k1 k2 re im'");
    const int s = t.index(k1, k2);
    if (s < 0)
      throw UsageError(where + format("mode (%d, %d) is not of the upper half plane of N = %d", k1, k2, t.n()));
    if (given[s]) throw UsageError(where + format("mode (%d, %d) is given twice", k1, k2));
    char* end = nullptr;
    const double x = std::strtod(re.c_str(), &end);
    const bool re_ok = *end == '\0' && std::isfinite(x);
    const double y = std::strtod(im.c_str(), &end);
    if (!re_ok || *end != '\0' || !std::isfinite(y)) throw UsageError(where + "not a finite number");
    u[2 * static_cast<size_t>(s)] = x;
    u[2 * static_cast<size_t>(s) + 1] = y;
    given[s] = true;
  }
  for (size_t s = 0; s < given.size(); ++s)
    if (!given[s])
      throw UsageError(format("--state %s: mode (%d, %d) of N = %d is missing", path.c_str(), t.modes()[s].k1,
                              t.modes()[s].k2, t.n()));
  if (!(tr::enstrophy(t, u.data()) > 0)) throw UsageError("--state " + path + ": the state is zero");
  return u;
}

// The start: the state file's state as it is, else a random one.
std::vector<double> start_state(const tr::Solver& solver, const Options& o) {
  if (o.initial == InitialState::kFile) return read_truncated_state(o.state_file, solver.truncation());
  return random_start(solver, o);
}

int lyapunov_vectors(const Options& o, int D) { return o.exponents > 0 ? o.exponents : D; }

std::vector<std::string> shell_columns(const tr::Truncation& t) {
  std::vector<std::string> names = {"t"};
  for (int n : t.shell_norms()) names.push_back(format("E(%d)", n));
  return names;
}

std::string row(double t, const std::vector<double>& values) {
  std::string line = format("%.17g", t);
  for (double v : values) line += format(" %.17g", v);
  return line + "\n";
}

std::string header(const std::vector<std::string>& columns) {
  std::string line = "#";
  for (const std::string& c : columns) line += " " + c;
  return line + "\n";
}

// The statistics of a run: every scalar of kScalarNames, each shell, each
// exponent (one sample per block of o.block steps).
struct TruncatedStatistics {
  std::vector<ns48::SeriesStatistics> scalars = std::vector<ns48::SeriesStatistics>(kScalars);
  std::vector<ns48::SeriesStatistics> shells;
  std::vector<ns48::SeriesStatistics> exponents;
  std::vector<double> block_start;  // the Lyapunov sums at the start of the block
};

class TruncatedRun {
 public:
  explicit TruncatedRun(const Options& o)
      : o_(o),
        solver_(o.truncation, forcing_coordinates(tr::Truncation(o.truncation), o.forcing), o.mode,
                parameters(o)),
        t_(solver_.truncation()),
        u_(start_state(solver_, o)),
        scope_(tr::scope(o.truncation)),
        started_(std::chrono::steady_clock::now()) {
    stats_.shells.resize(t_.shell_norms().size());
    // --spectra both (the default) runs the Lyapunov spectrum alone here.
    if (has_lyapunov(o.spectra)) {
      lyapunov_ = std::make_unique<tr::Lyapunov>(solver_, lyapunov_vectors(o, solver_.dimension()),
                                                 ns48::QR_INTERVAL);
      stats_.exponents.resize(static_cast<size_t>(lyapunov_->vectors()));
    }
    observables_ = header(observables_columns());
    shells_ = header(shell_columns(t_));
  }

  // Steps until done or stopped, the outputs rewritten every
  // --checkpoint-every steps (there is no checkpoint to resume from, but a
  // long run shows where it stands); true when done.
  bool run(const volatile std::sig_atomic_t& stop) {
    const long long total = o_.transient_steps + o_.steps;
    while (step_ < total && stop == 0) {
      advance();
      if (o_.checkpoint_every > 0 && step_ % o_.checkpoint_every == 0 && step_ < total) write(false);
    }
    return step_ == total;
  }

  void write(bool complete) const {
    write_file_atomically(path_in(o_.out_dir, kObservablesFile), observables_);
    write_file_atomically(path_in(o_.out_dir, kShellsFile), shells_);
    if (lyapunov_) {
      std::string text;
      const std::vector<double> x = exponents();
      for (size_t j = 0; j < x.size(); ++j) text += format("%zu %.17g\n", j, x[j]);
      write_file_atomically(path_in(o_.out_dir, "spectrum.lyapunov"), text);
    }
    std::string state = "# the upper half plane of the state at step " + std::to_string(step_) + ", N = " +
                        std::to_string(t_.n()) + "\n";
    for (size_t s = 0; s < t_.modes().size(); ++s)
      state += format("u %d %d %a %a\n", t_.modes()[s].k1, t_.modes()[s].k2, u_[2 * s], u_[2 * s + 1]);
    write_file_atomically(path_in(o_.out_dir, kCheckpointFile), state);
    write_file_atomically(path_in(o_.out_dir, kSummaryFile), summary(complete).dump(2) + "\n");
  }

  long long step() const { return step_; }

  // --clv: the forward pass from here on, in the claimed directory.
  void start_clv() { clv_ = std::make_unique<TruncatedClv>(o_, *lyapunov_); }
  // What the backward pass takes of the run (clv_pass.h).
  ClvSpectrum clv_spectrum() const {
    ClvSpectrum spectrum;
    for (const ns48::SeriesStatistics& s : stats_.exponents)
      spectrum.exponents.push_back(in_time_units(s.estimate(), o_.block));
    for (Scalar i : slowest_observables(o_.mode)) spectrum.slowest.push_back(in_time_units(stats_.scalars[i].estimate()));
    return spectrum;
  }

  // The run in a few lines on standard output: the averages of energy,
  // enstrophy and sigma, and the largest and smallest exponent computed.
  void print() const {
    std::printf("truncation N = %d (D = %d), friction mode %d: %s counted after %s\n", t_.n(), t_.dimension(),
                static_cast<int>(o_.mode), quantity(std::max(0LL, step_ - o_.transient_steps), "step").c_str(),
                quantity(std::min(step_, o_.transient_steps), "transient step").c_str());
    for (int i : {kEnergy, kEnstrophy, kSigma}) {
      const ns48::Estimate e = in_time_units(stats_.scalars[i].estimate());
      std::printf("average %-10s %.10g +- %.2g%s\n", kScalarNames[i], e.mean, e.error,
                  e.reliable ? "" : "   (not reliable: too short to trust)");
    }
    if (!lyapunov_ || stats_.exponents.front().estimate().count == 0) return;
    const std::vector<double> x = exponents();
    std::printf("Lyapunov exponents (%d of %d): largest %.6g, smallest computed %.6g\n", lyapunov_->vectors(),
                solver_.dimension(), x.front(), x.back());
  }

 private:
  static tr::Parameters parameters(const Options& o) {
    tr::Parameters p;
    p.enstrophy_target = o.enstrophy_target;
    p.energy_target = o.energy_target;
    return p;
  }

  void advance() {
    if (lyapunov_) {
      if (!lyapunov_->step(u_.data()))
        throw DegenerateError(format("a Lyapunov vector degenerated at step %lld", step_ + 1));
    } else {
      solver_.step(u_.data());
    }
    ++step_;
    const double E = tr::energy(t_, u_.data());
    if (!std::isfinite(E))
      throw NonFiniteError(format("the state is not finite at step %lld (t = %.17g)", step_,
                                  static_cast<double>(step_) * ns48::kTimeStep));
    if (step_ <= o_.transient_steps) {
      if (step_ == o_.transient_steps && lyapunov_) stats_.block_start = lyapunov_->sums();
      return;
    }
    if (lyapunov_ && stats_.block_start.empty()) stats_.block_start = lyapunov_->sums();
    observe(E);
    const long long counted = step_ - o_.transient_steps;
    if (lyapunov_ && counted % o_.block == 0 && counted % ns48::QR_INTERVAL == 0) close_block();
  }

  void observe(double E) {
    const double* F = solver_.forcing().data();
    std::vector<double> x(kScalars);
    x[kEnergy] = E;
    x[kEnstrophy] = tr::enstrophy(t_, u_.data());
    x[kFriction] = solver_.friction_coefficient(u_.data());
    x[kAlfa] = tr::alfa(t_, F, u_.data());
    x[kAlfak] = tr::alfak(t_, F, u_.data());
    x[kSigma] = solver_.contraction_rate(u_.data());
    for (int i = 0; i < kScalars; ++i) stats_.scalars[i].add(x[i]);
    const std::vector<double> shells = tr::shell_energies(t_, u_.data());
    for (size_t i = 0; i < shells.size(); ++i) stats_.shells[i].add(shells[i]);
    const long long counted = step_ - o_.transient_steps;
    if (counted % o_.sample != 0) return;
    const double t = static_cast<double>(step_) * ns48::kTimeStep;
    observables_ += row(t, x);
    shells_ += row(t, shells);
  }

  void close_block() {
    const std::vector<double>& now = lyapunov_->sums();
    const double time = static_cast<double>(o_.block) * ns48::kTimeStep;
    for (size_t j = 0; j < now.size(); ++j) stats_.exponents[j].add((now[j] - stats_.block_start[j]) / time);
    stats_.block_start = now;
  }

  std::vector<double> exponents() const {
    std::vector<double> x;
    for (const ns48::SeriesStatistics& s : stats_.exponents) x.push_back(s.estimate().mean);
    return x;
  }

  json summary(bool complete) const {
    const long long counted = std::max(0LL, step_ - o_.transient_steps);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    json averages = json::object();
    for (int i = 0; i < kScalars; ++i)
      averages[kScalarNames[i]] = estimate_json(in_time_units(stats_.scalars[i].estimate()));
    json k2 = json::array(), mean = json::array(), error = json::array(), tau = json::array(),
         reliable = json::array();
    for (size_t i = 0; i < stats_.shells.size(); ++i) {
      const ns48::Estimate e = in_time_units(stats_.shells[i].estimate());
      k2.push_back(t_.shell_norms()[i]);
      mean.push_back(json_number(e.mean));
      error.push_back(json_number(e.error));
      tau.push_back(json_number(e.tau_int));
      reliable.push_back(e.reliable);
    }
    const tr::Scope& scope = scope_;
    json j = {{"format", "ns48-summary"},
              {"format_version", kSummaryFormatVersion},
              {"program", "simulate"},
              {"version", NS48_VERSION},
              {"commit", NS48_COMMIT},
              {"complete", complete},
              {"truncation", t_.n()},
              {"dimension", t_.dimension()},
              {"reproducibility",
               {{"path", "truncated"},
                {"fftw_version", scope.fftw_version},
                {"fftw_plans", {{"forward", scope.forward_plan}, {"backward", scope.backward_plan}}},
                {"kernels", scope.kernels}}},
              {"parameters",
               {{"mode", o_.mode},
                {"truncation", t_.n()},
                {"enstrophy_target", o_.enstrophy_target},
                {"energy_target", o_.energy_target},
                {"viscosity", ns48::kViscosity},
                {"time_step", ns48::kTimeStep},
                {"seed", o_.seed},
                {"initial_state", o_.initial == InitialState::kFile ? "file" : "random"},
                {"state_file", o_.initial == InitialState::kFile ? json(o_.state_file) : json(nullptr)},
                {"transient_steps", o_.transient_steps},
                {"steps", o_.steps},
                {"block", o_.block},
                {"sample", o_.sample},
                {"spectra", spectra_name(o_.spectra)},
                {"exponents", lyapunov_ ? json(lyapunov_->vectors()) : json(nullptr)}}},
              {"run",
               {{"steps_done", step_},
                {"counted_steps", counted},
                {"counted_time", static_cast<double>(counted) * ns48::kTimeStep},
                {"wall_seconds", wall},
                {"steps_per_second", wall > 0 ? json_number(static_cast<double>(step_) / wall) : json(nullptr)}}},
              {"averages", averages},
              {"energy_spectrum", {{"k2", k2}, {"mean", mean}, {"error", error}, {"tau_int", tau}, {"reliable", reliable}}}};
    if (lyapunov_) j["spectra"] = {{"lyapunov", spectrum_summary()}};
    return j;
  }

  json spectrum_summary() const {
    json exponents = json::array(), errors = json::array(), tau = json::array(), reliable = json::array();
    double sum = 0;
    for (const ns48::SeriesStatistics& s : stats_.exponents) {
      const ns48::Estimate e = in_time_units(s.estimate(), o_.block);
      exponents.push_back(json_number(e.mean));
      errors.push_back(json_number(e.error));
      tau.push_back(json_number(e.tau_int));
      reliable.push_back(e.reliable);
      sum += e.mean;
    }
    const bool whole = lyapunov_->vectors() == solver_.dimension();
    return {{"exponents", exponents},
            {"errors", errors},
            {"tau_int", tau},
            {"reliable", reliable},
            {"vectors", lyapunov_->vectors()},
            {"whole", whole},
            // Only the whole spectrum sums to -<sigma>, and only it can be paired.
            {"sum", whole ? json_number(sum) : json(nullptr)},
            {"sigma", estimate_json(in_time_units(stats_.scalars[kSigma].estimate()))},
            {"counted_time", static_cast<double>(stats_.exponents.empty() ? 0 : stats_.exponents[0].estimate().count) *
                                 static_cast<double>(o_.block) * ns48::kTimeStep}};
  }

  const Options& o_;
  tr::Solver solver_;
  const tr::Truncation& t_;
  std::vector<double> u_;
  tr::Scope scope_;  // made once: it plans the transforms again
  std::unique_ptr<tr::Lyapunov> lyapunov_;
  std::unique_ptr<TruncatedClv> clv_;
  TruncatedStatistics stats_;
  std::string observables_, shells_;
  long long step_ = 0;
  std::chrono::steady_clock::time_point started_;
};

json modes_json(const tr::Truncation& t) {
  json modes = json::array();
  for (const tr::Mode& m : t.modes()) modes.push_back({m.k1, m.k2});
  return modes;
}

}  // namespace

void check_truncated_options(const Options& o) {
  if (o.truncation == 3) {
    if (o.exponents != 0)
      throw UsageError("--exponents: N = 3 runs the 48-mode library, whose Lyapunov spectrum is always whole");
    return;
  }
  const int N = o.truncation;
  auto refuse = [N](const std::string& what) {
    throw UsageError(what + " is not available at --truncation " + std::to_string(N) + " (only at N = 3)");
  };
  if (!o.resume_dir.empty()) refuse("--resume");
  if (o.snapshot_every != 0) refuse("--snapshot-every");
  if (o.spectra == Spectra::kLocal)
    throw UsageError("--spectra local: --truncation " + std::to_string(N) +
                     " computes the Lyapunov spectrum only (--spectra lyapunov, both or none)");
  if (o.spectra == Spectra::kNone && o.exponents != 0) throw UsageError("--exponents needs --spectra lyapunov");
  const int D = (2 * N + 1) * (2 * N + 1) - 1;
  if (o.exponents > D)
    throw UsageError(format("--exponents %d: the dimension at N = %d is %d", o.exponents, N, D));
  if (o.block % ns48::QR_INTERVAL != 0)
    throw UsageError(format("--block %lld: at --truncation N the blocks of the exponents end at QRs, every %d steps",
                            o.block, ns48::QR_INTERVAL));
  for (const ForcedMode& f : o.forcing)
    if (std::abs(f.k1) > N || std::abs(f.k2) > N)
      throw UsageError(format("--forcing %d,%d: the mode is outside the window |k1|, |k2| <= %d", f.k1, f.k2, N));
  check_truncated_clv(o);
}

json truncated_run_format_json(const Options& o) {
  const tr::Truncation t(o.truncation);
  json j = run_format_json();
  json& c = j["constants"];
  c["window"] = t.n();
  c["upper_half_modes"] = static_cast<int>(t.modes().size());
  c["dimension"] = t.dimension();
  c["upper_half_plane"] = modes_json(t);
  c["shells"] = t.shell_norms();
  c["truncation"] = t.n();
  c["grid"] = t.grid();
  json files = json::object();
  for (const char* name : kTruncatedFiles) files[name] = j["files"][name];
  files["shells"]["columns"] = shell_columns(t);
  files["state"] = {{"name", kCheckpointFile}, {"format", "records u k1 k2 re im, hex floats"}};
  j["files"] = files;
  return j;
}

int run_truncated(const Options& o, const volatile std::sig_atomic_t& stop) {
  TruncatedRun run(o);
  DirectoryLock lock = claim_new_run_directory(o.out_dir);
  remove_leftovers(o.out_dir);
  write_file_atomically(path_in(o.out_dir, kOptionsFile), options_file_text(o));
  write_file_atomically(path_in(o.out_dir, kRunFormatFile), truncated_run_format_json(o).dump(2) + "\n");
  if (o.clv.on) run.start_clv();
  bool complete = run.run(stop);
  if (complete && o.clv.on) complete = run_clv_backward(o, run.step(), run.clv_spectrum(), stop);
  run.write(complete);
  if (!o.quiet) run.print();
  if (complete && o.clv.on && !o.quiet) print_clv_summary(o);
  if (!complete) {
    std::fprintf(stderr, "simulate: stopped at step %lld of %lld; the outputs of the steps done are in %s\n",
                 run.step(), o.transient_steps + o.steps, o.out_dir.c_str());
    return 128 + stop;
  }
  return kDone;
}

}  // namespace simulate
