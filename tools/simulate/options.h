// The command line of simulate: what one run does, and how it is recorded in
// the run's "options" file so that the run can be repeated or resumed.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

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

struct Options {
  int mode = 1;                        // friction mode 0..3
  long long steps = 100LL << 13;       // counted steps, after the transient
  long long transient_steps = 0;       // integrated, not counted
  std::vector<ForcedMode> forcing{{kDefaultForcedK1, kDefaultForcedK2, kDefaultAmplitude, 0.0}};
  unsigned seed = 1;                   // random initial state and srand()
  std::string state_file;              // empty: random initial state
  std::string out_dir = "run";
  bool tangent = true;                 // jacob + ogs at every step
  long long block = 1LL << 13;         // steps per record of "series"
  long long sample = 1LL << 10;        // steps between rows of "observables"
  long long checkpoint_every = 10LL << 13;  // steps between checkpoints
  bool quiet = false;
  bool profile = false;                // time split of a step in the summary
  std::string resume_dir;              // non-empty: continue the run there
  bool steps_given = false;            // --steps or --duration on the command line
  bool help = false;
};

// A bad command line or options file; main() prints it and exits with status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses the command line (argv[0] excluded). Throws UsageError naming the
// offending option. With --resume only --steps, --duration, --quiet and
// --profile may be given besides it.
Options parse_command_line(const std::vector<std::string>& args);

// The text of --help: every option with its default.
std::string help_text();

// The options file: one "--flag value" per line, every option that affects
// the outputs, doubles as hex floats so that a re-read gives the same bits.
std::string options_file_text(const Options& o);

// Reads an options file written by options_file_text(); out_dir is not in
// it and stays as in `base`. Throws UsageError naming the file and line.
Options read_options_file(const std::string& path, const Options& base);

}  // namespace simulate
