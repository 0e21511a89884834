#include "truncated_run.h"

#include <array>
#include <filesystem>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "errors.h"
#include "ns48_version.h"
#include "observables.h"
#include "outputs.h"
#include "progress.h"
#include "run_directory.h"
#include "run_layout.h"
#include "run_format.h"
#include "run_state.h"
#include "run_statistics.h"
#include "scope.h"
#include "run_file_io.h"
#include "solver/records.h"
#include "solver/reproducibility.h"
#include "solver/statistics.h"
#include "solver/truncated/truncated.h"
#include "summary.h"
#include "text.h"
#include "truncated_clv.h"

namespace simulate {
namespace {

using json = nlohmann::ordered_json;
namespace tr = ns48::truncated;

// The files a truncated run writes, by their keys in run-format.json:
// those of the 48-mode run that have a meaning at any N, under its names and
// formats (not the parameter sheet, which is the 16-point grid's), each
// when the run's options ask for it.
enum class WrittenWith { kAnyOptions, kLyapunov, kSnapshots };
struct TruncatedFile {
  const char* name;  // as in kRunFiles
  const char* key;   // in run-format.json's files
  WrittenWith with;
};
constexpr TruncatedFile kTruncatedFiles[] = {
    {kOptionsFile, "options", WrittenWith::kAnyOptions},
    {kCheckpointFile, "checkpoint", WrittenWith::kAnyOptions},
    {kLockFile, "lock", WrittenWith::kAnyOptions},
    {kSummaryFile, "summary", WrittenWith::kAnyOptions},
    {kObservablesFile, "observables", WrittenWith::kAnyOptions},
    {kShellsFile, "shells", WrittenWith::kAnyOptions},
    {kSeriesFile, "series", WrittenWith::kAnyOptions},
    {kSpectrumFiles[kLyapunovSpectrum].spectrum, "spectrum.lyapunov", WrittenWith::kLyapunov},
    {kSpectrumFiles[kLyapunovSpectrum].convergence, "convergence.lyapunov", WrittenWith::kLyapunov},
    {kSnapshotsDirectory, "snapshots", WrittenWith::kSnapshots},
    {kRunFormatFile, "run_format", WrittenWith::kAnyOptions},
    {kReadmeFile, "readme", WrittenWith::kAnyOptions},
};

std::vector<TruncatedFile> written_files(const Options& o) {
  std::vector<TruncatedFile> files;
  for (const TruncatedFile& f : kTruncatedFiles)
    if (f.with == WrittenWith::kAnyOptions || (f.with == WrittenWith::kLyapunov && has_lyapunov(o.spectra)) ||
        (f.with == WrittenWith::kSnapshots && o.snapshot_every > 0))
      files.push_back(f);
  if (o.clv.on) files.push_back({kClvSummaryFile, "clv", WrittenWith::kAnyOptions});
  return files;
}

// The rows of kRunFiles that a truncated run of options o writes, in the README's order.
std::vector<RunFile> written_run_files(const Options& o) {
  std::vector<RunFile> rows;
  for (const RunFile& r : kRunFiles)
    for (const TruncatedFile& f : written_files(o))
      if (std::string(r.name) == f.name) rows.push_back(r);
  return rows;
}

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

// The state of a state file of truncation N, as a truncated run writes it
// (its checkpoint, or a snapshot): records "u k1 k2 re im" giving every mode
// of the upper half plane once; lines starting with '#' and empty lines are
// comments, and so are a checkpoint's other records.
std::vector<double> read_truncated_state(const std::string& path, const tr::Truncation& t) {
  const std::string text = read_input_file(path, ns48::kRecordFileLimits, ns48::Links::follow);
  std::vector<double> u(static_cast<size_t>(t.dimension()), 0.0);
  std::vector<bool> given(t.modes().size(), false);
  bool checkpoint = false;
  try {
    ns48::for_each_record_in("--state " + path, text, [&](const ns48::Record& r) {
      if (r.key() == checkpoint_magic()) checkpoint = true;
      if (checkpoint && r.key() != "u") return;
      if (r.key() != "u" || r.size() != 5) r.fail("expected a record 'u k1 k2 re im'");
      const long long k1 = r.integer(1), k2 = r.integer(2);
      const int s = std::abs(k1) <= t.n() && std::abs(k2) <= t.n() ? t.index(static_cast<int>(k1), static_cast<int>(k2))
                                                                    : -1;
      if (s < 0) r.fail(format("mode (%lld, %lld) is not of the upper half plane of N = %d", k1, k2, t.n()));
      if (given[s]) r.fail(format("mode (%lld, %lld) is given twice", k1, k2));
      u[2 * static_cast<size_t>(s)] = r.real(3);
      u[2 * static_cast<size_t>(s) + 1] = r.real(4);
      given[s] = true;
    });
  } catch (const ns48::StateFileError& e) {
    throw UsageError(e.what());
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

// What a truncated run's bits depend on, in the parts of the 48-mode run's
// scope (so that a resume elsewhere is told as there): its FFTW plans, its
// kernels' instruction set as its "simd", the C library and the compiler as
// the library records them.
ns48::ReproducibilityScope truncated_scope(const tr::Scope& scope) {
  ns48::ReproducibilityScope s = ns48::reproducibility_scope();
  s.fftw_version = scope.fftw_version;
  s.fftw_forward_plan = scope.forward_plan;
  s.fftw_backward_plan = scope.backward_plan;
  s.simd = scope.kernels;
  return s;
}

// The scope of summary.json: the method of the quadratic term (which N
// chooses) before the parts of the run's scope.
json reproducibility_json(const RunScope& scope, const std::string& quadratic_term) {
  const ns48::ReproducibilityScope& s = scope.start;
  json j = {{"path", "truncated"},
            {"quadratic_term", quadratic_term},
            {"fftw_version", s.fftw_version},
            {"fftw_plans", {{"forward", s.fftw_forward_plan}, {"backward", s.fftw_backward_plan}}},
            {"kernels", s.simd},
            {"libc", s.libc},
            {"simd", s.simd},
            {"compiler", s.compiler}};
  if (!scope.differed.empty()) j["differed_on_resume"] = scope.differed;
  return j;
}

// The 48-mode summary with what only a truncated run has: its truncation
// and dimension, the parameters of N and K, and the vectors of its spectrum.
json with_truncation(const json& summary, const Geometry& g) {
  json j = json::object();
  for (const auto& [key, value] : summary.items()) {
    j[key] = value;
    if (key == "complete") {
      j["truncation"] = g.truncation;
      j["dimension"] = g.dimension;
    }
  }
  json parameters = json::object();
  for (const auto& [key, value] : summary["parameters"].items()) {
    parameters[key] = value;
    if (key == "mode") parameters["truncation"] = g.truncation;
  }
  const bool lyapunov = summary["spectra"].contains(kSpectrumFiles[kLyapunovSpectrum].kind);
  parameters["exponents"] = lyapunov ? json(g.exponents) : json(nullptr);
  j["parameters"] = parameters;
  if (lyapunov) {
    json& l = j["spectra"][kSpectrumFiles[kLyapunovSpectrum].kind];
    l["vectors"] = g.exponents;
    l["whole"] = g.whole();
  }
  return j;
}

// One run on the truncated path: the state, the Lyapunov vectors, the
// statistics and the appended files, kept as the 48-mode run keeps them
// (sigma by the trapezoid rule, the exponents one sample per QR interval,
// the series by blocks), so that its directory reads as one.
class TruncatedRun {
 public:
  // From the start of options o, or, when `checkpoint` is not empty, from
  // that checkpoint of the run (throws UsageError when it is refused).
  TruncatedRun(const Options& o, Appenders& out, const std::string& checkpoint = "")
      : o_(o),
        g_(geometry(o)),
        solver_(o.truncation, forcing_coordinates(tr::Truncation(o.truncation), o.forcing), o.mode,
                parameters(o)),
        t_(solver_.truncation()),
        u_(checkpoint.empty() ? start_state(solver_, o) : std::vector<double>(static_cast<size_t>(g_.dimension))),
        stats_(o.spectra, o.mode, g_),
        out_(out) {
    if (has_lyapunov(o.spectra)) lyapunov_ = std::make_unique<tr::Lyapunov>(solver_, g_.exponents, ns48::QR_INTERVAL);
    const tr::Scope path = tr::scope(o.truncation);  // made once: it plans the transforms again
    scope_.start = truncated_scope(path);
    quadratic_term_ = path.quadratic_term;
    if (!checkpoint.empty()) restore(checkpoint);
    progress_ = std::make_unique<Progress>(step_, total_steps(), o.quiet, o.out_dir, o.progress_seconds);
    sigma_ = solver_.contraction_rate(u_.data());
  }

  // Steps until done or stopped, with a checkpoint every --checkpoint-every
  // steps; true when done.
  bool run(const volatile std::sig_atomic_t& stop) {
    while (step_ < total_steps()) {
      if (stop != 0) return false;
      advance();
      if (step_ % o_.checkpoint_every == 0) checkpoint(false);
      progress_->update(step_);
    }
    return true;
  }

  // Flushes the tables, rewrites the spectrum, the checkpoint and
  // summary.json. Throws NonFiniteError, writing none of them, when the
  // state or a vector is not finite.
  void checkpoint(bool complete) {
    lengths_ = out_.flush();
    const std::string text = checkpoint_text();
    const RunEstimates e = stats_.estimate();
    const auto& lyapunov = e.spectra[kLyapunovSpectrum];
    if (lyapunov && lyapunov->sum.count > 0) write_spectrum(o_.out_dir, kLyapunovSpectrum, *lyapunov);
    write_file_atomically(path_in(o_.out_dir, kCheckpointFile), text);
    write_summary(complete);
  }

  void write_summary(bool complete) const {
    const json summary = summary_json(o_, step_, reproducibility_json(scope_, quadratic_term_), stats_.estimate(), wall_time(), complete);
    simulate::write_summary(o_, with_truncation(summary, g_));
  }

  // Ends the progress line on a terminal.
  void finish_progress() { progress_->finish(); }

  long long step() const { return step_; }
  long long counted() const { return step_ > o_.transient_steps ? step_ - o_.transient_steps : 0; }
  const OutputLengths& lengths() const { return lengths_; }
  long long total_steps() const { return o_.transient_steps + o_.steps; }

  // --clv: the forward pass from here on, in the claimed directory.
  void start_clv() { clv_ = std::make_unique<TruncatedClv>(o_, *lyapunov_); }
  // What the backward pass takes of the run (clv_pass.h).
  ClvSpectrum clv_spectrum() const { return simulate::clv_spectrum(stats_.estimate()); }

  // The 48-mode run's lines on standard output, after one naming N.
  void print() const {
    std::printf("truncation N = %d (D = %d)\n", t_.n(), t_.dimension());
    print_summary(o_, stats_.estimate(), counted(), wall_time());
  }

 private:
  static tr::Parameters parameters(const Options& o) {
    tr::Parameters p;
    p.enstrophy_target = o.enstrophy_target;
    p.energy_target = o.energy_target;
    return p;
  }

  WallTime wall_time() const { return {progress_->seconds(), progress_->steps_per_second(step_)}; }

  void advance() {
    if (lyapunov_) {
      if (!lyapunov_->step(u_.data()))
        throw DegenerateError(format("a Lyapunov vector degenerated at step %lld", step_ + 1));
    } else {
      solver_.step(u_.data());
    }
    ++step_;
    const std::array<double, kScalars> x = observe();
    // The mean of sigma over the step, by the trapezoid rule, as the 48-mode run takes it.
    const double sigma = 0.5 * (sigma_ + x[kSigma]);
    sigma_ = x[kSigma];
    record(x, sigma);
    if (lyapunov_) {
      interval_sigma_ += sigma;
      if (step_ % ns48::QR_INTERVAL == 0) close_interval();
    }
    write_convergence_row();
  }

  // The observables of the state, by Scalar. Throws NonFiniteError when one is not finite.
  std::array<double, kScalars> observe() const {
    const double* F = solver_.forcing().data();
    std::array<double, kScalars> x{};
    x[kEnergy] = tr::energy(t_, u_.data());
    x[kEnstrophy] = tr::enstrophy(t_, u_.data());
    x[kFriction] = solver_.friction_coefficient(u_.data());
    x[kAlfa] = tr::alfa(t_, F, u_.data());
    x[kAlfak] = tr::alfak(t_, F, u_.data());
    x[kSigma] = solver_.contraction_rate(u_.data());
    for (double v : x)
      if (!std::isfinite(v))
        throw NonFiniteError(format("the state is not finite at step %lld (t = %.17g)", step_,
                                    static_cast<double>(step_) * ns48::kTimeStep));
    return x;
  }

  void record(const std::array<double, kScalars>& x, double sigma) {
    if (o_.snapshot_every > 0 && step_ % o_.snapshot_every == 0) write_snapshot();
    const long long counted = this->counted();
    if (counted == 0) return;
    const std::vector<double> shells = tr::shell_energies(t_, u_.data());
    stats_.add_step(x, shells, sigma, {});
    const double t = static_cast<double>(step_) * ns48::kTimeStep;
    block_sigma_ += sigma;
    if (++block_steps_ == o_.block) {
      out_.series_record(t, block_sigma_ / static_cast<double>(o_.block));
      block_steps_ = 0;
      block_sigma_ = 0.0;
    }
    if (counted % o_.sample == 0) out_.sample_rows(t, x, shells);
  }

  // snapshots/u-STEP.state, in the 48-mode snapshot's form: a state file of
  // this N that names its step and time.
  void write_snapshot() const {
    std::string text = format("# ns48 state: u k1 k2 re im for the %d modes of the upper half plane of N = %d, "
                              "hex floats\n",
                              static_cast<int>(t_.modes().size()), t_.n());
    std::istringstream comment(snapshot_comment(step_));
    for (std::string line; std::getline(comment, line);) text += "# " + line + "\n";
    text += state_records();
    write_file_atomically(snapshot_path(o_.out_dir, step_), text);
  }

  // The state as the records of its upper half plane.
  std::string state_records() const {
    std::string records;
    for (size_t s = 0; s < t_.modes().size(); ++s)
      records += state_record(t_.modes()[s].k1, t_.modes()[s].k2, u_[2 * s], u_[2 * s + 1]);
    return records;
  }

  void close_interval() {
    const double sigma = interval_sigma_ / ns48::QR_INTERVAL;
    interval_sigma_ = 0.0;
    if (!interval_counted(step_, o_)) return;
    std::vector<double> log_r;
    for (double r : lyapunov_->lengths()) log_r.push_back(std::log(r));
    stats_.add_interval(log_r, sigma);
  }

  void write_convergence_row() {
    const long long counted = this->counted();
    if (!lyapunov_ || counted == 0 || counted % o_.convergence_every != 0) return;
    const RunEstimates e = stats_.estimate();
    const SpectrumEstimate& l = *e.spectra[kLyapunovSpectrum];
    if (l.sum.count > 0) out_.convergence_row(kLyapunovSpectrum, static_cast<double>(step_) * ns48::kTimeStep, l);
  }

  // The checkpoint: the 48-mode run's records, the state as the upper half
  // plane (a state file of this N), the Lyapunov vectors as K rows of D.
  std::string checkpoint_text() const {
    const std::string state = state_records();
    const std::vector<double> vectors = lyapunov_ ? lyapunov_->tangent_vectors() : std::vector<double>{};
    return simulate::checkpoint_text({step_, lengths_, block_steps_, block_sigma_, interval_sigma_, false, stats_,
                                      scope_, state, nullptr, &vectors, g_.exponents, g_.dimension, nullptr},
                                     o_);
  }

  void restore(const std::string& path) {
    const ns48::ReproducibilityScope here = scope_.start;
    const std::string text = read_input_file(path, ns48::kRecordFileLimits, ns48::Links::refuse);
    std::vector<double> vectors(static_cast<size_t>(g_.exponents) * static_cast<size_t>(g_.dimension));
    bool qr_due = false;
    const CheckpointTarget target{step_, lengths_, block_steps_, block_sigma_, interval_sigma_, qr_due, stats_,
                                  scope_, t_.n(), t_.modes().size(),
                                  [this](int k1, int k2, double re, double im) {
                                    const int s = t_.index(k1, k2);
                                    if (s < 0) return false;
                                    u_[2 * static_cast<size_t>(s)] = re;
                                    u_[2 * static_cast<size_t>(s) + 1] = im;
                                    return true;
                                  },
                                  g_.dimension, nullptr, &vectors, g_.exponents, nullptr};
    read_checkpoint(path, text, target, o_);
    // A checkpoint of this path is written after whole QRs only.
    if (qr_due) throw UsageError(path + ": a QR is due, which a checkpoint of --truncation N never holds");
    if (!(tr::enstrophy(t_, u_.data()) > 0)) throw UsageError(path + ": the state is zero");
    if (lyapunov_) lyapunov_->restore(vectors, step_);
    warn_if_elsewhere(scope_, here, path);
  }

  const Options& o_;
  Geometry g_;
  tr::Solver solver_;
  const tr::Truncation& t_;
  std::vector<double> u_;
  RunStatistics stats_;
  RunScope scope_;  // the scope of the machine the run started on
  std::string quadratic_term_;  // how the path forms the quadratic term at N
  std::unique_ptr<tr::Lyapunov> lyapunov_;
  std::unique_ptr<TruncatedClv> clv_;
  Appenders& out_;
  OutputLengths lengths_;  // of the tables at the last checkpoint
  long long step_ = 0;
  std::unique_ptr<Progress> progress_;  // from the step this process starts at
  double sigma_ = 0.0;          // the contraction rate of the state
  double interval_sigma_ = 0.0;  // the sum of sigma over the open QR interval
  long long block_steps_ = 0;   // counted steps in the open series block
  double block_sigma_ = 0.0;    // the sum of their sigma
};

json modes_json(const tr::Truncation& t) {
  json modes = json::array();
  for (const tr::Mode& m : t.modes()) modes.push_back({m.k1, m.k2});
  return modes;
}

}  // namespace

void settle_truncated_spectra(Options& o) {
  if (o.truncation != 3 && o.spectra == Spectra::kBoth) o.spectra = Spectra::kLyapunov;
}

void check_truncated_options(const Options& o) {
  if (o.truncation == 3) {
    if (o.exponents != 0)
      throw UsageError("--exponents: N = 3 runs the 48-mode library, whose Lyapunov spectrum is always whole");
    return;
  }
  const int N = o.truncation;
  if (o.spectra == Spectra::kLocal)
    throw UsageError("--spectra local: --truncation " + std::to_string(N) +
                     " computes the Lyapunov spectrum only (--spectra lyapunov, both or none)");
  if (o.spectra == Spectra::kNone && o.exponents != 0) throw UsageError("--exponents needs --spectra lyapunov");
  const int D = (2 * N + 1) * (2 * N + 1) - 1;
  if (o.exponents > D)
    throw UsageError(format("--exponents %d: the dimension at N = %d is %d", o.exponents, N, D));
  for (const ForcedMode& f : o.forcing)
    if (std::abs(f.k1) > N || std::abs(f.k2) > N)
      throw UsageError(format("--forcing %d,%d: the mode is outside the window |k1|, |k2| <= %d", f.k1, f.k2, N));
  check_truncated_clv(o);
}

Geometry geometry(const Options& o) {
  if (o.truncation == 3) return {};
  const tr::Truncation t(o.truncation);
  return {t.n(), t.dimension(), t.shell_norms(), o.exponents > 0 ? o.exponents : t.dimension()};
}

json truncated_run_format_json(const Options& o) {
  const tr::Truncation t(o.truncation);
  json j = run_format_json(geometry(o));
  json& c = j["constants"];
  c["window"] = t.n();
  c["upper_half_modes"] = static_cast<int>(t.modes().size());
  c["dimension"] = t.dimension();
  c["upper_half_plane"] = modes_json(t);
  c["shells"] = t.shell_norms();
  c["truncation"] = t.n();
  c["grid"] = t.grid();
  json files = json::object();
  for (const TruncatedFile& f : written_files(o)) files[f.key] = j["files"][f.key];
  j["files"] = files;
  return j;
}

namespace {

// The run from its first step or its checkpoint to the end or a stop, with
// the descriptive files written first: the exit status.
int run_to_end(TruncatedRun& run, Appenders& out, const Options& o, bool from_checkpoint,
               const volatile std::sig_atomic_t& stop) {
  write_file_atomically(path_in(o.out_dir, kOptionsFile), options_file_text(o));
  write_readme(o.out_dir, o, written_run_files(o));
  write_file_atomically(path_in(o.out_dir, kRunFormatFile), truncated_run_format_json(o).dump(2) + "\n");
  if (from_checkpoint) {
    out.reopen(o.out_dir, o, run.lengths());
    run.write_summary(false);
  } else {
    out.create(o.out_dir, o);
    if (o.clv.on) run.start_clv();
    run.checkpoint(false);
  }
  bool complete = run.run(stop);
  if (complete && o.clv.on) complete = run_clv_backward(o, run.step(), run.clv_spectrum(), stop);
  run.checkpoint(complete);
  out.close();
  run.finish_progress();
  if (!o.quiet) run.print();
  if (complete && o.clv.on && !o.quiet) print_clv_summary(o);
  if (!complete && o.clv.on) {
    std::fprintf(stderr, "simulate: stopped at step %lld of %lld; the outputs of the steps done are in %s\n",
                 run.step(), run.total_steps(), o.out_dir.c_str());
    return 128 + stop;
  }
  if (!complete) {
    std::fprintf(stderr,
                 "simulate: stopped at step %lld of %lld; checkpoint and outputs written to %s; continue with: "
                 "simulate --resume %s\n",
                 run.step(), run.total_steps(), o.out_dir.c_str(), o.out_dir.c_str());
    return 128 + stop;
  }
  return kDone;
}

}  // namespace

int run_truncated(const Options& cmd, const volatile std::sig_atomic_t& stop) {
  Options o = cmd;
  // The truncated path has no attractor state: it starts from a random one.
  if (o.initial == InitialState::kAttractor) o.initial = InitialState::kRandom;
  if (o.initial == InitialState::kFile)
    o.state_file = recordable_path("--state", std::filesystem::absolute(o.state_file).string(), "absolute file name");
  Appenders out;
  TruncatedRun run(o, out);
  DirectoryLock lock = claim_new_run_directory(o.out_dir);
  remove_leftovers(o.out_dir);
  return run_to_end(run, out, o, false, stop);
}

// As the 48-mode run resumes (main.cpp): the options from the directory,
// only the counted time may grow; without a checkpoint a run that has no
// results starts again.
int resume_truncated(const Options& cmd, const volatile std::sig_atomic_t& stop) {
  const std::string& dir = cmd.resume_dir;
  DirectoryLock lock = lock_run_directory(dir);
  remove_leftovers(dir);
  const Options o = resumed_options(cmd);
  // The covariant vectors' pass keeps its factors' product in memory only.
  if (o.clv.on) throw UsageError("--resume: a run with --clv at --truncation N does not continue; start it again");
  const std::string checkpoint = path_in(dir, kCheckpointFile);
  const bool from_checkpoint = std::filesystem::exists(checkpoint);
  if (!from_checkpoint && holds_results(dir))
    throw UsageError("cannot resume: " + checkpoint + " is missing, but the run in " + dir +
                     " has results; without its checkpoint it cannot continue");
  Appenders out;
  TruncatedRun run(o, out, from_checkpoint ? checkpoint : "");
  if (o.steps < run.counted())
    throw UsageError("--resume: the run in " + dir + " has already counted " + quantity(run.counted(), "step") +
                     ", more than the " + std::to_string(o.steps) + " asked for");
  remove_snapshots_after(dir, run.step());
  return run_to_end(run, out, o, from_checkpoint, stop);
}

}  // namespace simulate
