#include "outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace simulate {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSeries = "series";
constexpr const char* kObservables = "observables";
constexpr const char* kSpectrum = "spectrum";
constexpr const char* kObservablesHeader = "# t energy enstrophy friction sigma\n";

std::string join(const std::string& dir, const char* name) { return (fs::path(dir) / name).string(); }

std::string reason() { return std::strerror(errno); }

// True when `dir` holds a file that a run writes.
bool holds_a_run(const std::string& dir) {
  for (const char* name : {"options", "state", kSpectrum, kSeries, kObservables})
    if (fs::exists(join(dir, name))) return true;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind("nsdati-", 0) == 0) return true;
  return false;
}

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

}  // namespace

std::string checkpoint_path(const std::string& dir) { return join(dir, "state"); }
std::string options_path(const std::string& dir) { return join(dir, "options"); }

void prepare_new_run_directory(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) throw UsageError("output directory " + dir + " exists and is not a directory");
    if (holds_a_run(dir))
      throw UsageError("output directory " + dir +
                       " already holds a run; continue it with --resume or choose another directory");
    return;
  }
  if (!fs::create_directories(dir, ec) || ec)
    throw UsageError("cannot create output directory " + dir + ": " + ec.message());
}

Appenders::~Appenders() {
  if (series_) std::fclose(series_);
  if (observables_) std::fclose(observables_);
}

void Appenders::create(const std::string& dir, bool tangent) {
  dir_ = dir;
  observables_ = open_or_throw(join(dir, kObservables), "w");
  std::fputs(kObservablesHeader, observables_);
  if (tangent) series_ = open_or_throw(join(dir, kSeries), "w");
}

void Appenders::reopen(const std::string& dir, bool tangent, const OutputLengths& lengths) {
  dir_ = dir;
  check_length(join(dir, kObservables), lengths.observables);
  if (tangent) check_length(join(dir, kSeries), lengths.series);
  observables_ = cut_back(join(dir, kObservables), lengths.observables);
  if (tangent) series_ = cut_back(join(dir, kSeries), lengths.series);
}

void Appenders::series_record(double t, double sigma) { std::fprintf(series_, "%.17g %.17g\n", t, sigma); }

void Appenders::observables_row(double t, double energy, double enstrophy, double friction, double sigma) {
  std::fprintf(observables_, "%.17g %.17g %.17g %.17g %.17g\n", t, energy, enstrophy, friction, sigma);
}

OutputLengths Appenders::flush() {
  OutputLengths lengths;
  lengths.observables = flush_file(observables_, join(dir_, kObservables));
  if (series_) lengths.series = flush_file(series_, join(dir_, kSeries));
  return lengths;
}

void Appenders::close() {
  flush();
  std::fclose(observables_);
  observables_ = nullptr;
  if (series_) std::fclose(series_);
  series_ = nullptr;
}

void write_file_atomically(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = join(dir, name.c_str());
  const std::string tmp = path + ".tmp";
  std::FILE* f = open_or_throw(tmp, "w");
  const bool written = std::fputs(text.c_str(), f) >= 0 && std::fflush(f) == 0;
  if (std::fclose(f) != 0 || !written || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = reason();
    std::remove(tmp.c_str());
    throw WriteError("cannot write " + path + ": " + why);
  }
}

void write_spectrum(const std::string& dir, const std::array<double, kDim>& exponents) {
  std::string text;
  char line[64];
  for (int j = 0; j < kDim; ++j) {
    std::snprintf(line, sizeof line, "%d %.17e\n", j, exponents[j]);
    text += line;
  }
  write_file_atomically(dir, kSpectrum, text);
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
}

}  // namespace simulate
