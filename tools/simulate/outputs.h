// The files of a run's output directory.
//
//   options      every option of the run (read back by --resume)
//   state        the checkpoint
//   spectrum     "j value": the 48 Lyapunov exponents, for pairing
//   series       "t value": sigma averaged over blocks, for histogram
//   observables  a table of t, energy, enstrophy, friction and sigma
//   nsdati-...   the parameter sheet of nsdat
#pragma once

#include <array>
#include <cstdio>
#include <string>

#include "options.h"
#include "run_state.h"

namespace simulate {

// Cannot write an output file; main() prints it and exits with status 1.
struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Checks that `dir` can take a new run: it is created if missing, and
// refused if it already holds one of the files of a run. Throws UsageError.
void prepare_new_run_directory(const std::string& dir);

// The two files that grow during a run, held open for appending.
class Appenders {
 public:
  Appenders() = default;
  ~Appenders();
  Appenders(const Appenders&) = delete;
  Appenders& operator=(const Appenders&) = delete;

  // New files with their headers.
  void create(const std::string& dir, bool tangent);
  // The files of an interrupted run, cut back to the lengths of its
  // checkpoint. Throws UsageError when one is missing or shorter.
  void reopen(const std::string& dir, bool tangent, const OutputLengths& lengths);

  void series_record(double t, double sigma);
  void observables_row(double t, double energy, double enstrophy, double friction, double sigma);
  // Flushes both files and returns their lengths. Throws WriteError.
  OutputLengths flush();
  void close();

 private:
  std::FILE* series_ = nullptr;  // nullptr without the tangent dynamics
  std::FILE* observables_ = nullptr;
  std::string dir_;
};

// Writes `text` to dir/name through a temporary file and a rename. Throws WriteError.
void write_file_atomically(const std::string& dir, const std::string& name, const std::string& text);

// The 48 exponents, accumulated logarithms over the counted time.
void write_spectrum(const std::string& dir, const std::array<double, kDim>& exponents);

// nsdat writes into the current directory: run it inside `dir`.
void write_parameter_sheet(const std::string& dir, int mode);

std::string checkpoint_path(const std::string& dir);
std::string options_path(const std::string& dir);

}  // namespace simulate
