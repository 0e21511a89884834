#include "outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "run_directory.h"
#include "text.h"

namespace simulate {
namespace {

namespace fs = std::filesystem;

// The first line names the columns (loaders read it); the lines after it
// say what they hold, in more words than there are columns.
std::string observables_header(bool sigma) {
  std::string names = "# t";
  for (int i = 0; i < kScalars; ++i)
    if (i != kSigma || sigma) names += std::string(" ") + kScalarNames[i];
  return names +
         "\n# t in time units; energy = sum |u(k)|^2 and enstrophy = sum |k|^2 |u(k)|^2 over the 48 modes; "
         "friction = the coefficient of -|k|^2 u(k) that the step applies (2^-11 in modes 0 and 2)\n"
         "# alfa and alfak = the constant-enstrophy and the constant-energy friction coefficients evaluated on "
         "the state, in every mode; " +
         (sigma ? "sigma = -trace J, the phase-space contraction rate per time unit\n"
                : "no sigma column: this run has no tangent dynamics (--no-tangent)\n");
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
      "             estimate). \"complete\" is false until the run has ended. Of a resumed run it\n"
      "             equals an uninterrupted run's but for run.wall_seconds and\n"
      "             run.steps_per_second, which are of the last process.\n"
      "observables  a row every %s: t, energy = sum |u(k)|^2 and enstrophy =\n"
      "             sum |k|^2 |u(k)|^2 over the 48 modes, friction = the coefficient of\n"
      "             -|k|^2 u(k) that the step applied (viscosity 2^-11 in modes 0 and 2),\n"
      "             alfa and alfak = the constant-enstrophy and constant-energy coefficients\n"
      "             evaluated on the state (in every mode)%s.\n"
      "shells       a row every %s: t and E(n) = sum |u(k)|^2 over the modes of the\n"
      "             shell |k|^2 = n, n = 1 2 4 5 8 9 10 13 18; a row adds up to the energy.\n",
      o.mode, quantity(static_cast<double>(o.checkpoint_every) / ns48::HINV, "time unit").c_str(),
      every_sample.c_str(),
      o.tangent ? ",\n             sigma = the phase-space contraction rate -trace J per time unit" : "",
      every_sample.c_str());
  if (o.tangent)
    t += format(
        "series       \"t value\" records for histogram: sigma averaged over each block of\n"
        "             %s, t at the block's end.\n"
        "spectrum     \"j value\" records for pairing, j = 0 ... 47: the local exponents\n"
        "             (jacob/ogs) per time unit, the means over the counted time of the\n"
        "             logarithms of the growth factors, in the order of the Gram-Schmidt steps.\n",
        quantity(o.block, "step").c_str());
  if (o.snapshot_every > 0)
    t += format(
        "snapshots/   the state every %s (and at no other step), in files\n"
        "             u-STEP.state (the step in 12 digits) of the state-file format, their\n"
        "             comment naming the step and t; each serves as --state.\n",
        quantity(static_cast<double>(o.snapshot_every) / ns48::HINV, "time unit").c_str());
  t += parameter_sheet_name(o.mode) + "  the parameter sheet: the model's compile-time constants.\n";
  t += "README       this description.\n";
  return t;
}

}  // namespace

Appenders::~Appenders() {
  for (std::FILE* f : {observables_, shells_, series_})
    if (f) std::fclose(f);
}

void Appenders::create(const std::string& dir, const Options& o) {
  dir_ = dir;
  sigma_column_ = o.tangent;
  observables_ = open_or_throw(path_in(dir, kObservablesFile), "w");
  std::fputs(observables_header(o.tangent).c_str(), observables_);
  shells_ = open_or_throw(path_in(dir, kShellsFile), "w");
  std::fputs(shells_header().c_str(), shells_);
  if (o.tangent) series_ = open_or_throw(path_in(dir, kSeriesFile), "w");
  make_snapshots_directory(dir, o);
}

void Appenders::reopen(const std::string& dir, const Options& o, const OutputLengths& lengths) {
  dir_ = dir;
  sigma_column_ = o.tangent;
  const std::string observables = path_in(dir, kObservablesFile);
  const std::string shells = path_in(dir, kShellsFile);
  const std::string series = path_in(dir, kSeriesFile);
  check_length(observables, lengths.observables);
  check_length(shells, lengths.shells);
  if (o.tangent) check_length(series, lengths.series);
  check_header(observables, observables_header(o.tangent), lengths.observables);
  check_header(shells, shells_header(), lengths.shells);
  observables_ = cut_back(observables, lengths.observables);
  shells_ = cut_back(shells, lengths.shells);
  if (o.tangent) series_ = cut_back(series, lengths.series);
  make_snapshots_directory(dir, o);
}

void Appenders::series_record(double t, double sigma) { std::fprintf(series_, "%.17g %.17g\n", t, sigma); }

void Appenders::sample_rows(double t, const StepObservables& x) {
  std::fprintf(observables_, "%.17g", t);
  for (int i = 0; i < kScalars; ++i)
    if (i != kSigma || sigma_column_) std::fprintf(observables_, " %.17g", x.scalar[i]);
  std::fputc('\n', observables_);
  std::fprintf(shells_, "%.17g", t);
  for (double e : x.shells) std::fprintf(shells_, " %.17g", e);
  std::fputc('\n', shells_);
}

OutputLengths Appenders::flush() {
  OutputLengths lengths;
  lengths.observables = flush_file(observables_, path_in(dir_, kObservablesFile));
  lengths.shells = flush_file(shells_, path_in(dir_, kShellsFile));
  if (series_) lengths.series = flush_file(series_, path_in(dir_, kSeriesFile));
  return lengths;
}

void Appenders::close() {
  flush();
  for (std::FILE** f : {&observables_, &shells_, &series_}) {
    if (*f) std::fclose(*f);
    *f = nullptr;
  }
}

bool holds_results(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(path_in(dir, kSpectrumFile), ec) || holds_snapshots(dir)) return true;
  const auto series_size = fs::file_size(path_in(dir, kSeriesFile), ec);
  if (!ec && series_size > 0) return true;
  for (const char* table : {kObservablesFile, kShellsFile}) {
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

void write_spectrum(const std::string& dir, const std::array<ns48::Estimate, kDim>& exponents) {
  std::string text;
  for (int j = 0; j < kDim; ++j) text += format("%d %.17e\n", j, exponents[j].mean);
  write_file_atomically(path_in(dir, kSpectrumFile), text);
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
