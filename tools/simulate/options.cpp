/*
 * Turns command lines and options files into one checked Options value, and writes such a value
 * back as the text of an options file. Both sources go through the same flag table: an argument or
 * a line is matched to a Flag, and a FlagParser applies it on top of a base, refusing two flags of
 * one source that set the same thing. Checks that compare options with each other wait until a
 * source is fully applied, because flags may come in any order. The same table produces the flag
 * list of the help text, and what recipe_lines writes must stay readable by parse_options_line.
 */
#include "options.h"

#include "solver/truncated/truncated.h"
#include "truncated_run.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>

#include "clv_options.h"
#include "solver/constants.h"
#include "solver/clv.h"
#include "run_directory.h"
#include "run_file_io.h"
#include "run_statistics.h"
#include "solver/tangent.h"
#include "text.h"

namespace simulate {
namespace {

// A double, so that conversions between times and steps are done in floating point; as a power of
// two (2^13 = 8192) it scales a time without rounding it.
constexpr double kStepsPerUnit = ns48::HINV;
// Beyond this a step count no longer fits comfortably in 64 bits.
constexpr double kMaxTimeUnits = 1e12;

// The first line of the options files of the simulate that wrote hex floats
// and started from a random state by default.
constexpr const char* kHexFloatHeader = "# simulate options of this run, one per line; doubles as hex floats.";

// Numbers are the whole argument: " 5" and "5 " are refused alike.
void check_no_spaces(const std::string& flag, const std::string& text) {
  // strtod and strtoll skip leading blanks by themselves, so without this " 5" would pass. The
  // casts matter because isspace is undefined for a negative char. Empty text passes here and is
  // refused by the callers.
  if (!text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) ||
                        std::isspace(static_cast<unsigned char>(text.back()))))
    throw UsageError(flag + ": '" + text + "' has spaces around the number");
}

// Reads whatever strtod reads, hex floats such as 0x1p-2 included, provided that nothing is left
// over. The result is finite, so callers need to test only its range.
double parse_double(const std::string& flag, const std::string& text) {
  check_no_spaces(flag, text);
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this number's.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // For empty text end points at the terminating zero, as after a complete number, so emptiness
  // needs a test of its own; otherwise it would read as 0.
  if (text.empty() || *end != '\0') throw UsageError(flag + ": '" + text + "' is not a number");
  // ERANGE is also allowed for underflow, and the infinity tells the two apart: 1e999 is refused
  // here, while 1e-999 goes on. The words inf and nan set no ERANGE and are caught by the next
  // test.
  if (errno == ERANGE && std::isinf(v)) throw UsageError(flag + ": '" + text + "' is too large for a double");
  if (!std::isfinite(v)) throw UsageError(flag + ": '" + text + "' is not a finite number");
  return v;  // an underflow reads as the nearest double, 0 or subnormal
}

// Base 10 throughout: 010 is ten, and 0x10 is refused because reading stops at the x.
long long parse_integer(const std::string& flag, const std::string& text) {
  check_no_spaces(flag, text);
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') throw UsageError(flag + ": '" + text + "' is not an integer");
  // On overflow strtoll returns the nearest limit of the type, which looks like a valid number;
  // errno is what gives it away.
  if (errno == ERANGE) throw UsageError(flag + ": '" + text + "' does not fit in a 64-bit integer");
  return v;
}

long long parse_positive_steps(const std::string& flag, const std::string& text) {
  const long long v = parse_integer(flag, text);
  if (v <= 0) throw UsageError(flag + ": the number of steps must be positive, got " + text);
  return v;
}

long long parse_nonnegative_steps(const std::string& flag, const std::string& text) {
  const long long v = parse_integer(flag, text);
  if (v < 0) throw UsageError(flag + ": the number of steps must not be negative, got " + text);
  return v;
}

// A duration in time units as a whole number of steps (rounded to nearest).
long long parse_time(const std::string& flag, const std::string& text, bool allow_zero) {
  const double t = parse_double(flag, text);
  if (t < 0) throw UsageError(flag + ": the time must not be negative, got " + text);
  // The limit keeps the product below at 8.192e15 or less, under 2^53 (about 9.007e15), so llround
  // cannot overflow and each whole step count in this range is exact as a double.
  if (t > kMaxTimeUnits) throw UsageError(flag + ": " + text + " time units is too long");
  // 0.0001 units are 0.8192 steps and become 1; 0.00005 units are 0.4096 steps and become 0, which
  // the next test refuses unless the caller allows zero. With allow_zero such a small time
  // silently means none.
  const long long steps = std::llround(t * kStepsPerUnit);
  if (steps == 0 && !allow_zero)
    throw UsageError(flag + ": " + text + " is less than one step (one step is 2^-13 time units)");
  return steps;
}

// A number of time units that is a whole, positive number of steps.
long long parse_whole_steps(const std::string& flag, const std::string& text) {
  const double t = parse_double(flag, text);
  if (t <= 0) throw UsageError(flag + ": the time must be positive, got " + text);
  if (t > kMaxTimeUnits) throw UsageError(flag + ": " + text + " time units is too long");
  const double steps = t * kStepsPerUnit;  // exact: a power of two
  // Unlike parse_time this does not round: 0.5 units are 4096 steps and pass, 0.1 units are 819.2
  // steps and are refused. As the time is positive, a whole number of steps is at least 1, so
  // callers may divide by the result.
  if (steps != std::floor(steps))
    throw UsageError(format("%s: %s time units is %.10g steps, not a whole number of steps (one step is 2^-13 "
                            "time units)",
                            flag.c_str(), text.c_str(), steps));
  return static_cast<long long>(steps);
}

double parse_target(const std::string& flag, const std::string& text) {
  const double v = parse_double(flag, text);
  // Zero is refused along with negative values; parse_double has already turned away NaN and the
  // infinities.
  if (!(v > 0)) throw UsageError(flag + ": the target must be positive, got " + text);
  return v;
}

// Seconds between progress lines: positive, at most a year.
double parse_progress_interval(const std::string& flag, const std::string& text) {
  const double v = parse_double(flag, text);
  if (!(v > 0) || v > 3.2e7) throw UsageError(flag + ": the interval must be positive seconds, up to a year; got " + text);
  return v;
}

// "0, 1, 2 or 3": the friction modes.
std::string mode_list() {
  std::string list;
  // The separator is put in front of each number: nothing before 0, " or " before the last one and
  // a comma before the others, so the list follows kFrictionModeCount.
  for (int m = 0; m < ns48::kFrictionModeCount; ++m)
    list += (m == 0 ? "" : m + 1 == ns48::kFrictionModeCount ? " or " : ", ") + std::to_string(m);
  return list;
}

ns48::FrictionMode parse_mode(const std::string& flag, const std::string& text) {
  const long long m = parse_integer(flag, text);
  // The range is tested on the wide integer, before the cast, so that no number without a mode
  // reaches the enum. This counts on the modes being numbered from 0 without gaps.
  if (m < 0 || m >= ns48::kFrictionModeCount)
    throw UsageError(flag + ": the friction mode must be " + mode_list() + ", got " + text);
  return static_cast<ns48::FrictionMode>(m);
}

struct SpectraName {
  const char* name;
  Spectra spectra;
};
// Read in both directions: parse_spectra goes from name to value and spectra_name from value to
// name, so a name written to an options file reads back as the same choice.
constexpr SpectraName kSpectraNames[] = {
    {"local", Spectra::kLocal}, {"lyapunov", Spectra::kLyapunov}, {"both", Spectra::kBoth}, {"none", Spectra::kNone}};

Spectra parse_spectra(const std::string& flag, const std::string& text) {
  for (const SpectraName& s : kSpectraNames)
    if (text == s.name) return s.spectra;
  throw UsageError(flag + ": expected local, lyapunov, both or none, got '" + text + "'");
}

unsigned parse_seed(const std::string& flag, const std::string& text) {
  const long long s = parse_integer(flag, text);
  // Tested while still a signed 64-bit number: after the cast -1 would have become 4294967295 and
  // 4294967296 would have become 0, both looking like ordinary seeds.
  if (s < 0 || s > 4294967295LL)
    throw UsageError(flag + ": the seed must lie in 0 ... 4294967295, got " + text);
  return static_cast<unsigned>(s);
}

int parse_truncation(const std::string& flag, const std::string& text) {
  const long long n = parse_integer(flag, text);
  // The bounds are tested before the narrowing to int, so a huge argument cannot wrap into the
  // allowed range.
  if (n < 1 || n > ns48::truncated::kMaxTruncation)
    throw UsageError(flag + format(": the truncation N must lie in 1 ... %d, got ", ns48::truncated::kMaxTruncation) +
                     text);
  return static_cast<int>(n);
}

int parse_exponents(const std::string& flag, const std::string& text) {
  const long long k = parse_integer(flag, text);
  // A coarse bound that keeps the cast to int exact. The dimension follows from --truncation,
  // which may still come later on the command line, so it cannot be compared with the number here.
  if (k < 1 || k > 1000000) throw UsageError(flag + ": the number of exponents must be positive, got " + text);
  return static_cast<int>(k);
}

// Every comma-separated part, empty ones included.
std::vector<std::string> split(const std::string& text, char separator) {
  // Starts with one empty part, so the result is never empty: "" gives one empty part, "1,,2"
  // gives three and "1," gives two. The callers depend on this to notice stray commas.
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

// "K1,K2,RE" or "K1,K2,RE,IM".
ForcedMode parse_forced_mode(const std::string& flag, const std::string& text) {
  const std::vector<std::string> parts = split(text, ',');
  bool empty_part = false;
  for (const std::string& p : parts) empty_part = empty_part || p.empty();
  // Empty parts are refused together with a wrong count, so that "1,,2" is answered with the
  // expected form and the whole argument rather than with a complaint about an empty number.
  if ((parts.size() != 3 && parts.size() != 4) || empty_part)
    throw UsageError(flag + ": expected K1,K2,RE or K1,K2,RE,IM, got '" + text + "'");
  ForcedMode f;
  const long long k1 = parse_integer(flag, parts[0]);
  const long long k2 = parse_integer(flag, parts[1]);
  // Compared as 64-bit integers before the narrowing below, so that a number too large for an int
  // cannot wrap into the window.
  if (k1 < -ns48::N || k1 > ns48::N || k2 < -ns48::N || k2 > ns48::N)
    throw UsageError(flag + ": mode (" + parts[0] + "," + parts[1] +
                     ") lies outside the window |k1|, |k2| <= 3");
  // (0,0) passes the window test above, so it needs its own refusal.
  if (k1 == 0 && k2 == 0) throw UsageError(flag + ": mode (0,0) cannot be forced");
  f.k1 = static_cast<int>(k1);
  f.k2 = static_cast<int>(k2);
  f.re = parse_double(flag, parts[2]);
  // Without a fourth part the amplitude is real: "1,2,0.5" forces (1,2) with 0.5 + 0i.
  f.im = parts.size() == 4 ? parse_double(flag, parts[3]) : 0.0;
  return f;
}

// k and -k are the same forced pair: each may be given once.
void check_forcing(const std::vector<ForcedMode>& forcing) {
  for (size_t i = 0; i < forcing.size(); ++i)
    for (size_t j = 0; j < i; ++j) {
      // Amplitudes are not compared: (1,2) followed by (-1,-2) is refused even when the second
      // repeats the conjugate amplitude exactly. Each entry is held only against the earlier ones,
      // so a pair of entries is looked at once.
      const ForcedMode& a = forcing[i];
      const ForcedMode& b = forcing[j];
      if ((a.k1 == b.k1 && a.k2 == b.k2) || (a.k1 == -b.k1 && a.k2 == -b.k2))
        throw UsageError(format("--forcing: the pair of mode (%d,%d) is given twice", a.k1, a.k2));
    }
}

// A time of the covariant-vector pass, in steps.
void set_clv_time(Options& o, long long& steps, const char* flag, const std::string& text, bool allow_zero) {
  // steps is a member of the same o, passed by reference so that one function serves the three
  // times of the pass. If the text is refused, given stays as it was.
  steps = parse_time(flag, text, allow_zero);
  // Records that a detail of the pass was named, even when its value equals the default; the value
  // alone could not show that.
  o.clv.given = true;
}

// "J,...": distinct vector indices 0 ... 47.
std::vector<int> parse_vector_list(const std::string& flag, const std::string& text) {
  std::vector<int> list;
  for (const std::string& part : split(text, ',')) {
    const long long j = parse_integer(flag, part);
    // An empty part, as in "3,,5", has already failed in parse_integer. The range test also makes
    // the cast to int below exact.
    if (j < 0 || j >= ns48::kDim) throw UsageError(flag + ": the vectors are numbered 0 ... 47, got " + part);
    if (std::find(list.begin(), list.end(), j) != list.end()) throw UsageError(flag + ": vector " + part + " is given twice");
    list.push_back(static_cast<int>(j));
  }
  return list;
}

// The base that both sources start from, and the source of the default values quoted in the help,
// so a default changed in Options changes in both places.
const Options kDefaults;

// The inverse of the parsers' conversion: 4096 steps give 0.5. Dividing by a power of two loses
// nothing for counts below 2^53, so the time stands for exactly that number of steps.
double time_units(long long steps) { return static_cast<double>(steps) / kStepsPerUnit; }

std::string default_forcing_text() {
  return format(
      "force mode (K1,K2) with amplitude RE + i IM, and (-K1,-K2) with its conjugate; repeat for more "
      "modes (default %d,%d,%g)",
      kDefaultForcedK1, kDefaultForcedK2, kDefaultAmplitude);
}

std::string spectra_help() {
  return format("the exponents computed beside the observables and sigma: local, lyapunov, both or none (default "
                "%s); see Spectra below",
                spectra_name(kDefaults.spectra));
}

// Where a flag may appear.
enum FlagPlace : unsigned {
  kOnResume = 1,  // beside --resume
  kInFile = 2,    // in an options file
};

// One option of the command line or of an options file. Whether value is null decides if the
// parsers take an argument for it, setting is the key under which FlagParser finds conflicts, and
// places is checked by the code that reads each source, not by FlagParser.
struct Flag {
  const char* name;
  const char* value;    // placeholder shown in --help, nullptr for a switch
  const char* setting;  // what it sets, shared by flags that set one thing; nullptr: may repeat
  unsigned places;      // the FlagPlace values where it may appear, or-ed
  std::string meaning;  // with the default
  // Runs after the check for repeats, stores the value in the given options and throws UsageError
  // when the text is no valid value.
  std::function<void(Options&, const std::string&)> apply;
};

// The flags after those of the mode.
std::vector<Flag> other_flags() {
  // The order here is the order of the help. Flags that are two ways to set one thing must carry
  // the same setting text, which also appears in the message when both are given. Places 0 means a
  // command line that starts a new run, and nowhere else.
  return {
      {"--duration", "T", "the counted time", kOnResume | kInFile,
       format("counted time in time units, 1 unit = %d steps (default %g)", ns48::HINV, time_units(kDefaults.steps)),
       [](Options& o, const std::string& v) {
         o.steps = parse_time("--duration", v, false);
         // Lets resumed_options tell a total asked for on the command line from the default that
         // steps holds otherwise.
         o.steps_given = true;
       }},
      {"--steps", "N", "the counted time", kOnResume | kInFile, "counted time in steps, instead of --duration",
       [](Options& o, const std::string& v) {
         o.steps = parse_positive_steps("--steps", v);
         o.steps_given = true;
       }},
      {"--transient", "T", "the transient", kInFile,
       format("time units integrated before counting starts (default %g)", time_units(kDefaults.transient_steps)),
       [](Options& o, const std::string& v) { o.transient_steps = parse_time("--transient", v, true); }},
      {"--transient-steps", "N", "the transient", kInFile, "the transient in steps, instead of --transient",
       [](Options& o, const std::string& v) {
         o.transient_steps = parse_nonnegative_steps("--transient-steps", v);
       }},
      {"--forcing", "K1,K2,RE[,IM]", nullptr, kInFile, default_forcing_text(),
       [](Options& o, const std::string& v) { o.forcing.push_back(parse_forced_mode("--forcing", v)); }},
      {"--seed", "S", "--seed", kInFile,
       format("seed of --random-state and of the random starting vectors of both spectra (default %u)",
              kDefaults.seed),
       [](Options& o, const std::string& v) { o.seed = parse_seed("--seed", v); }},
      {"--state", "FILE", "the initial state", kInFile,
       "initial state from FILE (records 'u k1 k2 re im'; a checkpoint or a snapshot serves too)",
       [](Options& o, const std::string& v) {
         o.state_file = recordable_path("--state", v, "file name");
         // The choice of state is kept apart from the file name, so a --state on the command line
         // also overrides a --random-state that came from an options file.
         o.initial = InitialState::kFile;
       }},
      {"--random-state", nullptr, "the initial state", kInFile,
       "initial state drawn at random from --seed, far from the attractor: give a --transient",
       [](Options& o, const std::string&) {
         // An options file used as the base may have left a file name here; without the reset it
         // would stay behind beside the random state.
         o.state_file.clear();
         o.initial = InitialState::kRandom;
       }},
      {"--out", "DIR", "--out", 0, "output directory; refused if it already holds a run (default " + kDefaults.out_dir + ")",
       [](Options& o, const std::string& v) { o.out_dir = recordable_path("--out", v, "directory name"); }},
      {"--spectra", "S", "the spectra", kInFile, spectra_help(),
       [](Options& o, const std::string& v) { o.spectra = parse_spectra("--spectra", v); }},
      {"--truncation", "N", "--truncation", kInFile,
       "the window |k1|, |k2| <= N (default 3: the 48-mode library). Another N runs the truncated path "
       "(docs/truncation.md) from a random state, or with --state from the state file of a run of that N: "
       "the Lyapunov spectrum only (--spectra both runs it alone); checkpoints, --resume (not with --clv) and "
       "snapshots as at N = 3",
       [](Options& o, const std::string& v) { o.truncation = parse_truncation("--truncation", v); }},
      {"--exponents", "K", "--exponents", kInFile,
       "at --truncation N other than 3: the K largest Lyapunov exponents only (cost about 8 D^2 K a step "
       "in place of 8 D^3); the pairing test and --clv need the whole spectrum (default: all D)",
       [](Options& o, const std::string& v) { o.exponents = parse_exponents("--exponents", v); }},
      {"--no-tangent", nullptr, "the spectra", kInFile, "the same as --spectra none",
       [](Options& o, const std::string&) { o.spectra = Spectra::kNone; }},
      {"--convergence-every", "T", "--convergence-every", kInFile,
       format("counted time units between two rows of the convergence tables, a whole number of steps "
              "(default %g: a row of about 1.2 KB per table, 12 MB per table in 10^5 time units)",
              time_units(kDefaults.convergence_every)),
       [](Options& o, const std::string& v) {
         o.convergence_every = parse_whole_steps("--convergence-every", v);
       }},
      {"--block", "N", "--block", kInFile,
       format("steps averaged into one record of series (default %lld)", kDefaults.block),
       [](Options& o, const std::string& v) { o.block = parse_positive_steps("--block", v); }},
      {"--sample", "N", "--sample", kInFile,
       format("steps between two rows of observables (default %lld)", kDefaults.sample),
       [](Options& o, const std::string& v) { o.sample = parse_positive_steps("--sample", v); }},
      {"--checkpoint-every", "T", "--checkpoint-every", kInFile,
       format("time units between two checkpoints (default %g)", time_units(kDefaults.checkpoint_every)),
       [](Options& o, const std::string& v) {
         // Rounded to the nearest step by parse_time, where --snapshot-every and
         // --convergence-every insist on a whole number of steps.
         o.checkpoint_every = parse_time("--checkpoint-every", v, false);
       }},
      {"--snapshot-every", "T", "--snapshot-every", kInFile,
       "time units between two snapshots of the state in snapshots/, a whole number of steps (default: none)",
       [](Options& o, const std::string& v) { o.snapshot_every = parse_whole_steps("--snapshot-every", v); }},
      {"--clv", nullptr, "--clv", kInFile,
       "the covariant Lyapunov vectors of a window of the run, with --spectra lyapunov or both; see Covariant "
       "vectors below",
       [](Options& o, const std::string&) { o.clv.on = true; }},
      {"--clv-forward", "T", "--clv-forward", kInFile,
       format("time units from step 0 to the window, in which the Gram-Schmidt vectors converge (default %g)",
              time_units(kDefaults.clv.forward_steps)),
       [](Options& o, const std::string& v) { set_clv_time(o, o.clv.forward_steps, "--clv-forward", v, false); }},
      {"--clv-window", "T", "--clv-window", kInFile,
       "time units of the window whose covariant vectors are measured (default: the run after both transients)",
       [](Options& o, const std::string& v) { set_clv_time(o, o.clv.window_steps, "--clv-window", v, false); }},
      {"--clv-backward", "T", "--clv-backward", kInFile,
       format("time units after the window, in which the backward pass converges (default %g)",
              time_units(kDefaults.clv.backward_steps)),
       [](Options& o, const std::string& v) { set_clv_time(o, o.clv.backward_steps, "--clv-backward", v, true); }},
      {"--clv-every", "T", "--clv-every", kInFile,
       format("time units between two points of the pass, a whole number of QR intervals of %d steps (default %g)",
              ns48::QR_INTERVAL, time_units(kDefaults.clv.every_steps)),
       [](Options& o, const std::string& v) {
         o.clv.every_steps = parse_whole_steps("--clv-every", v);
         o.clv.given = true;
       }},
      {"--clv-keep-factors", nullptr, "--clv-keep-factors", kInFile,
       "keep the factor files of the pass (clv.factors, clv.bases) when it is done; by default they are removed",
       [](Options& o, const std::string&) {
         o.clv.keep_factors = true;
         o.clv.given = true;
       }},
      {"--clv-vectors", "J,...", "--clv-vectors", kInFile,
       "covariant vectors j (0 ... 47) of which snapshots are written to clv/ (default: none)",
       [](Options& o, const std::string& v) {
         // The list replaces the base's as a whole; unlike --forcing, the flag may be given only
         // once per source.
         o.clv.vectors = parse_vector_list("--clv-vectors", v);
         o.clv.given = true;
       }},
      {"--clv-snapshot-every", "T", "--clv-snapshot-every", kInFile,
       "time units between two snapshots of the --clv-vectors in the window, a whole number of points (default: "
       "--clv-every)",
       [](Options& o, const std::string& v) {
         o.clv.snapshot_every = parse_whole_steps("--clv-snapshot-every", v);
         o.clv.given = true;
       }},
      {"--quiet", nullptr, "--quiet", kOnResume, "no progress line on standard error",
       [](Options& o, const std::string&) { o.quiet = true; }},
      {"--progress", "SECONDS", "--progress", kOnResume,
       "a line of the step reached, the total, steps/s and the time left every SECONDS (default: redrawn "
       "on a terminal, every 5 s in a log)",
       [](Options& o, const std::string& v) { o.progress_seconds = parse_progress_interval("--progress", v); }},
      {"--profile", nullptr, "--profile", kOnResume,
       "add the time per step of rk (rk_tangent), jacob, ogs, the QR, the statistics and the rest to the summary",
       [](Options& o, const std::string&) { o.profile = true; }},
      {"--options", "FILE", "--options", 0,
       "start from the options in FILE (a run's options file); the other flags override them",
       [](Options& o, const std::string& v) { o.options_file = recordable_path("--options", v, "file name"); }},
      {"--resume", "DIR", "--resume", kOnResume,
       "continue the run in DIR from its checkpoint (its options are read from DIR/options)",
       [](Options& o, const std::string& v) { o.resume_dir = recordable_path("--resume", v, "directory name"); }},
      {"--help", nullptr, "--help", kOnResume, "print this help and exit (also -h)",
       [](Options& o, const std::string&) { o.help = true; }},
      {"--version", nullptr, "--version", kOnResume, "print the version and the commit simulate was built from, and exit",
       [](Options& o, const std::string&) { o.version = true; }},
      {"--run-format", nullptr, "--run-format", kOnResume,
       "print the description of the run directory (run-format.json: every file's name, format, columns and "
       "version, the constants its readers need) and exit",
       [](Options& o, const std::string&) { o.run_format = true; }},
  };
}

// "friction mode: 0 viscous, 1 constant enstrophy, 2 viscous (the vector
// field of mode 0), ...": each mode's equation, and the mode whose vector
// field a repeated equation shares.
std::string mode_help() {
  // Built from the rows of kFrictionModes, so a mode added there shows up in the help without a
  // change here.
  std::string text = "friction mode:";
  for (const ns48::FrictionModeRow& r : ns48::kFrictionModes) {
    text += format("%s %d %s", r.mode == 0 ? "" : ",", r.mode, r.equation);
    // Looks for the first earlier mode with the same equation and stops there, so that a third
    // mode with that equation would name the same one. The std::string makes the comparison one of
    // text instead of pointers.
    for (const ns48::FrictionModeRow& earlier : ns48::kFrictionModes)
      if (earlier.mode < r.mode && std::string(earlier.equation) == r.equation) {
        text += format(" (the vector field of mode %d)", earlier.mode);
        break;
      }
  }
  return text + format(" (default %d)", kDefaults.mode);
}

// --mode, then the option of each mode's target, in the rows' order.
std::vector<Flag> mode_flags() {
  std::vector<Flag> table = {{"--mode", "M", "--mode", kInFile, mode_help(),
                              [](Options& o, const std::string& v) { o.mode = parse_mode("--mode", v); }}};
  for (const ns48::FrictionModeRow& r : ns48::kFrictionModes) {
    // A mode that holds nothing fixed by an option of its own adds no flag.
    if (r.target_option == nullptr) continue;
    // Copied so that the lambda below captures the option's name and the held quantity by value
    // and does not refer to the loop variable.
    const char* option = r.target_option;
    const ns48::Held held = r.held;
    // The option's name serves as its setting too. check_targets relies on this when it asks
    // FlagParser::gave about a target by its option name. target_of yields a pointer to a member
    // of Options, so the same lambda works for each target.
    table.push_back({option, r.default_name, option, kInFile,
                     format("the %s mode %d holds fixed (default %s = %.15g); mode %d only", r.holds, r.mode,
                            r.default_name, r.default_target, r.mode),
                     [option, held](Options& o, const std::string& v) { o.*target_of(held) = parse_target(option, v); }});
  }
  return table;
}

const std::vector<Flag>& flags() {
  // Built on the first call and not changed afterwards, so pointers to its elements, which
  // find_flag returns and GivenFlag keeps, stay valid to the end of the program.
  static const std::vector<Flag> table = [] {
    std::vector<Flag> all = mode_flags();
    // Appended after the mode's flags, which therefore come first in the help.
    for (Flag& f : other_flags()) all.push_back(std::move(f));
    return all;
  }();
  return table;
}

// Matches whole names only: neither an abbreviation nor the form --flag=value is found. Returns
// null for an unknown name, which the callers turn into an error that suits their source.
const Flag* find_flag(const std::string& name) {
  for (const Flag& f : flags())
    if (name == f.name) return &f;
  return nullptr;
}

// Applies the flags of one source (the command line, or one options file)
// on top of a base, refusing a setting that the source gives twice.
class FlagParser {
 public:
  explicit FlagParser(Options base) : o_(std::move(base)) {}

  // Conflicts are looked for before the value is read, so a repeated flag is reported as repeated
  // even when its value is bad too.
  void apply(const Flag& f, const std::string& value) {
    if (f.setting != nullptr) {
      // emplace leaves an existing entry alone, so it then points to the flag that came first.
      // With --duration 5 --steps 100 the first call stores --duration under "the counted time";
      // the second finds it there and reports that both set the counted time.
      const auto [it, fresh] = set_by_.emplace(f.setting, f.name);
      if (!fresh && it->second == f.name) throw UsageError(std::string(f.name) + " is given twice");
      if (!fresh) throw UsageError(it->second + " and " + f.name + " both set " + f.setting);
    }
    // Within one source the forced modes add up, but between sources they replace: an options file
    // with two modes under a command line with one leaves one. This needs a new parser for each
    // source, as the mark is never reset.
    if (std::string(f.name) == "--forcing" && !forcing_given_) {
      o_.forcing.clear();  // the first --forcing replaces the base's forcing
      forcing_given_ = true;
    }
    f.apply(o_, value);
  }
  const Options& options() const { return o_; }
  // Takes the setting, not the flag: after --steps, gave("the counted time") is true and
  // gave("--steps") is false. The name of the flag works only where the two are the same.
  bool gave(const std::string& setting) const { return set_by_.count(setting) != 0; }

 private:
  Options o_;
  std::map<std::string, std::string> set_by_;  // setting -> the flag that set it
  bool forcing_given_ = false;
};

// A flag paired with the text given for it; flag points into the table of flags() and is not
// owned, and value is empty for a switch.
struct GivenFlag {
  const Flag* flag;
  std::string value;
};

// Only matches names and collects values, without applying them, because parse_command_line may
// have to apply the same list twice on different bases.
std::vector<GivenFlag> split_command_line(const std::vector<std::string>& args) {
  std::vector<GivenFlag> given;
  for (size_t i = 0; i < args.size(); ++i) {
    const Flag* f = find_flag(args[i] == "-h" ? "--help" : args[i]);
    if (f == nullptr) throw UsageError("unknown option '" + args[i] + "'");
    std::string value;
    if (f->value != nullptr) {
      if (i + 1 >= args.size()) throw UsageError(args[i] + ": missing value " + f->value);
      // The next argument is taken as the value whatever it looks like. That lets --forcing
      // -1,2,0.5 through, and it also means that --out --quiet names a directory "--quiet".
      value = args[++i];
    }
    given.push_back({f, value});
  }
  return given;
}

// Returns the parser and not just its options, so that the caller can still ask which settings
// this source gave.
FlagParser apply_all(const Options& base, const std::vector<GivenFlag>& given) {
  FlagParser parser(base);
  for (const GivenFlag& g : given) parser.apply(*g.flag, g.value);
  return parser;
}

// Throws when a source gave a target flag that does not apply to o.mode.
void check_targets(const Options& o, const FlagParser& source) {
  // Needs the source as well as the options: a target left at its default and one typed with the
  // same value look alike in Options. The mode may come from elsewhere, such as an options file
  // under the command line.
  for (const ns48::FrictionModeRow& t : ns48::kFrictionModes)
    if (t.target_option != nullptr && source.gave(t.target_option) && o.mode != t.mode)
      throw UsageError(format("%s sets the %s that mode %d holds fixed; it does not apply to mode %d",
                              t.target_option, t.holds, t.mode, o.mode));
}

// The targets of the modes other than o.mode return to their defaults.
void drop_other_targets(Options& o) {
  // Needed when an options file sets a target for its own mode and the command line then picks
  // another mode. Each quantity must be held by one mode only, or the row of the other mode would
  // reset the target in use.
  for (const ns48::FrictionModeRow& t : ns48::kFrictionModes)
    if (t.held != ns48::Held::kNothing && o.mode != t.mode) o.*target_of(t.held) = t.default_target;
}

// A line "--flag" or "--flag value" of an options file.
GivenFlag parse_options_line(const std::string& line) {
  // Cuts at the first space only, so a value may contain spaces: "--state my run.state" gives the
  // name --state and the value "my run.state". Without a space the count is npos and substr
  // returns the whole line.
  const size_t space = line.find(' ');
  const std::string name = line.substr(0, space);
  const Flag* f = find_flag(name);
  if (f == nullptr) throw UsageError("unknown option '" + name + "'");
  // Keeps flags such as --out, --resume and --quiet, which belong to one invocation, out of the
  // recorded options.
  if ((f->places & kInFile) == 0) throw UsageError("'" + name + "' does not belong in an options file");
  if (f->value == nullptr && space != std::string::npos) throw UsageError(name + " takes no value");
  if (f->value != nullptr && space == std::string::npos) throw UsageError(name + ": missing value " + f->value);
  // A line that ends right after the space gives an empty value, which is left to the flag's own
  // parser to refuse.
  return {f, space == std::string::npos ? "" : line.substr(space + 1)};
}

// Refuses an options file of a later format; one without a version line
// is of format 1.
void check_options_version(const std::string& path, const std::vector<std::string>& lines) {
  const std::string tag = kOptionsVersionComment;
  // Looks at the whole file, as the version line need not be the first.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(tag)) continue;
    const std::string version = lines[i].substr(tag.size());
    // The order of these tests matters: stoi throws its own exceptions on text without digits or
    // on a number beyond int, and at most nine digits always fit. Only then is the number compared
    // with the newest version known here.
    if (version.empty() || version.find_first_not_of("0123456789") != std::string::npos || version.size() > 9 ||
        std::stoi(version) > kOptionsFormatVersion)
      throw UsageError(format("%s line %zu: options file format version %s; this simulate reads versions 1 to %d",
                              path.c_str(), i + 1, version.c_str(), kOptionsFormatVersion));
  }
}

std::string forcing_line(const ForcedMode& f) {
  // Writes the imaginary part even when it is 0, so the line always reads back in the form with
  // four parts.
  return format("--forcing %d,%d,", f.k1, f.k2) + decimal(f.re) + "," + decimal(f.im);
}

}  // namespace

const char* spectra_name(Spectra s) {
  for (const SpectraName& n : kSpectraNames)
    if (n.spectra == s) return n.name;
  return "";
}

// Returns the name unchanged or throws. An options file holds one option a line, so a newline in a
// name would split the record and the rest would be read as another option.
std::string recordable_path(const std::string& flag, const std::string& path, const char* what) {
  if (path.empty()) throw UsageError(flag + ": empty " + what);
  for (size_t i = 0; i < path.size(); ++i) {
    // Where char is signed, the bytes of a UTF-8 name are negative and would count as below 0x20;
    // as unsigned they are 0x80 or more and pass.
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f)
      throw UsageError(format("%s: the %s contains the control character 0x%02x at byte %zu; "
                              "simulate refuses such names, which its options file could not record",
                              flag.c_str(), what, c, i));
  }
  return path;
}

void check_step_total(const Options& o) {
  // Compares by subtraction because the sum itself could overflow. The difference is in range as
  // long as transient_steps is not negative, which the parsers of both transient flags ensure.
  if (o.steps > LLONG_MAX - o.transient_steps)
    throw UsageError("a transient of " + quantity(o.transient_steps, "step") + " and a counted time of " +
                     quantity(o.steps, "step") + " add up to more steps than a 64-bit count holds (" +
                     std::to_string(LLONG_MAX) + ")");
}

// Gives the options of this invocation, or throws UsageError. With --resume the result holds only
// the command line's choices over the defaults; the options stored in the directory are brought in
// later by resumed_options.
Options parse_command_line(const std::vector<std::string>& args) {
  const std::vector<GivenFlag> given = split_command_line(args);
  // A first pass over the defaults, enough to learn whether --help, --resume or --options was
  // given. It is kept for check_targets even when its options are replaced below.
  const FlagParser command_line = apply_all(kDefaults, given);
  Options o = command_line.options();
  // Returns ahead of the checks that compare options, so --help still answers beside options that
  // contradict each other. An unknown flag or a malformed value has already thrown by now.
  if (o.help || o.version || o.run_format) return o;
  if (!o.resume_dir.empty())
    for (const GivenFlag& g : given)
      if ((g.flag->places & kOnResume) == 0)
        throw UsageError(std::string(g.flag->name) + " cannot be given with --resume: the run's options are read from " +
                         o.resume_dir + "/options");
  // The command line is applied again, now on top of the file's options, because the first pass
  // has mixed it with the defaults. The new parser makes a --forcing of the command line replace
  // the file's modes.
  if (!o.options_file.empty()) o = apply_all(read_options_file(o.options_file, kDefaults), given).options();
  // Holds the targets typed on the command line against the final mode, which may be the file's.
  // The file's own targets have been checked against its own mode by read_options_file.
  check_targets(o, command_line);
  // Must follow check_targets: what is reset now can only be a target the command line did not
  // type, so nothing the user asked for is dropped without a message.
  drop_other_targets(o);
  check_forcing(o.forcing);
  check_step_total(o);
  check_clv(o);
  // Adjusts the options for the truncated path before they are checked for it; read_options_file
  // keeps the same order.
  settle_truncated_spectra(o);
  check_truncated_options(o);
  return o;
}

// "mode 1: energy; mode 3: enstrophy": the slowest observables of each mode
// that holds a quantity.
std::string slowest_by_mode() {
  // Generated from the rows and from slowest_observables, the function the drift test uses, so
  // that the help names the same observables.
  std::string text;
  for (const ns48::FrictionModeRow& r : ns48::kFrictionModes) {
    if (r.held == ns48::Held::kNothing) continue;
    text += format("%smode %d:", text.empty() ? "" : "; ", r.mode);
    for (Scalar i : slowest_observables(r.mode)) text += std::string(" ") + kScalarNames[i];
  }
  return text;
}

// "1 MiB", "64 KiB": a power-of-two size.
std::string size_text(std::size_t bytes) {
  // Shifts drop any remainder, so the text is exact only for whole units: 65536 bytes give "64
  // KiB", but one and a half MiB would read "1 MiB".
  return bytes >= (1u << 20) ? format("%zu MiB", bytes >> 20) : format("%zu KiB", bytes >> 10);
}

// The size of clv.factors per time unit at the default --clv-every: one
// upper-triangular factor of doubles per point.
std::string factor_bytes_per_unit() {
  // Steps per time unit over steps per point: at 1024 steps a point, for example, 8192 / 1024 = 8
  // factors would be written in each unit.
  const double points = static_cast<double>(ns48::HINV) / static_cast<double>(kDefaults.clv.every_steps);
  const double bytes = points * ns48::kPackedUpper * sizeof(double);
  // KB stands for 1000 bytes here, unlike the binary units of size_text.
  return format("about %.0f KB", bytes / 1000);
}

// The files of a run directory, one a line, for --help.
std::string files_help() {
  std::string text;
  for (const RunFile& f : kRunDirectory) {
    // An entry of the directory table without a help text is left out of the list.
    if (f.help == nullptr) continue;
    std::string name = std::string("  ") + f.name + (f.writing == Writing::kDirectory ? "/" : "") +
                       (f.writing == Writing::kPrefixed ? "..." : "");
    // Pads the name to 26 characters so that the descriptions line up. A longer name is kept whole
    // and pushes its description to the right; the single space added below still separates them.
    // The flags in help_text are laid out the same way.
    if (name.size() < 26) name.resize(26, ' ');
    text += name + " " + f.help + "\n";
  }
  return text;
}

std::string help_text() {
  std::string text = format(
      "usage: simulate [options]\n"
      "Runs one trajectory of the %d-mode Navier-Stokes model and writes into the output\n"
      "directory the files below, as the run's options ask; its README describes each.\n"
      "One time unit is %d steps of length 2^-13.\n\n",
      ns48::kDim, ns48::HINV);
  text += files_help() + "\n";
  // The flag list comes straight from the table the parsers use, so a flag added there is
  // documented without a change here.
  for (const Flag& f : flags()) {
    std::string left = std::string("  ") + f.name + (f.value ? std::string(" ") + f.value : "");
    if (left.size() < 26) left.resize(26, ' ');
    text += left + " " + f.meaning + "\n";
  }
  // The arguments after the text must follow the order of its conversions, so a new placeholder
  // needs its argument at the matching position, and a literal percent sign would have to be
  // doubled. The statuses 130 and 143 are 128 plus the signal numbers 2 and 15, as finish in
  // main.cpp returns them.
  text += format(
      "\nThe initial state, unless --state or --random-state is given, is a state on the\n"
      "attractor of the default forcing (%d,%d,%g) in mode 0, built into simulate (the\n"
      "file examples/attractor.state); modes 1 and 3 rescale it onto their targets. With\n"
      "another forcing it is not on that forcing's attractor: give a --transient.\n"
      "Mode 2 integrates the same vector field as mode 0; in simulate the two differ only\n"
      "in the name of the parameter sheet (in the library, EEEN and riscalaL, which\n"
      "simulate does not call, take the energy kind of friction for mode 2).\n"
      "\nSpectra. local: jacob's J1 = I + h (J + J^T) / 2 and ogs at every step; exponent j is\n"
      "the mean of log g_j per step, the stretching rates of the symmetric part of the\n"
      "Jacobian, the spectrum pairing was written for. Its sum misses -<sigma> by O(h).\n"
      "lyapunov: Benettin's method on the exact tangent map of the Runge-Kutta step: 48\n"
      "vectors drawn from --seed, a QR without pivoting every %d steps of the step count;\n"
      "exponent j is the mean of log r_j over the QR intervals inside the counted time.\n"
      "They sum to -<sigma>. sigma = -trace J comes from contraction_rate in every run,\n"
      "its average over time by the trapezoid rule per step. Every exponent has the\n"
      "standard error of its mean, from the blocking analysis of the per-step (local)\n"
      "or per-interval (lyapunov) logarithms, with tau_int and a flag when the run is\n"
      "too short to trust it. Every error of a run, the averages' too, is flagged\n"
      "reliable only while the run's slowest observables are: the energy and the\n"
      "enstrophy, less the one the mode holds (%s).\n"
      "The default, both, gives the two on one trajectory, as comparing them (their\n"
      "sums, their pairing) needs; local, lyapunov or none run faster (docs/study.md\n"
      "gives the measured cost of each).\n"
      "An options file that names no spectra is one of an earlier simulate: local.\n"
      "\nCovariant vectors (--clv). The Lyapunov spectrum's QRs from step 0 keep their\n"
      "upper-triangular factors from the end of --clv-forward on, one product per point\n"
      "(--clv-every), in the file clv.factors of the run directory (%s per time\n"
      "unit at the default); when the steps are done a backward pass through them, from\n"
      "two random upper-triangular starts drawn from --seed at the end of --clv-backward,\n"
      "gives the covariant vectors at the points of the window (the starts' angle per\n"
      "vector says which have converged), and clv.json their\n"
      "growth rates, the angles of the pairs j, 47 - j and the smallest angle between\n"
      "the unstable and the stable subspace. The forward pass and the window must fit\n"
      "into --transient plus --duration. A stop in the backward pass resumes into it.\n"
      "\nWith --resume DIR only --duration or --steps (the new total counted time, to extend a\n"
      "run), --quiet, --progress and --profile may be given. Repeat a run with\n"
      "  simulate --options DIR/options --out NEWDIR\n"
      "\nFiles. An options file must be a regular file of at most %s and %zu lines, a\n"
      "state file or a checkpoint one of at most %s and %zu lines: a device, a pipe\n"
      "or a longer file is refused. A run writes the files of its directory only as\n"
      "themselves: a symbolic link or a pipe in place of the lock, a table or snapshots/ is\n"
      "refused, one in place of a file rewritten whole (state, summary.json, ...) replaced.\n"
      "The tables are written in whole records, at each checkpoint and every %s, so a\n"
      "reader of a running or killed run sees no half line. A checkpoint carries a checksum\n"
      "of its content: one changed after simulate wrote it is refused.\n"
      "\nExit status:\n"
      "  %d    the run is complete\n"
      "  %d    a failed write, another failure of the system (memory, file system), or a fatal\n"
      "       condition of the solver library in a step (its message on standard output, the\n"
      "       step on standard error): the last checkpoint is kept, --resume continues from it\n"
      "  %d    bad options, or a bad state, options or checkpoint file, or a link or a pipe in\n"
      "       place of a file of the run directory\n"
      "  %d    the state became non-finite: the run stopped, its last checkpoint is kept\n"
      "  %d    the run directory is in use by another simulate (named by its process id)\n"
      "  %d    a Lyapunov vector got a zero or non-finite length in the QR: the run stopped\n"
      "       with a checkpoint of that step; a resume stops the same way\n"
      "  130  interrupted by SIGINT, 143 by SIGTERM: checkpoint written, --resume continues\n",
      kDefaultForcedK1, kDefaultForcedK2, kDefaultAmplitude, ns48::QR_INTERVAL, slowest_by_mode().c_str(),
      factor_bytes_per_unit().c_str(), size_text(kOptionsFileLimits.bytes).c_str(), kOptionsFileLimits.lines,
      size_text(ns48::kRecordFileLimits.bytes).c_str(), ns48::kRecordFileLimits.lines,
      size_text(TableFile::kPendingBytes).c_str(), kDone, kSystemFailure, kBadInput, kNonFinite, kBusy, kDegenerate);
  return text;
}

// The options that define a run, one line each, without the counted time, which options_file_text
// adds. The output directory, --quiet, --progress and --profile are left out: the file parser
// would refuse them. A new option that may stand in a file needs a line here, or a resumed or
// repeated run would fall back to its default.
std::vector<std::string> recipe_lines(const Options& o) {
  std::vector<std::string> lines;
  lines.push_back(format("--mode %d", o.mode));
  // Written only away from the default, so that a 48-mode run's file is as before.
  if (o.truncation != 3) lines.push_back(format("--truncation %d", o.truncation));
  // 0 stands for no --exponents given; parse_exponents refuses 0, so a line with it could not be
  // read back.
  if (o.exponents != 0) lines.push_back(format("--exponents %d", o.exponents));
  const ns48::FrictionModeRow& m = ns48::friction_mode(o.mode);
  // Only the target of the run's own mode is written, as check_targets would refuse any other when
  // the file is read.
  if (m.target_option != nullptr) lines.push_back(std::string(m.target_option) + " " + decimal(held_target(o)));
  // Written in steps, not time units, so that no conversion is involved in reading it back.
  lines.push_back(format("--transient-steps %lld", o.transient_steps));
  // Reading the first of these lines clears the default forcing, so the file's list stands alone.
  for (const ForcedMode& f : o.forcing) lines.push_back(forcing_line(f));
  lines.push_back(format("--seed %u", o.seed));
  // A run from the built-in state gets neither this line nor the next; the absence of both is what
  // records it.
  if (o.initial == InitialState::kFile) lines.push_back("--state " + o.state_file);
  if (o.initial == InitialState::kRandom) lines.push_back("--random-state");
  // Has to be written even for the default, because read_options_file takes a file that names no
  // spectra to mean local.
  lines.push_back(std::string("--spectra ") + spectra_name(o.spectra));
  // The interval flags take time units, so step counts are converted back; 4096 steps are written
  // as 0.5.
  lines.push_back("--convergence-every " + decimal(time_units(o.convergence_every)));
  lines.push_back(format("--block %lld", o.block));
  lines.push_back(format("--sample %lld", o.sample));
  lines.push_back("--checkpoint-every " + decimal(time_units(o.checkpoint_every)));
  // 0 means no snapshots. It must be expressed by leaving the line out, since parse_whole_steps
  // refuses a time of 0.
  if (o.snapshot_every > 0) lines.push_back("--snapshot-every " + decimal(time_units(o.snapshot_every)));
  for (const std::string& line : clv_recipe_lines(o.clv)) lines.push_back(line);
  return lines;
}

std::string options_file_text(const Options& o) {
  std::string t =
      "# simulate options of this run, one per line; simulate --resume reads them.\n"
      "# Repeat the run with: simulate --options THIS-FILE --out NEW-DIR\n";
  t += kOptionsVersionComment + std::to_string(kOptionsFormatVersion) + "\n";
  // The total counted time, not what remains. After a resume main.cpp writes the file again, so
  // that a longer total is recorded.
  t += format("--steps %lld\n", o.steps);
  for (const std::string& line : recipe_lines(o)) t += line + "\n";
  return t;
}

// The file's options are built on the defaults, not on base, which supplies only the output
// directory and the settings of this invocation that a file cannot hold. Errors carry the path
// and, for a single line, its number.
Options read_options_file(const std::string& path, const Options& base, ns48::Links links) {
  std::string text;
  try {
    text = read_input_file(path, kOptionsFileLimits, links);
  } catch (const UsageError& e) {
    throw UsageError(std::string("options file ") + e.what());
  }
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  Options start = kDefaults;
  start.spectra = Spectra::kLocal;  // what a file that names no spectra ran
  // Only an exact match of the first line selects the old default. It is set before any line is
  // applied, so a --state in such a file still wins.
  if (!lines.empty() && lines[0] == kHexFloatHeader) start.initial = InitialState::kRandom;
  // Runs before any flag is read, so a file of a later format is reported as such and not as an
  // unknown option.
  check_options_version(path, lines);
  FlagParser parser(start);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Blank lines and comments are skipped but still counted, so the number in an error message is
    // the one an editor shows.
    if (lines[i].empty() || lines[i][0] == '#') continue;
    try {
      const GivenFlag g = parse_options_line(lines[i]);
      parser.apply(*g.flag, g.value);
    } catch (const UsageError& e) {
      throw UsageError(path + " line " + std::to_string(i + 1) + ": " + e.what());
    }
  }
  Options o = parser.options();
  try {
    // The file has to be consistent by itself: a target that does not fit the file's own mode is
    // refused even if the command line goes on to change the mode.
    check_targets(o, parser);
    check_forcing(o.forcing);
    check_step_total(o);
    check_clv(o);
    settle_truncated_spectra(o);
    check_truncated_options(o);
  } catch (const UsageError& e) {
    throw UsageError(path + ": " + e.what());
  }
  // Applying the file's --steps line has set this, but the flag stands for a total typed on the
  // command line.
  o.steps_given = false;
  o.out_dir = base.out_dir;
  o.quiet = base.quiet;
  o.progress_seconds = base.progress_seconds;
  o.profile = base.profile;
  return o;
}

// Reads the stored options of the run in cmd.resume_dir and lays the few choices of the resuming
// command over them. It only reads, so main.cpp can call it once to learn the truncation and again
// to resume.
Options resumed_options(const Options& cmd) {
  const std::string& dir = cmd.resume_dir;
  Options base = cmd;
  // The run goes on in its own directory, whatever default output directory cmd carries;
  // read_options_file copies this into the result.
  base.out_dir = dir;
  Options o = read_options_file(path_in(dir, kOptionsFile), base, ns48::Links::refuse);
  // The new value is a total, not an addition: a run of 8192 counted steps resumed with --steps
  // 16384 has 8192 left to do. main.cpp refuses a total below what has been counted.
  if (cmd.steps_given) o.steps = cmd.steps;
  try {
    // Checked again because the new total now meets the transient stored in the file;
    // parse_command_line could compare it only with the default transient.
    check_step_total(o);
  } catch (const UsageError& e) {
    throw UsageError("--resume " + dir + ": " + e.what());
  }
  return o;
}

}  // namespace simulate
