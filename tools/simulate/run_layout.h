// The files of a run directory, described once: their names, how each is
// written, and the line that names it in --help. The writers take their names
// from here; claiming a directory (holds_a_run), cleaning up after an
// interrupted write (remove_leftovers), the run's README and --help iterate
// over kRunFiles. A leaf: it includes none of the writers it describes.
// (run_format.h exports the description, with each file's format and
// columns, as run-format.json.)
#pragma once

#include <span>

namespace simulate {

inline constexpr const char* kOptionsFile = "options";
inline constexpr const char* kCheckpointFile = "state";
inline constexpr const char* kLockFile = "lock";
inline constexpr const char* kSummaryFile = "summary.json";
inline constexpr const char* kObservablesFile = "observables";
inline constexpr const char* kShellsFile = "shells";
inline constexpr const char* kSeriesFile = "series";
inline constexpr const char* kSnapshotsDirectory = "snapshots";
// A snapshot's name: the prefix, the step in kSnapshotDigits digits, the suffix.
inline constexpr const char* kSnapshotPrefix = "u-";
inline constexpr int kSnapshotDigits = 12;
inline constexpr const char* kSnapshotSuffix = ".state";
inline constexpr const char* kClvSummaryFile = "clv.json";
inline constexpr const char* kClvFactorsFile = "clv.factors";
inline constexpr const char* kClvBasesFile = "clv.bases";
inline constexpr const char* kClvDirectory = "clv";
inline constexpr const char* kParameterSheetPrefix = "nsdati-";
// The directory, NAME + 6 random characters, in which the sheet is written.
inline constexpr const char* kParameterSheetScratch = "nsdati.tmp-";
inline constexpr const char* kRunFormatFile = "run-format.json";
inline constexpr const char* kReadmeFile = "README";
// The local spectrum of the simulate that wrote checkpoint formats 1 to 3.
inline constexpr const char* kOldSpectrumFile = "spectrum";
// An atomic write goes to NAME.tmp, then renames it to NAME.
inline constexpr const char* kTemporarySuffix = ".tmp";

// The two spectra, each of which a run computes or not.
enum SpectrumKind : int { kLocalSpectrum, kLyapunovSpectrum, kSpectrumKinds };
// The files of the two spectra, by SpectrumKind.
struct SpectrumFiles {
  const char* kind;         // "local", "lyapunov": the key in summary.json
  const char* spectrum;     // "j value" records, for pairing
  const char* convergence;  // the running estimates
};
inline constexpr SpectrumFiles kSpectrumFiles[kSpectrumKinds] = {
    {"local", "spectrum.local", "convergence.local"},
    {"lyapunov", "spectrum.lyapunov", "convergence.lyapunov"},
};

// The version of run-format.json itself: its keys and what they mean.
inline constexpr int kRunFormatVersion = 1;
// 1: options files without a version line; 2: a "# format_version 2" line.
inline constexpr int kOptionsFormatVersion = 2;
inline constexpr const char* kOptionsVersionComment = "# format_version ";
inline constexpr int kSummaryFormatVersion = 1;
inline constexpr int kClvFormatVersion = 2;  // the "version" of clv.json

// How a file of the run is written.
enum class Writing {
  kAtomic,     // whole, through NAME.tmp and a rename: an interruption leaves NAME.tmp
  kAppended,   // grows by records, cut back to the checkpoint on a resume
  kDirectory,  // a directory of files written whole
  kPrefixed,   // one file whose name starts with `name` (the parameter sheet)
  kLock,       // the lock: left by a refused claim, so it claims nothing
};

struct RunFile {
  const char* name;
  Writing writing;
  const char* help;  // what it holds, in a few words; nullptr: not listed (files of older runs)
};

// In the order of the README.
inline constexpr RunFile kRunFiles[] = {
    {kOptionsFile, Writing::kAtomic, "the run's options"},
    {kCheckpointFile, Writing::kAtomic, "the checkpoint, also a state file"},
    {kLockFile, Writing::kLock, "held by the simulate working there"},
    {kSummaryFile, Writing::kAtomic, "every average with its error"},
    {kObservablesFile, Writing::kAppended, "energy, enstrophy, friction, alfa, alfak and sigma"},
    {kShellsFile, Writing::kAppended, "the energy of each shell"},
    {kSeriesFile, Writing::kAppended, "sigma averaged over blocks, for histogram"},
    {kSpectrumFiles[kLocalSpectrum].spectrum, Writing::kAtomic, "the local exponents, for pairing"},
    {kSpectrumFiles[kLyapunovSpectrum].spectrum, Writing::kAtomic, "the Lyapunov exponents, for pairing"},
    {kSpectrumFiles[kLocalSpectrum].convergence, Writing::kAppended, "running estimates of the local exponents"},
    {kSpectrumFiles[kLyapunovSpectrum].convergence, Writing::kAppended,
     "running estimates of the Lyapunov exponents"},
    {kSnapshotsDirectory, Writing::kDirectory, "snapshots of the state (--snapshot-every)"},
    {kClvSummaryFile, Writing::kAtomic, "the covariant vectors' growth rates and angles (--clv)"},
    {kClvFactorsFile, Writing::kAppended, "the factors of the covariant vectors' pass (--clv)"},
    {kClvBasesFile, Writing::kAppended, "the Gram-Schmidt vectors at the snapshot points (--clv-vectors)"},
    {kClvDirectory, Writing::kDirectory, "snapshots of the covariant vectors (--clv-vectors)"},
    {kParameterSheetPrefix, Writing::kPrefixed, "the parameter sheet"},
    {kRunFormatFile, Writing::kAtomic, "the description of the run directory"},
    {kReadmeFile, Writing::kAtomic, "what each file holds"},
    {kOldSpectrumFile, Writing::kAtomic, nullptr},
};
inline constexpr std::span<const RunFile> kRunDirectory = kRunFiles;

}  // namespace simulate
