/*
 * Produces the files a run leaves in its directory: tables that grow row by row, files written
 * whole, and a README describing them. Appenders holds the tables open; create() starts them with
 * headers, and reopen() expects the same headers and cuts the tables back to lengths that an
 * earlier flush() returned and a checkpoint kept. Spectra and the README go through
 * write_file_atomically(), while the parameter sheet is built in a scratch directory and renamed.
 * The README is put together by readme_entry(), which picks a text by file name and leaves out
 * what the options switch off. holds_results() looks at the same files from outside, to tell a
 * directory with records from one that has headers at most.
 */
#include "outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "clv_pass.h"
#include "run_directory.h"
#include "solver/tangent.h"
#include "text.h"
#include "truncated_run.h"

namespace simulate {
namespace {

namespace fs = std::filesystem;

// "# " and the column names: the first line of a table, which loaders read.
std::string names_line(const std::vector<std::string>& columns) {
  // Each name brings its own leading space, so the columns t and energy give "# t energy". No line
  // break is added: the headers below begin their next line with "\n#".
  std::string line = "#";
  for (const std::string& name : columns) line += " " + name;
  return line;
}

// The first line names the columns; the lines after it say what they hold,
// in more words than there are columns.
std::string observables_header(const Geometry& g) {
  // reopen() refuses a table that does not start with exactly this text, so a change of wording
  // here, or in the two headers below, makes runs begun before it impossible to resume. Each line
  // has to start with '#', or holds_records() would take it for a record.
  return names_line(observables_columns()) +
         format("\n# t in time units; energy = sum |u(k)|^2 and enstrophy = sum |k|^2 |u(k)|^2 over the %d modes; ",
                g.dimension) +
         "friction = the coefficient of -|k|^2 u(k) that the step applies (2^-11 in modes 0 and 2)\n"
         "# alfa and alfak = the constant-enstrophy and the constant-energy friction coefficients evaluated on "
         "the state, in every mode; sigma = -trace J of the vector field at the state, the phase-space "
         "contraction rate per time unit\n";
}

// Indexed by SpectrumKind, so the order must be that of the enum. Each title completes the
// sentence "running estimates of ..." in convergence_header().
const char* const kSpectrumTitles[kSpectrumKinds] = {
    "the local exponents (jacob/ogs): the means of the logarithms of the growth factors per step",
    "the Lyapunov exponents (tangent map of the step): the means of the logarithms of the QR lengths per "
    "interval"};

// The names on the first line; the lines after it have fewer words.
std::string convergence_header(SpectrumKind kind, const Geometry& g) {
  return names_line(convergence_columns(g)) + "\n# running estimates of " + kSpectrumTitles[kind] +
         ", over the counted time up to t, per time unit\n";
}

std::string shells_header(const Geometry& g) {
  // The forced mode (2, -1) and its conjugate (-2, 1) both count towards E(5), since 4 + 1 = 5.
  return names_line(shells_columns(g)) +
         "\n# t in time units; E(n) = the sum of |u(k)|^2 over the modes with |k|^2 = n, both of each conjugate "
         "pair, so that the shells of a row add up to its energy\n";
}

// Reads errno, so it must be called before any other library call can change it.
std::string reason() { return std::strerror(errno); }

// snapshots/ must be a directory of its own: through a link the snapshots
// would be written, and removed on a resume, elsewhere.
void make_snapshots_directory(const std::string& dir, const Options& o) {
  if (o.snapshot_every > 0) make_run_subdirectory(path_in(dir, kSnapshotsDirectory));
}

// A regular file, not a link to one: a reader of a run directory's files
// leaves anything else to the writers, which refuse it.
bool is_regular(const std::string& path) {
  // symlink_status() does not follow a link, so a link to a regular file gives false. A missing
  // file gives false too, with the error left in ec and nothing thrown, so callers need no
  // separate test for existence.
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// True when the table `path` has a line that is no comment of its header;
// only its start is read, which holds the whole header.
bool holds_records(const std::string& path) {
  const int fd = open_run_file(path, O_RDONLY);
  // 1 << 16 is 65536 bytes, which bounds the work however long the table has grown: if records
  // exist, the first one follows the header directly.
  std::istringstream lines(read_at(fd, 1 << 16, 0));
  ::close(fd);
  // An empty line counts as a record, as does an unfinished last line; only lines starting with
  // '#' are passed over. The line break that ends the header yields no extra empty line from
  // getline.
  for (std::string line; std::getline(lines, line);)
    if (line.empty() || line[0] != '#') return true;
  return false;
}

// Steps become time units by division with HINV, at 8192 steps per unit: the default checkpoint
// interval 10 << 13 = 81920 steps reads as 10 time units. The cast keeps fractions, so 512 steps
// give 1/16.
std::string time_units(long long steps) { return quantity(static_cast<double>(steps) / ns48::HINV, "time unit"); }

// "1 2 4 5 8 9 10 13 18" at N = 3.
std::string shell_list(const Geometry& g) {
  std::string list;
  for (int n : g.shell_norms) list += format(list.empty() ? "%d" : " %d", n);
  return list;
}

// The README entry of spectrum file `name` (a spectrum or a convergence
// table), "" when the run does not compute its spectrum.
std::string spectrum_readme(const std::string& name, const Options& o) {
  // A file whose spectrum is not computed fails its own test, matches none of the later ones and
  // ends at the empty string, which drops it from the README.
  if (name == kSpectrumFiles[kLocalSpectrum].spectrum && has_local(o.spectra))
    return "spectrum.local\n"
           "             \"j value\" records for pairing, j = 0 ... 47: the local exponents\n"
           "             (jacob/ogs) per time unit, the means over the counted time of the\n"
           "             logarithms of each step's growth factors, in the order of the\n"
           "             Gram-Schmidt steps. pairing spectrum.local writes lspectrum.local.\n";
  const Geometry g = geometry(o);
  // The last format arguments spell out interval m, counted from 1, as its first and last step.
  // With an interval of 8 steps the text would read "8m-7 ... 8m", so m = 1 covers steps 1 to 8.
  if (name == kSpectrumFiles[kLyapunovSpectrum].spectrum && has_lyapunov(o.spectra))
    return format(
        "spectrum.lyapunov\n"
        "             \"j value\" records for pairing: the Lyapunov exponents per time unit\n"
        "             (tangent map of the step: %d vectors, a QR without pivoting every %d\n"
        "             steps), the means of the logarithms of the lengths r_j over the QR\n"
        "             intervals (steps %dm-%d ... %dm) that lie in the counted time, in row order.\n",
        g.exponents, ns48::QR_INTERVAL, ns48::QR_INTERVAL, ns48::QR_INTERVAL - 1, ns48::QR_INTERVAL);
  // Both convergence tables share one text. Numbering starts at 0, hence exponents - 1: a run with
  // 48 exponents has the columns lambda_0 to lambda_47 after t.
  for (int k = 0; k < kSpectrumKinds; ++k)
    if (name == kSpectrumFiles[k].convergence && computes(o.spectra, SpectrumKind(k)))
      return format(
          "%s\n"
          "             a row every %s of counted time: t and the running estimates\n"
          "             lambda_0 ... lambda_%d of the %s exponents, the means so far.\n",
          kSpectrumFiles[k].convergence, time_units(o.convergence_every).c_str(), g.exponents - 1,
          k == kLocalSpectrum ? "local" : "Lyapunov");
  return "";
}

// At N other than 3, what the summary adds to the 48-mode run's.
std::string truncation_readme(const Options& o) {
  if (o.truncation == 3) return "";
  // Indented like the summary.json entry because summary_readme() appends it there as further
  // lines, not as an entry of its own.
  return "             At N other than 3 it adds truncation and dimension (D), parameters.\n"
         "             truncation and .exponents (K), reproducibility.path (\"truncated\") and\n"
         "             .kernels, and under spectra.lyapunov vectors (K) and whole (K = D);\n"
         "             sum and sum_plus_sigma are null unless whole.\n";
}

std::string summary_readme(const Options& o) {
  // The text is a format string with a single argument, kPositiveRule; a literal percent sign
  // added to it would have to be doubled. The truncation part is joined on afterwards and is not
  // formatted here.
  return format(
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
      "             has ended. Once it has, \"drift\" of each average is its late half's mean\n"
      "             less its early half's (the rows of observables) in their combined errors,\n"
      "             and the top-level \"drift\" says whether the run was equilibrated (its\n"
      "             rule and threshold with it; null: untested). Of a resumed run it equals an uninterrupted run's but for\n"
      "             run.wall_seconds and run.steps_per_second, which are of the last process.\n",
      kPositiveRule) +
         truncation_readme(o);
}

std::string snapshots_readme(const Options& o) {
  if (o.snapshot_every == 0) return "";
  return format(
      "snapshots/   the state every %s (and at no other step), in files\n"
      "             u-STEP.state (the step in 12 digits) of the state-file format, their\n"
      "             comment naming the step and t; each serves as --state.\n",
      time_units(o.snapshot_every).c_str());
}

// The README entry of file `f` in run `o`: what it holds, its columns and
// units, and which program reads it; "" when the run writes no such file.
std::string readme_entry(const RunFile& f, const Options& o) {
  // As a std::string, so that the comparisons below compare characters and not pointers. The first
  // match returns, and what matches nothing falls through to the general help text at the end.
  const std::string name = f.name;
  const std::string every_sample = quantity(o.sample, "step");
  const Geometry g = geometry(o);
  if (name == kOptionsFile)
    return "options      the run's options, one \"--flag value\" per line. simulate --resume DIR\n"
           "             continues the run; simulate --options DIR/options --out NEW repeats it.\n";
  // Entries share one layout: the name padded to 12 characters and a space, then continuation
  // lines indented by 13, so that the descriptions line up.
  if (name == kCheckpointFile)
    return format(
        "state        the checkpoint, rewritten every %s: the state and everything a\n"
        "             resume needs. It serves as a state file: simulate --state DIR/state.\n"
        "             It ends in a checksum of its content: a changed one is refused.\n",
        time_units(o.checkpoint_every).c_str());
  if (name == kLockFile) return "lock         held by the simulate working here; holds its process id.\n";
  if (name == kSummaryFile) return summary_readme(o);
  if (name == kObservablesFile)
    return format(
        "observables  a row every %s: t, energy = sum |u(k)|^2 and enstrophy =\n"
        "             sum |k|^2 |u(k)|^2 over the %d modes, friction = the coefficient of\n"
        "             -|k|^2 u(k) that the step applied (viscosity 2^-11 in modes 0 and 2),\n"
        "             alfa and alfak = the constant-enstrophy and constant-energy coefficients\n"
        "             evaluated on the state (in every mode), sigma = the phase-space\n"
        "             contraction rate -trace J of the state, per time unit.\n",
        every_sample.c_str(), g.dimension);
  if (name == kShellsFile)
    return format(
        "shells       a row every %s: t and E(n) = sum |u(k)|^2 over the modes of the\n"
        "             shell |k|^2 = n, n = %s; a row adds up to the energy.\n",
        every_sample.c_str(), shell_list(g).c_str());
  if (name == kSeriesFile)
    return format(
        "series       \"t value\" records for histogram: sigma averaged over each block of\n"
        "             %s (each step by the trapezoid rule), t at the block's end.\n",
        quantity(o.block, "step").c_str());
  // Also catches the files of a spectrum this run does not compute; spectrum_readme() answers
  // those with an empty string, so they never reach the general help text.
  for (const SpectrumFiles& s : kSpectrumFiles)
    if (name == s.spectrum || name == s.convergence) return spectrum_readme(name, o);
  if (name == kSnapshotsDirectory) return snapshots_readme(o);
  // clv_readme describes every file of the pass, in the order of kRunFiles.
  if (name == kClvSummaryFile) return clv_readme(o);
  // The entry of the summary file already covers these; returning their own help as well would
  // describe them twice.
  if (name == kClvFactorsFile || name == kClvBasesFile || name == kClvDirectory) return "";
  // The table of files holds just a prefix here, since the sheet's full name depends on the
  // friction mode.
  if (name == kParameterSheetPrefix)
    return ns48::parameter_sheet_name(o.mode) + "  the parameter sheet: the model's compile-time constants.\n";
  if (name == kRunFormatFile)
    return std::string(kRunFormatFile) +
           " the description of this directory for programs: every file's name,\n"
           "             format, columns and format version, and the constants its readers\n"
           "             need (simulate --run-format prints it).\n";
  if (name == kReadmeFile) return "README       this description.\n";
  // For files without a text above. The padding to 12 characters matches the layout of the
  // written-out entries; without a help text the file gets no entry.
  return f.help == nullptr ? "" : format("%-12s %s.\n", f.name, f.help);
}

}  // namespace

// Tables of spectra the run does not compute are never opened, and flush() and reopen() skip them
// by testing is_open().
void Appenders::create(const std::string& dir, const Options& o) {
  const Geometry g = geometry(o);
  observables_.create(path_in(dir, kObservablesFile), observables_header(g));
  shells_.create(path_in(dir, kShellsFile), shells_header(g));
  series_.create(path_in(dir, kSeriesFile), "");
  for (int k = 0; k < kSpectrumKinds; ++k)
    if (computes(o.spectra, SpectrumKind(k)))
      convergence_[k].create(path_in(dir, kSpectrumFiles[k].convergence), convergence_header(SpectrumKind(k), g));
  make_snapshots_directory(dir, o);
}

// Works in two passes: the calls of reopen() check each table against its header and its
// checkpointed length, and only when all have passed does cut_back() remove the rows written after
// that checkpoint. The resumed steps then write those rows again, without duplicates.
void Appenders::reopen(const std::string& dir, const Options& o, const OutputLengths& lengths) {
  const Geometry g = geometry(o);
  observables_.reopen(path_in(dir, kObservablesFile), observables_header(g), lengths.observables);
  shells_.reopen(path_in(dir, kShellsFile), shells_header(g), lengths.shells);
  series_.reopen(path_in(dir, kSeriesFile), "", lengths.series);
  for (int k = 0; k < kSpectrumKinds; ++k)
    if (computes(o.spectra, SpectrumKind(k)))
      convergence_[k].reopen(path_in(dir, kSpectrumFiles[k].convergence), convergence_header(SpectrumKind(k), g),
                             lengths.convergence[k]);
  // Every table is checked before any is cut: a refused resume leaves the run as it was.
  for (TableFile* t : {&observables_, &shells_, &series_, &convergence_[0], &convergence_[1]})
    if (t->is_open()) t->cut_back();
  // Comes last, so that a resume refused by a table check has not created the directory either.
  make_snapshots_directory(dir, o);
}

// No column line describes these two numbers in the file: the order, t and then sigma, is what a
// reader relies on.
void Appenders::series_record(double t, double sigma) {
  series_.number(t);
  series_.number(sigma);
  series_.end_record();
}

// The values must come in the order of observables_columns() and shells_columns() after t; nothing
// here compares their number with the header. Both tables get a row per call, so their rows share
// the same times.
void Appenders::sample_rows(double t, std::span<const double> scalars, std::span<const double> shells) {
  observables_.number(t);
  for (double v : scalars) observables_.number(v);
  observables_.end_record();
  shells_.number(t);
  for (double e : shells) shells_.number(e);
  shells_.end_record();
}

// The table of `kind` must be open, which create() and reopen() see to only for spectra the run
// computes. Errors and autocorrelation times are not written, just the means.
void Appenders::convergence_row(SpectrumKind kind, double t, const SpectrumEstimate& e) {
  TableFile& f = convergence_[kind];
  f.number(t);
  for (const ns48::Estimate& x : e.exponents) f.number(x.mean);
  f.end_record();
}

// A checkpoint should record the lengths returned here: reopen() refuses a table shorter than its
// recorded length and cuts off what lies beyond it. A table that is not open keeps the default
// length, which reopen() does not use.
OutputLengths Appenders::flush() {
  OutputLengths lengths;
  lengths.observables = observables_.flush();
  lengths.shells = shells_.flush();
  lengths.series = series_.flush();
  for (int k = 0; k < kSpectrumKinds; ++k)
    if (convergence_[k].is_open()) lengths.convergence[k] = convergence_[k].flush();
  return lengths;
}

void Appenders::close() {
  // Lists the convergence tables by index, as reopen() does, so another SpectrumKind would have to
  // be added in both places. Tables that were never opened are closed as well.
  for (TableFile* t : {&observables_, &shells_, &series_, &convergence_[0], &convergence_[1]}) t->close();
}

bool holds_results(const std::string& dir) {
  std::error_code ec;
  // Existence is enough for these: spectrum files are written whole, never as a header waiting for
  // records. The error_code overload reports a failed lookup as false instead of throwing.
  if (fs::exists(path_in(dir, kOldSpectrumFile), ec) || holds_snapshots(dir)) return true;
  for (const SpectrumFiles& f : kSpectrumFiles)
    if (fs::exists(path_in(dir, f.spectrum), ec)) return true;
  const std::string series = path_in(dir, kSeriesFile);
  // On failure file_size() returns the largest integer, which is greater than 0, so ec has to be
  // tested as well. Size alone decides for this file, whereas the tables below are longer than 0
  // from the moment their header is written.
  if (is_regular(series) && fs::file_size(series, ec) > 0 && !ec) return true;
  std::vector<std::string> tables = {kObservablesFile, kShellsFile};
  for (const SpectrumFiles& f : kSpectrumFiles) tables.push_back(f.convergence);
  // is_regular() goes first, so that holds_records() never opens a missing file, a link or a pipe,
  // on which reading could block.
  for (const std::string& table : tables)
    if (is_regular(path_in(dir, table)) && holds_records(path_in(dir, table))) return true;
  return false;
}

// The temporary file is made afresh, never through a link of its name;
// the rename replaces a link named `path` instead of writing through it.
void write_file_atomically(const std::string& path, const std::string& text) {
  // Beside the target and so on the same file system, which rename() needs in order to replace the
  // file in one step.
  const std::string tmp = path + kTemporarySuffix;
  // Clears what an interrupted write may have left; finding nothing (ENOENT) is the normal case.
  // Without this, O_EXCL below would fail on the leftover.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw WriteError("cannot remove " + tmp + ": " + reason());
  const int fd = open_run_file(tmp, O_WRONLY | O_CREAT | O_EXCL);
  const bool written = write_all(fd, text);
  // Saved now because close() may overwrite errno.
  const int write_errno = errno;
  // The descriptor is closed even after a failed write, and the result is checked because a file
  // system may report a write error only at this point.
  const bool closed = ::close(fd) == 0;
  // The tests run left to right, so an incomplete file is never renamed over the old one.
  if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    // After a failed write the saved code applies; otherwise errno still comes from close() or
    // rename(). The text is taken before remove() can change it.
    const std::string why = std::strerror(!written ? write_errno : errno);
    std::remove(tmp.c_str());
    throw WriteError("cannot write " + path + ": " + why);
  }
}

void write_spectrum(const std::string& dir, SpectrumKind kind, const SpectrumEstimate& e) {
  std::string text;
  // With 17 digits after the point a double has 18 significant digits, and 17 are enough to read
  // it back exactly. An estimate without exponents gives an empty file.
  for (size_t j = 0; j < e.exponents.size(); ++j) text += format("%zu %.17e\n", j, e.exponents[j].mean);
  write_file_atomically(path_in(dir, kSpectrumFiles[kind].spectrum), text);
}

std::string snapshot_comment(long long step) {
  // Step 12288 gives the lines "step 12288" and "t 1.5", since 12288 / 8192 = 1.5.
  return format("step %lld\nt ", step) + decimal(static_cast<double>(step) / ns48::HINV);
}

void write_snapshot(const std::string& dir, long long step, const ns48::Field& u) {
  try {
    ns48::write_state_file(snapshot_path(dir, step), u.rows(), snapshot_comment(step));
  } catch (const ns48::StateFileError& e) {
    // Turned into WriteError, so that callers meet the same exception type as for the other
    // outputs.
    throw WriteError(std::string("cannot write the snapshot ") + e.what());
  }
}

// nsdat would write through a link of the sheet's name if there were one:
// it writes in a fresh directory of its own inside `dir`, whence the sheet
// is renamed into place.
void write_parameter_sheet(const std::string& dir, ns48::FrictionMode mode) {
  std::string scratch = path_in(dir, std::string(kParameterSheetScratch) + "XXXXXX");
  // mkdtemp() replaces the six X in place, so from here on `scratch` holds the real name; this is
  // why the string is not const. The directory is new and accessible to its owner alone.
  if (::mkdtemp(scratch.data()) == nullptr) throw WriteError("cannot create a directory in " + dir + ": " + reason());
  const std::string written = path_in(scratch, ns48::parameter_sheet_name(mode));
  const std::string sheet = path_in(dir, ns48::parameter_sheet_name(mode));
  // If nsdat reports failure, the rename is skipped and a sheet already in `dir` stays as it was.
  const bool complete = ns48::nsdat(mode, scratch) && std::rename(written.c_str(), sheet.c_str()) == 0;
  std::error_code ec;
  // Runs on success and failure alike, before the throw, so that no scratch directory is left
  // behind. Through ec a failed removal throws nothing and does not turn a finished sheet into an
  // error.
  fs::remove_all(scratch, ec);
  if (!complete) throw WriteError("cannot write the parameter sheet " + sheet);
}

std::string readme_text(const Options& o, std::span<const RunFile> files) {
  // Empty at the default N = 3, so the opening sentence mentions the truncation only when it
  // differs.
  const std::string truncation = o.truncation == 3 ? "" : format(" at the truncation N = %d", o.truncation);
  std::string t = format(
      "This directory holds one run of simulate (ns48)%s, friction mode %d. One time unit is\n"
      "8192 steps of length 2^-13; every t below is in time units.\n\n",
      truncation.c_str(), o.mode);
  // Entries appear in the order of `files`; those the run does not write add an empty string and
  // leave no gap.
  for (const RunFile& f : files) t += readme_entry(f, o);
  return t;
}

void write_readme(const std::string& dir, const Options& o, std::span<const RunFile> files) {
  write_file_atomically(path_in(dir, kReadmeFile), readme_text(o, files));
}

}  // namespace simulate
