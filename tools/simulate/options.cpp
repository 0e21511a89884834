#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "solver/constants.h"

namespace simulate {
namespace {

constexpr double kStepsPerUnit = ns48::HINV;
// Beyond this a step count no longer fits comfortably in 64 bits.
constexpr double kMaxTimeUnits = 1e12;

std::string format(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

double parse_double(const std::string& flag, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
    throw UsageError(flag + ": '" + text + "' is not a finite number");
  return v;
}

long long parse_integer(const std::string& flag, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE)
    throw UsageError(flag + ": '" + text + "' is not an integer");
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
  if (t > kMaxTimeUnits) throw UsageError(flag + ": " + text + " time units is too long");
  const long long steps = std::llround(t * kStepsPerUnit);
  if (steps == 0 && !allow_zero)
    throw UsageError(flag + ": " + text + " time units is less than one step");
  return steps;
}

int parse_mode(const std::string& flag, const std::string& text) {
  const long long m = parse_integer(flag, text);
  if (m < 0 || m > 3) throw UsageError(flag + ": the friction mode must be 0, 1, 2 or 3, got " + text);
  return static_cast<int>(m);
}

unsigned parse_seed(const std::string& flag, const std::string& text) {
  const long long s = parse_integer(flag, text);
  if (s < 0 || s > 4294967295LL)
    throw UsageError(flag + ": the seed must lie in 0 ... 4294967295, got " + text);
  return static_cast<unsigned>(s);
}

// "K1,K2,RE" or "K1,K2,RE,IM".
ForcedMode parse_forced_mode(const std::string& flag, const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  if (parts.size() != 3 && parts.size() != 4)
    throw UsageError(flag + ": expected K1,K2,RE or K1,K2,RE,IM, got '" + text + "'");
  ForcedMode f;
  const long long k1 = parse_integer(flag, parts[0]);
  const long long k2 = parse_integer(flag, parts[1]);
  if (k1 < -ns48::N || k1 > ns48::N || k2 < -ns48::N || k2 > ns48::N)
    throw UsageError(flag + ": mode (" + parts[0] + "," + parts[1] +
                     ") lies outside the window |k1|, |k2| <= 3");
  if (k1 == 0 && k2 == 0) throw UsageError(flag + ": mode (0,0) cannot be forced");
  f.k1 = static_cast<int>(k1);
  f.k2 = static_cast<int>(k2);
  f.re = parse_double(flag, parts[2]);
  f.im = parts.size() == 4 ? parse_double(flag, parts[3]) : 0.0;
  return f;
}

// k and -k are the same forced pair: each may be given once.
void check_forcing(const std::vector<ForcedMode>& forcing) {
  for (size_t i = 0; i < forcing.size(); ++i)
    for (size_t j = 0; j < i; ++j) {
      const ForcedMode& a = forcing[i];
      const ForcedMode& b = forcing[j];
      if ((a.k1 == b.k1 && a.k2 == b.k2) || (a.k1 == -b.k1 && a.k2 == -b.k2))
        throw UsageError(format("--forcing: the pair of mode (%d,%d) is given twice", a.k1, a.k2));
    }
}

const Options kDefaults;

double time_units(long long steps) { return static_cast<double>(steps) / kStepsPerUnit; }

std::string default_forcing_text() {
  return format(
      "force mode (K1,K2) with amplitude RE + i IM, and (-K1,-K2) with its conjugate; repeat for more "
      "modes (default %d,%d,%g)",
      kDefaultForcedK1, kDefaultForcedK2, kDefaultAmplitude);
}

struct Flag {
  const char* name;
  const char* value;    // placeholder shown in --help, nullptr for a switch
  std::string meaning;  // with the default
  bool on_resume;       // may be given with --resume
  std::function<void(Options&, const std::string&)> apply;
};

const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      {"--mode", "M", format("friction mode: 0 viscous, 1 constant enstrophy, 2 viscous, 3 constant energy (default %d)",
              kDefaults.mode),
       false, [](Options& o, const std::string& v) { o.mode = parse_mode("--mode", v); }},
      {"--duration", "T", format("counted time in time units, 1 unit = 8192 steps (default %g)", time_units(kDefaults.steps)), true,
       [](Options& o, const std::string& v) {
         o.steps = parse_time("--duration", v, false);
         o.steps_given = true;
       }},
      {"--steps", "N", "counted time in steps, instead of --duration", true,
       [](Options& o, const std::string& v) {
         o.steps = parse_positive_steps("--steps", v);
         o.steps_given = true;
       }},
      {"--transient", "T", format("time units integrated before counting starts (default %g)", time_units(kDefaults.transient_steps)), false,
       [](Options& o, const std::string& v) { o.transient_steps = parse_time("--transient", v, true); }},
      {"--transient-steps", "N", "the transient in steps, instead of --transient", false,
       [](Options& o, const std::string& v) {
         o.transient_steps = parse_nonnegative_steps("--transient-steps", v);
       }},
      {"--forcing", "K1,K2,RE[,IM]", default_forcing_text(), false,
       [](Options& o, const std::string& v) { o.forcing.push_back(parse_forced_mode("--forcing", v)); }},
      {"--seed", "S", format("seed of the random initial state and of the random tangent vectors (default %u)", kDefaults.seed), false,
       [](Options& o, const std::string& v) { o.seed = parse_seed("--seed", v); }},
      {"--state", "FILE", "initial state from FILE instead of a random one (default: random)", false,
       [](Options& o, const std::string& v) {
         if (v.empty()) throw UsageError("--state: empty file name");
         o.state_file = v;
       }},
      {"--out", "DIR", "output directory; refused if it already holds a run (default " + kDefaults.out_dir + ")", false,
       [](Options& o, const std::string& v) {
         if (v.empty()) throw UsageError("--out: empty directory name");
         o.out_dir = v;
       }},
      {"--no-tangent", nullptr, "no tangent dynamics: no spectrum, no series, no sigma (default: on)", false,
       [](Options& o, const std::string&) { o.tangent = false; }},
      {"--block", "N", format("steps averaged into one record of series (default %lld)", kDefaults.block), false,
       [](Options& o, const std::string& v) { o.block = parse_positive_steps("--block", v); }},
      {"--sample", "N", format("steps between two rows of observables (default %lld)", kDefaults.sample), false,
       [](Options& o, const std::string& v) { o.sample = parse_positive_steps("--sample", v); }},
      {"--checkpoint-every", "T", format("time units between two checkpoints (default %g)", time_units(kDefaults.checkpoint_every)), false,
       [](Options& o, const std::string& v) {
         o.checkpoint_every = parse_time("--checkpoint-every", v, false);
       }},
      {"--quiet", nullptr, "no progress line on standard error", true,
       [](Options& o, const std::string&) { o.quiet = true; }},
      {"--profile", nullptr, "add the time per step of rk, jacob, ogs and the rest to the summary", true,
       [](Options& o, const std::string&) { o.profile = true; }},
      {"--resume", "DIR", "continue the run in DIR from its checkpoint (its options are read from DIR/options)",
       true, [](Options& o, const std::string& v) {
         if (v.empty()) throw UsageError("--resume: empty directory name");
         o.resume_dir = v;
       }},
      {"--help", nullptr, "print this help and exit", true, [](Options& o, const std::string&) { o.help = true; }},
  };
  return table;
}

const Flag& find_flag(const std::string& name) {
  for (const Flag& f : flags())
    if (name == f.name) return f;
  throw UsageError("unknown option '" + name + "'");
}

std::string hex(double x) { return format("%a", x); }

}  // namespace

Options parse_command_line(const std::vector<std::string>& args) {
  Options o;
  bool forcing_given = false;
  std::vector<std::string> not_on_resume;
  for (size_t i = 0; i < args.size(); ++i) {
    const Flag& f = find_flag(args[i]);
    std::string value;
    if (f.value != nullptr) {
      if (i + 1 >= args.size()) throw UsageError(args[i] + ": missing value " + f.value);
      value = args[++i];
    }
    if (std::string(f.name) == "--forcing" && !forcing_given) {
      o.forcing.clear();  // the first --forcing replaces the default
      forcing_given = true;
    }
    if (!f.on_resume) not_on_resume.push_back(f.name);
    f.apply(o, value);
  }
  if (o.help) return o;
  check_forcing(o.forcing);
  if (!o.resume_dir.empty() && !not_on_resume.empty())
    throw UsageError(not_on_resume.front() +
                     " cannot be given with --resume: the run's options are read from " + o.resume_dir +
                     "/options");
  return o;
}

std::string help_text() {
  std::string text =
      "usage: simulate [options]\n"
      "Runs one trajectory of the 48-mode Navier-Stokes model and writes into the output\n"
      "directory: spectrum, series, observables, the parameter sheet, options and the\n"
      "checkpoint state. One time unit is 8192 steps of length 2^-13.\n\n";
  for (const Flag& f : flags()) {
    std::string left = std::string("  ") + f.name + (f.value ? std::string(" ") + f.value : "");
    if (left.size() < 26) left.resize(26, ' ');
    text += left + " " + f.meaning + "\n";
  }
  text +=
      "\nWith --resume DIR only --duration or --steps (the new total counted time, to extend a\n"
      "run), --quiet and --profile may be given. Exit status: 0 done, 2 bad options,\n"
      "1 a failed write, 130/143 interrupted by SIGINT/SIGTERM (checkpoint written).\n";
  return text;
}

std::string options_file_text(const Options& o) {
  std::string t =
      "# simulate options of this run, one per line; doubles as hex floats.\n"
      "# Repeat the run with: simulate $(grep -v '^#' options) --out NEWDIR\n";
  t += format("--mode %d\n", o.mode);
  t += format("--steps %lld\n", o.steps);
  t += format("--transient-steps %lld\n", o.transient_steps);
  for (const ForcedMode& f : o.forcing)
    t += format("--forcing %d,%d,", f.k1, f.k2) + hex(f.re) + "," + hex(f.im) + "\n";
  t += format("--seed %u\n", o.seed);
  if (!o.state_file.empty()) t += "--state " + o.state_file + "\n";
  if (!o.tangent) t += "--no-tangent\n";
  t += format("--block %lld\n", o.block);
  t += format("--sample %lld\n", o.sample);
  t += "--checkpoint-every " + hex(static_cast<double>(o.checkpoint_every) / kStepsPerUnit) + "\n";
  return t;
}

Options read_options_file(const std::string& path, const Options& base) {
  std::ifstream in(path);
  if (!in) throw UsageError("cannot read " + path + ": no options file of a run there");
  std::vector<std::string> args;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    const std::string flag = line.substr(0, space);
    if (flag == "--resume" || flag == "--out" || flag == "--help" || flag == "--quiet" || flag == "--profile")
      throw UsageError(format("%s line %d: '%s' does not belong in an options file", path.c_str(), number,
                              flag.c_str()));
    args.push_back(flag);
    if (space != std::string::npos) args.push_back(line.substr(space + 1));
  }
  Options o;
  try {
    o = parse_command_line(args);
  } catch (const UsageError& e) {
    throw UsageError(path + ": " + e.what());
  }
  o.out_dir = base.out_dir;
  o.quiet = base.quiet;
  o.profile = base.profile;
  return o;
}

}  // namespace simulate
