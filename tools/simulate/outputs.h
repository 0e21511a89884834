// The files a run writes into its directory (they are described in
// run_layout.h, and to the user in the README each run gets).
#pragma once

#include <array>
#include <span>
#include <string>

#include "errors.h"
#include "observables.h"
#include "options.h"
#include "run_directory.h"
#include "run_file_io.h"
#include "run_state.h"
#include "run_statistics.h"

namespace simulate {

// The files that grow during a run, held open for appending.
class Appenders {
 public:
  Appenders() = default;
  Appenders(const Appenders&) = delete;
  Appenders& operator=(const Appenders&) = delete;

  // New files with their headers, a convergence table for each spectrum of
  // the run. With snapshots, makes snapshots/.
  void create(const std::string& dir, const Options& o);
  // The files of an interrupted run, cut back to the lengths of its
  // checkpoint. Throws UsageError when a file is missing, shorter than the
  // checkpoint says, or does not start with the header this run writes.
  void reopen(const std::string& dir, const Options& o, const OutputLengths& lengths);

  void series_record(double t, double sigma);
  // A row of observables (by Scalar) and one of shells.
  void sample_rows(double t, std::span<const double> scalars, std::span<const double> shells);
  void sample_rows(double t, const StepObservables& x) { sample_rows(t, x.scalar, x.shells); }
  // A row of the convergence table of spectrum `kind`: t and the means.
  void convergence_row(SpectrumKind kind, double t, const SpectrumEstimate& e);
  // Flushes the files and returns their lengths. Throws WriteError.
  OutputLengths flush();
  void close();

 private:
  TableFile series_;
  TableFile observables_;
  TableFile shells_;
  std::array<TableFile, kSpectrumKinds> convergence_;  // closed for a spectrum the run does not compute
};

// True when a table, a spectrum file or snapshots/ in `dir` hold records,
// which only the steps after a run's first checkpoint write.
bool holds_results(const std::string& dir);

// Writes `text` to `path` through path.tmp and a rename, so that the file is
// always either the old or the new one. Throws WriteError with the reason.
void write_file_atomically(const std::string& path, const std::string& text);

// The file of spectrum `kind`: its exponents per time unit, "j value".
void write_spectrum(const std::string& dir, SpectrumKind kind, const SpectrumEstimate& e);

// The comment of the snapshot of `step`: "step N", then "t T" on a line of its own.
std::string snapshot_comment(long long step);

// snapshots/u-STEP.state: the state u of `step` as a state file whose
// comment names the step and the time. Throws WriteError.
void write_snapshot(const std::string& dir, long long step, const ns48::Field& u);

// The parameter sheet of nsdat: written in a directory of its own inside
// `dir` and renamed into `dir`. Throws WriteError when no sheet results.
void write_parameter_sheet(const std::string& dir, ns48::FrictionMode mode);

// The README of run `o`: what each of `files` that the run writes holds, its
// columns and units, and which program reads it.
std::string readme_text(const Options& o, std::span<const RunFile> files = kRunDirectory);

// README: readme_text(o, files), written atomically. Throws WriteError.
void write_readme(const std::string& dir, const Options& o, std::span<const RunFile> files = kRunDirectory);

}  // namespace simulate
