#include "outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "clv_pass.h"
#include "run_directory.h"
#include "solver/tangent.h"
#include "text.h"

namespace simulate {
namespace {

namespace fs = std::filesystem;

// The first line names the columns (loaders read it); the lines after it
// say what they hold, in more words than there are columns.
std::string observables_header() {
  std::string names = "# t";
  for (const char* name : kScalarNames) names += std::string(" ") + name;
  return names +
         "\n# t in time units; energy = sum |u(k)|^2 and enstrophy = sum |k|^2 |u(k)|^2 over the 48 modes; "
         "friction = the coefficient of -|k|^2 u(k) that the step applies (2^-11 in modes 0 and 2)\n"
         "# alfa and alfak = the constant-enstrophy and the constant-energy friction coefficients evaluated on "
         "the state, in every mode; sigma = -trace J of the vector field at the state, the phase-space "
         "contraction rate per time unit\n";
}

const char* const kSpectrumTitles[kSpectrumKinds] = {
    "the local exponents (jacob/ogs): the means of the logarithms of the growth factors per step",
    "the Lyapunov exponents (tangent map of the step): the means of the logarithms of the QR lengths per "
    "interval"};

// The names on the first line; the lines after it have fewer words.
std::string convergence_header(SpectrumKind kind) {
  std::string names = "# t";
  for (int j = 0; j < kDim; ++j) names += format(" lambda_%d", j);
  return names + "\n# running estimates of " + kSpectrumTitles[kind] +
         ", over the counted time up to t, per time unit\n";
}

std::string shells_header() {
  std::string names = "# t";
  for (int n : kShellNorms) names += format(" E(%d)", n);
  return names +
         "\n# t in time units; E(n) = the sum of |u(k)|^2 over the modes with |k|^2 = n, both of each conjugate "
         "pair, so that the shells of a row add up to its energy\n";
}

std::string reason() { return std::strerror(errno); }

std::FILE* open_or_throw(const std::string& path, const char* how) {
  std::FILE* f = std::fopen(path.c_str(), how);
  if (f == nullptr) throw WriteError("cannot open " + path + ": " + reason());
  return f;
}

void check_length(const std::string& path, long long length) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw UsageError("cannot resume: " + path + " is missing");
  if (st.st_size < length)
    throw UsageError("cannot resume: " + path + " is shorter than its checkpoint says");
}

// Throws unless `path` starts with `header` and its checkpoint length covers it.
void check_header(const std::string& path, const std::string& header, long long length) {
  std::ifstream in(path, std::ios::binary);
  std::string start(header.size(), '\0');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  if (static_cast<size_t>(in.gcount()) != header.size() || start != header)
    throw UsageError("cannot resume: " + path + " does not start with the header this simulate writes for this run");
  if (length < static_cast<long long>(header.size()))
    throw UsageError(format("cannot resume: the checkpoint gives %s a length of %lld bytes, shorter than its header",
                            path.c_str(), length));
}

// Cuts `path` back to `length` bytes and opens it for appending: what an
// interrupted run wrote after its last checkpoint is written again.
std::FILE* cut_back(const std::string& path, long long length) {
  if (::truncate(path.c_str(), length) != 0) throw WriteError("cannot truncate " + path + ": " + reason());
  return open_or_throw(path, "a");
}

void make_snapshots_directory(const std::string& dir, const Options& o) {
  if (o.snapshot_every == 0) return;
  std::error_code ec;
  fs::create_directories(path_in(dir, kSnapshotsDirectory), ec);
  if (ec) throw WriteError("cannot create " + path_in(dir, kSnapshotsDirectory) + ": " + ec.message());
}

long long flush_file(std::FILE* f, const std::string& path) {
  if (std::fflush(f) != 0 || std::ferror(f)) throw WriteError("cannot write " + path + ": " + reason());
  return std::ftell(f);
}

std::string parameter_sheet_name(int mode) {
  return format("%s%d-%d-%d_%d.%d", kParameterSheetPrefix, ns48::N0, ns48::K, ns48::HH, ns48::RR, mode);
}

std::string time_units(long long steps) { return quantity(static_cast<double>(steps) / ns48::HINV, "time unit"); }

std::string spectra_readme(const Options& o) {
  std::string t;
  if (has_local(o.spectra))
    t += "spectrum.local\n"
         "             \"j value\" records for pairing, j = 0 ... 47: the local exponents\n"
         "             (jacob/ogs) per time unit, the means over the counted time of the\n"
         "             logarithms of each step's growth factors, in the order of the\n"
         "             Gram-Schmidt steps. pairing spectrum.local writes lspectrum.local.\n";
  if (has_lyapunov(o.spectra))
    t += format(
        "spectrum.lyapunov\n"
        "             \"j value\" records for pairing: the Lyapunov exponents per time unit\n"
        "             (tangent map of the step: 48 vectors, a QR without pivoting every %d\n"
        "             steps), the means of the logarithms of the lengths r_j over the QR\n"
        "             intervals (steps %dm-%d ... %dm) that lie in the counted time, in row order.\n",
        ns48::QR_INTERVAL, ns48::QR_INTERVAL, ns48::QR_INTERVAL - 1, ns48::QR_INTERVAL);
  for (int k = 0; k < kSpectrumKinds; ++k)
    if (computes(o.spectra, SpectrumKind(k)))
      t += format(
          "%s\n"
          "             a row every %s of counted time: t and the running estimates\n"
          "             lambda_0 ... lambda_47 of the %s exponents, the means so far.\n",
          kSpectrumFiles[k].convergence, time_units(o.convergence_every).c_str(),
          k == kLocalSpectrum ? "local" : "Lyapunov");
  return t;
}

std::string readme_text(const Options& o) {
  const std::string every_sample = quantity(o.sample, "step");
  std::string t = format(
      "This directory holds one run of simulate (ns48), friction mode %d. One time unit is\n"
      "8192 steps of length 2^-13; every t below is in time units.\n\n"
      "options      the run's options, one \"--flag value\" per line. simulate --resume DIR\n"
      "             continues the run; simulate --options DIR/options --out NEW repeats it.\n"
      "state        the checkpoint, rewritten every %s: the state and everything a\n"
      "             resume needs. It serves as a state file: simulate --state DIR/state.\n"
      "lock         held by the simulate working here; holds its process id.\n"
      "summary.json the summary, rewritten at every checkpoint: the parameters, what the bits\n"
      "             depend on (reproducibility), and every average with its standard error,\n"
      "             its integrated autocorrelation time tau_int in time units and whether the\n"
      "             run was long enough for the error to be trusted (\"reliable\"; null: no\n"
      "             estimate). An error is reliable only when its own series and the run's\n"
      "             slowest observables (reliability.slowest: the energy and the enstrophy,\n"
      "             less the one the mode holds) are long enough; other observables can\n"
      "             carry their slow fluctuations too weakly to show in their own series.\n"
      "             The errors come from a blocking analysis of the samples\n"
      "             (solver/statistics.h): one per step for the averages and the local\n"
      "             exponents, one per QR interval for the Lyapunov exponents. sigma is\n"
      "             averaged over time with each step's integral by the trapezoid rule.\n"
      "             Under spectra, per spectrum: the exponents, errors, tau_int, reliable;\n"
      "             largest; positive (%s);\n"
      "             sum; sigma (<sigma> over the spectrum's samples); sum_plus_sigma (0 when\n"
      "             the exponents add up to -<sigma>). \"complete\" is false until the run\n"
      "             has ended. Of a resumed run it equals an uninterrupted run's but for\n"
      "             run.wall_seconds and run.steps_per_second, which are of the last process.\n"
      "observables  a row every %s: t, energy = sum |u(k)|^2 and enstrophy =\n"
      "             sum |k|^2 |u(k)|^2 over the 48 modes, friction = the coefficient of\n"
      "             -|k|^2 u(k) that the step applied (viscosity 2^-11 in modes 0 and 2),\n"
      "             alfa and alfak = the constant-enstrophy and constant-energy coefficients\n"
      "             evaluated on the state (in every mode), sigma = the phase-space\n"
      "             contraction rate -trace J of the state, per time unit.\n"
      "shells       a row every %s: t and E(n) = sum |u(k)|^2 over the modes of the\n"
      "             shell |k|^2 = n, n = 1 2 4 5 8 9 10 13 18; a row adds up to the energy.\n"
      "series       \"t value\" records for histogram: sigma averaged over each block of\n"
      "             %s (each step by the trapezoid rule), t at the block's end.\n",
      o.mode, time_units(o.checkpoint_every).c_str(), kPositiveRule, every_sample.c_str(), every_sample.c_str(),
      quantity(o.block, "step").c_str());
  t += spectra_readme(o);
  if (o.snapshot_every > 0)
    t += format(
        "snapshots/   the state every %s (and at no other step), in files\n"
        "             u-STEP.state (the step in 12 digits) of the state-file format, their\n"
        "             comment naming the step and t; each serves as --state.\n",
        time_units(o.snapshot_every).c_str());
  t += clv_readme(o);
  t += parameter_sheet_name(o.mode) + "  the parameter sheet: the model's compile-time constants.\n";
  t += "README       this description.\n";
  return t;
}

}  // namespace

Appenders::~Appenders() {
  for (std::FILE* f : {observables_, shells_, series_, convergence_[0], convergence_[1]})
    if (f) std::fclose(f);
}

void Appenders::create(const std::string& dir, const Options& o) {
  dir_ = dir;
  observables_ = open_or_throw(path_in(dir, kObservablesFile), "w");
  std::fputs(observables_header().c_str(), observables_);
  shells_ = open_or_throw(path_in(dir, kShellsFile), "w");
  std::fputs(shells_header().c_str(), shells_);
  series_ = open_or_throw(path_in(dir, kSeriesFile), "w");
  for (int k = 0; k < kSpectrumKinds; ++k) {
    if (!computes(o.spectra, SpectrumKind(k))) continue;
    convergence_[k] = open_or_throw(path_in(dir, kSpectrumFiles[k].convergence), "w");
    std::fputs(convergence_header(SpectrumKind(k)).c_str(), convergence_[k]);
  }
  make_snapshots_directory(dir, o);
}

void Appenders::reopen(const std::string& dir, const Options& o, const OutputLengths& lengths) {
  dir_ = dir;
  struct Table {
    std::FILE** file;
    std::string path, header;
    long long length;
  };
  std::vector<Table> tables = {
      {&observables_, path_in(dir, kObservablesFile), observables_header(), lengths.observables},
      {&shells_, path_in(dir, kShellsFile), shells_header(), lengths.shells},
      {&series_, path_in(dir, kSeriesFile), "", lengths.series}};
  for (int k = 0; k < kSpectrumKinds; ++k)
    if (computes(o.spectra, SpectrumKind(k)))
      tables.push_back({&convergence_[k], path_in(dir, kSpectrumFiles[k].convergence),
                        convergence_header(SpectrumKind(k)), lengths.convergence[k]});
  for (const Table& t : tables) {
    check_length(t.path, t.length);
    if (!t.header.empty()) check_header(t.path, t.header, t.length);
  }
  for (const Table& t : tables) *t.file = cut_back(t.path, t.length);
  make_snapshots_directory(dir, o);
}

void Appenders::series_record(double t, double sigma) { std::fprintf(series_, "%.17g %.17g\n", t, sigma); }

void Appenders::sample_rows(double t, const StepObservables& x) {
  std::fprintf(observables_, "%.17g", t);
  for (double v : x.scalar) std::fprintf(observables_, " %.17g", v);
  std::fputc('\n', observables_);
  std::fprintf(shells_, "%.17g", t);
  for (double e : x.shells) std::fprintf(shells_, " %.17g", e);
  std::fputc('\n', shells_);
}

void Appenders::convergence_row(SpectrumKind kind, double t, const SpectrumEstimate& e) {
  std::FILE* f = convergence_[kind];
  std::fprintf(f, "%.17g", t);
  for (const ns48::Estimate& x : e.exponents) std::fprintf(f, " %.17g", x.mean);
  std::fputc('\n', f);
}

OutputLengths Appenders::flush() {
  OutputLengths lengths;
  lengths.observables = flush_file(observables_, path_in(dir_, kObservablesFile));
  lengths.shells = flush_file(shells_, path_in(dir_, kShellsFile));
  lengths.series = flush_file(series_, path_in(dir_, kSeriesFile));
  for (int k = 0; k < kSpectrumKinds; ++k)
    if (convergence_[k])
      lengths.convergence[k] = flush_file(convergence_[k], path_in(dir_, kSpectrumFiles[k].convergence));
  return lengths;
}

void Appenders::close() {
  flush();
  for (std::FILE** f : {&observables_, &shells_, &series_, &convergence_[0], &convergence_[1]}) {
    if (*f) std::fclose(*f);
    *f = nullptr;
  }
}

bool holds_results(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(path_in(dir, kOldSpectrumFile), ec) || holds_snapshots(dir)) return true;
  for (const SpectrumFiles& f : kSpectrumFiles)
    if (fs::exists(path_in(dir, f.spectrum), ec)) return true;
  const auto series_size = fs::file_size(path_in(dir, kSeriesFile), ec);
  if (!ec && series_size > 0) return true;
  std::vector<std::string> tables = {kObservablesFile, kShellsFile};
  for (const SpectrumFiles& f : kSpectrumFiles) tables.push_back(f.convergence);
  for (const std::string& table : tables) {
    std::ifstream in(path_in(dir, table));
    for (std::string line; std::getline(in, line);)
      if (line.empty() || line[0] != '#') return true;
  }
  return false;
}

void write_file_atomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + kTemporarySuffix;
  std::FILE* f = open_or_throw(tmp, "w");
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(!written ? write_errno : errno);
    std::remove(tmp.c_str());
    throw WriteError("cannot write " + path + ": " + why);
  }
}

void write_spectrum(const std::string& dir, SpectrumKind kind, const SpectrumEstimate& e) {
  std::string text;
  for (int j = 0; j < kDim; ++j) text += format("%d %.17e\n", j, e.exponents[j].mean);
  write_file_atomically(path_in(dir, kSpectrumFiles[kind].spectrum), text);
}

void write_snapshot(const std::string& dir, long long step, const ns48::Field& u) {
  const std::string comment = format("step %lld\nt ", step) + decimal(static_cast<double>(step) / ns48::HINV);
  try {
    ns48::write_state_file(snapshot_path(dir, step), u.rows(), comment);
  } catch (const ns48::StateFileError& e) {
    throw WriteError(std::string("cannot write the snapshot ") + e.what());
  }
}

void write_parameter_sheet(const std::string& dir, int mode) {
  const int here = ::open(".", O_RDONLY | O_DIRECTORY);
  if (here < 0) throw WriteError("cannot open the current directory: " + reason());
  if (::chdir(dir.c_str()) != 0) {
    ::close(here);
    throw WriteError("cannot enter " + dir + ": " + reason());
  }
  ns48::nsdat(mode);
  const bool back = ::fchdir(here) == 0;
  ::close(here);
  if (!back) throw WriteError("cannot return to the working directory: " + reason());
  // nsdat reports a failure on standard error only; the sheet is one
  // buffered write, so a failed one leaves no file or an empty one.
  const std::string sheet = path_in(dir, parameter_sheet_name(mode));
  std::error_code ec;
  if (fs::file_size(sheet, ec) == 0 || ec) throw WriteError("cannot write the parameter sheet " + sheet);
}

void write_readme(const std::string& dir, const Options& o) {
  write_file_atomically(path_in(dir, kReadmeFile), readme_text(o));
}

}  // namespace simulate
