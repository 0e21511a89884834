// The command line of simulate: what one run does, and how it is recorded in
// the run's "options" file so that the run can be repeated or resumed.
#pragma once

#include <string>
#include <vector>

#include "errors.h"
#include "run_layout.h"
#include "solver/constants.h"
#include "solver/friction.h"
#include "solver/friction_modes.h"
#include "solver/records.h"

namespace simulate {

// One forced mode k with amplitude F(k) = re + i im; the driver sets
// F(-k) = conj(F(k)) itself.
struct ForcedMode {
  int k1 = 0;
  int k2 = 0;
  double re = 0.0;
  double im = 0.0;
};

// The calibrated default forcing: one pair at k = (2, -1) with a real amplitude.
inline constexpr int kDefaultForcedK1 = 2;
inline constexpr int kDefaultForcedK2 = -1;
inline constexpr double kDefaultAmplitude = 0.72;

// The exponents a run computes beside its observables and sigma.
enum class Spectra {
  kLocal,     // jacob and ogs at every step: the local exponents
  kLyapunov,  // rk_tangent at every step, a QR every QR_INTERVAL steps: the Lyapunov exponents
  kBoth,
  kNone,
};
// "local", "lyapunov", "both", "none": the value of --spectra.
const char* spectra_name(Spectra s);

inline bool computes(Spectra s, SpectrumKind k) {
  return s == Spectra::kBoth || s == (k == kLocalSpectrum ? Spectra::kLocal : Spectra::kLyapunov);
}
inline bool has_local(Spectra s) { return computes(s, kLocalSpectrum); }
inline bool has_lyapunov(Spectra s) { return computes(s, kLyapunovSpectrum); }

// Where the trajectory starts.
enum class InitialState {
  kAttractor,  // the state on the attractor of the default forcing built into simulate
  kRandom,     // a random state drawn from the seed
  kFile,       // a state file
};

// The covariant Lyapunov vectors of a window of the run (--clv). The pass
// starts at step 0 with the Lyapunov vectors: a forward transient, the
// window, a backward transient, each a whole number of points `every` apart.
struct ClvOptions {
  bool on = false;
  long long forward_steps = 150LL << 13;
  long long window_steps = 0;  // 0 until resolved: the rest of the run
  long long backward_steps = 100LL << 13;
  long long every_steps = 1LL << 9;  // 1/16 time unit
  bool keep_factors = false;
  std::vector<int> vectors;       // the vectors of which snapshots are written
  long long snapshot_every = 0;   // steps between snapshots in the window; 0: none
  bool given = false;             // a --clv-... flag was given
};

struct Options {
  ns48::FrictionMode mode = ns48::kConstantEnstrophy;  // friction mode 0..3
  double enstrophy_target = ns48::EN;  // the enstrophy mode 1 holds
  double energy_target = ns48::Ee;     // the energy mode 3 holds
  long long steps = 100LL << 13;       // counted steps, after the transient
  long long transient_steps = 0;       // integrated, not counted
  std::vector<ForcedMode> forcing{{kDefaultForcedK1, kDefaultForcedK2, kDefaultAmplitude, 0.0}};
  unsigned seed = 1;                   // random initial state and srand()
  InitialState initial = InitialState::kAttractor;
  std::string state_file;              // the file of InitialState::kFile
  std::string out_dir = "run";
  Spectra spectra = Spectra::kBoth;
  long long block = 1LL << 13;         // steps per record of "series"
  long long sample = 1LL << 10;        // steps between rows of "observables"
  long long checkpoint_every = 10LL << 13;  // steps between checkpoints
  long long snapshot_every = 0;        // steps between snapshots of the state; 0: none
  long long convergence_every = 10LL << 13;  // counted steps between rows of the convergence tables
  ClvOptions clv;
  int truncation = 3;                  // the window |k1|, |k2| <= N; 3: the 48-mode library
  int exponents = 0;                   // --exponents: the largest K Lyapunov exponents; 0: all
  bool quiet = false;
  double progress_seconds = 0.0;       // --progress: seconds between progress lines; 0: the default rate
  bool profile = false;                // time split of a step in the summary
  std::string resume_dir;              // non-empty: continue the run there
  std::string options_file;            // --options: the options file the command line starts from
  bool steps_given = false;            // --steps or --duration on the command line
  bool help = false;        // --help or -h: the help text
  bool version = false;     // --version: the version and the commit
  bool run_format = false;  // --run-format: the description of the run directory
};

// The member of Options that holds the target of the quantity h; the
// enstrophy target for a mode that holds nothing (which never reads it).
constexpr double Options::*target_of(ns48::Held h) {
  return h == ns48::Held::kEnergy ? &Options::energy_target : &Options::enstrophy_target;
}
// The target o.mode holds.
inline double held_target(const Options& o) { return o.*target_of(ns48::held_quantity(o.mode)); }

// Parses the command line (argv[0] excluded). With --options FILE the
// file's options come first and the other flags of the command line
// override them. Throws UsageError naming the offending option: a flag
// given twice (--forcing excepted), two flags that set the same thing,
// a control character in a path, a step total that does not fit in 64 bits,
// --enstrophy outside mode 1 and --energy outside mode 3. A target that an
// options file gives for its own mode is dropped when the command line
// chooses another mode. With --resume only --steps, --duration, --quiet,
// --progress and --profile may be given besides it.
Options parse_command_line(const std::vector<std::string>& args);

// The text of --help: every option with its default, and the exit statuses.
std::string help_text();

// The options that define the trajectory: every line of the options file
// except the counted time, which a resume may extend. A checkpoint records
// them, so that a resume can tell when the options file was changed.
std::vector<std::string> recipe_lines(const Options& o);

// The options file: one "--flag value" per line, every option that affects
// the outputs, doubles in the shortest decimal that reads back exactly.
std::string options_file_text(const Options& o);

// Reads an options file written by options_file_text() (or by an older
// simulate, with hex floats); out_dir, quiet and profile are not in it and
// stay as in `base`. A file that names no spectra is one of a simulate that
// computed the local spectrum whenever --no-tangent was not given: it reads
// as --spectra local. The file must be a regular file within
// kOptionsFileLimits (run_file_io.h), and under Links::refuse (the file of a
// run directory) no symbolic link. Throws UsageError naming the file and line.
Options read_options_file(const std::string& path, const Options& base, ns48::Links links = ns48::Links::follow);

// `path`, when the options file can record it: not empty, and no control
// character (a line break would end its line). Throws UsageError naming
// `flag` and describing the path as `what` otherwise.
std::string recordable_path(const std::string& flag, const std::string& path, const char* what);

// The options of the run that cmd.resume_dir holds, read from its options
// file, with the counted time of the command line when it gives one, and
// its out-of-file settings (quiet, progress, profile). Throws UsageError.
Options resumed_options(const Options& cmd);

// Throws UsageError when transient_steps + steps does not fit in a long long.
void check_step_total(const Options& o);

}  // namespace simulate
