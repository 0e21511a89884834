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

constexpr const char* kHeaderWithSigma = "# t energy enstrophy friction sigma\n";
constexpr const char* kHeaderWithoutSigma =
    "# t energy enstrophy friction\n"
    "# no sigma column: this run has no tangent dynamics (--no-tangent)\n";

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

// The header observables starts with: true when it has the sigma column.
bool header_has_sigma(const std::string& path, long long length) {
  std::ifstream in(path, std::ios::binary);
  std::string start(std::strlen(kHeaderWithoutSigma), '\0');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  start.resize(static_cast<size_t>(in.gcount()));
  for (const char* header : {kHeaderWithSigma, kHeaderWithoutSigma}) {
    if (start.rfind(header, 0) != 0) continue;
    if (length < static_cast<long long>(std::strlen(header)))
      throw UsageError(format("cannot resume: the checkpoint gives %s a length of %lld bytes, shorter than its header",
                              path.c_str(), length));
    return header == kHeaderWithSigma;
  }
  throw UsageError("cannot resume: " + path + " does not start with the header simulate writes");
}

// Cuts `path` back to `length` bytes and opens it for appending: what an
// interrupted run wrote after its last checkpoint is written again.
std::FILE* cut_back(const std::string& path, long long length) {
  if (::truncate(path.c_str(), length) != 0) throw WriteError("cannot truncate " + path + ": " + reason());
  return open_or_throw(path, "a");
}

long long flush_file(std::FILE* f, const std::string& path) {
  if (std::fflush(f) != 0 || std::ferror(f)) throw WriteError("cannot write " + path + ": " + reason());
  return std::ftell(f);
}

std::string parameter_sheet_name(int mode) {
  return format("%s%d-%d-%d_%d.%d", kParameterSheetPrefix, ns48::N0, ns48::K, ns48::HH, ns48::RR, mode);
}

std::string readme_text(const Options& o) {
  std::string t = format(
      "This directory holds one run of simulate (ns48), friction mode %d. One time unit is\n"
      "8192 steps of length 2^-13; every t below is in time units.\n\n"
      "options      the run's options, one \"--flag value\" per line. simulate --resume DIR\n"
      "             continues the run; simulate --options DIR/options --out NEW repeats it.\n"
      "state        the checkpoint, rewritten every %s: the state and everything a\n"
      "             resume needs. It serves as a state file: simulate --state DIR/state.\n"
      "lock         held by the simulate working here; holds its process id.\n"
      "observables  a row every %s: t, energy = sum |u(k)|^2 and enstrophy =\n"
      "             sum |k|^2 |u(k)|^2 over the 48 modes, friction = the coefficient of\n"
      "             -|k|^2 u(k) that the step applied (viscosity 2^-11 in modes 0 and 2)%s.\n",
      o.mode, quantity(static_cast<double>(o.checkpoint_every) / ns48::HINV, "time unit").c_str(),
      quantity(o.sample, "step").c_str(),
      o.tangent ? ",\n             sigma = the phase-space contraction rate -trace J per time unit" : "");
  if (o.tangent)
    t += format(
        "series       \"t value\" records for histogram: sigma averaged over each block of\n"
        "             %s, t at the block's end.\n"
        "spectrum     \"j value\" records for pairing, j = 0 ... 47: the Lyapunov exponents per\n"
        "             time unit over the counted time, in the order of the Gram-Schmidt steps.\n",
        quantity(o.block, "step").c_str());
  t += parameter_sheet_name(o.mode) + "  the parameter sheet: the model's compile-time constants.\n";
  t += "README       this description.\n";
  return t;
}

}  // namespace

Appenders::~Appenders() {
  if (series_) std::fclose(series_);
  if (observables_) std::fclose(observables_);
}

void Appenders::create(const std::string& dir, bool tangent) {
  dir_ = dir;
  sigma_column_ = tangent;
  observables_ = open_or_throw(path_in(dir, kObservablesFile), "w");
  std::fputs(tangent ? kHeaderWithSigma : kHeaderWithoutSigma, observables_);
  if (tangent) series_ = open_or_throw(path_in(dir, kSeriesFile), "w");
}

void Appenders::reopen(const std::string& dir, bool tangent, const OutputLengths& lengths) {
  dir_ = dir;
  const std::string observables = path_in(dir, kObservablesFile);
  const std::string series = path_in(dir, kSeriesFile);
  check_length(observables, lengths.observables);
  if (tangent) check_length(series, lengths.series);
  sigma_column_ = header_has_sigma(observables, lengths.observables);
  if (tangent && !sigma_column_)
    throw UsageError("cannot resume: " + observables + " has no sigma column, but the run has the tangent dynamics");
  observables_ = cut_back(observables, lengths.observables);
  if (tangent) series_ = cut_back(series, lengths.series);
}

void Appenders::series_record(double t, double sigma) { std::fprintf(series_, "%.17g %.17g\n", t, sigma); }

void Appenders::observables_row(double t, double energy, double enstrophy, double friction, double sigma) {
  std::fprintf(observables_, "%.17g %.17g %.17g %.17g", t, energy, enstrophy, friction);
  if (sigma_column_) std::fprintf(observables_, " %.17g", sigma);
  std::fputc('\n', observables_);
}

OutputLengths Appenders::flush() {
  OutputLengths lengths;
  lengths.observables = flush_file(observables_, path_in(dir_, kObservablesFile));
  if (series_) lengths.series = flush_file(series_, path_in(dir_, kSeriesFile));
  return lengths;
}

void Appenders::close() {
  flush();
  std::fclose(observables_);
  observables_ = nullptr;
  if (series_) std::fclose(series_);
  series_ = nullptr;
}

bool holds_results(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(path_in(dir, kSpectrumFile), ec)) return true;
  const auto series_size = fs::file_size(path_in(dir, kSeriesFile), ec);
  if (!ec && series_size > 0) return true;
  std::ifstream in(path_in(dir, kObservablesFile));
  for (std::string line; std::getline(in, line);)
    if (line.empty() || line[0] != '#') return true;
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

void write_spectrum(const std::string& dir, const std::array<double, kDim>& exponents) {
  std::string text;
  for (int j = 0; j < kDim; ++j) text += format("%d %.17e\n", j, exponents[j]);
  write_file_atomically(path_in(dir, kSpectrumFile), text);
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
