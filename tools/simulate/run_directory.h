// The run directory: the names of its files, and its exclusive use by one
// simulate at a time.
#pragma once

#include <string>

#include "options.h"

namespace simulate {

// The files of a run directory (README describes them to the user).
inline constexpr const char* kOptionsFile = "options";
inline constexpr const char* kCheckpointFile = "state";
inline constexpr const char* kLockFile = "lock";
// The local spectrum of the simulate that wrote checkpoint formats 1 to 3.
inline constexpr const char* kOldSpectrumFile = "spectrum";
inline constexpr const char* kSeriesFile = "series";
inline constexpr const char* kObservablesFile = "observables";
inline constexpr const char* kShellsFile = "shells";
inline constexpr const char* kSummaryFile = "summary.json";
inline constexpr const char* kSnapshotsDirectory = "snapshots";
// A snapshot's name: the prefix, the step in kSnapshotDigits digits, the suffix.
inline constexpr const char* kSnapshotPrefix = "u-";
inline constexpr int kSnapshotDigits = 12;
inline constexpr const char* kSnapshotSuffix = ".state";
inline constexpr const char* kReadmeFile = "README";
inline constexpr const char* kParameterSheetPrefix = "nsdati-";
// The directory, NAME + 6 random characters, in which the sheet is written.
inline constexpr const char* kParameterSheetScratch = "nsdati.tmp-";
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
// An atomic write goes to NAME.tmp, then renames it to NAME.
inline constexpr const char* kTemporarySuffix = ".tmp";

std::string path_in(const std::string& dir, const std::string& name);

// An exclusive flock on DIR/lock, which holds the holder's process id. The
// kernel releases it when the process ends, however it ends.
class DirectoryLock {
 public:
  // Throws BusyError naming the holder when another process has the lock,
  // WriteError when the lock file cannot be made.
  explicit DirectoryLock(const std::string& dir);
  ~DirectoryLock();
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  DirectoryLock& operator=(DirectoryLock&&) = delete;

 private:
  int fd_ = -1;
};

// Creates `dir` if it is missing and locks it; refuses (UsageError) a
// directory that holds a file of a run. Every check happens under the lock,
// so of two processes claiming one directory exactly one gets it.
DirectoryLock claim_new_run_directory(const std::string& dir);

// Locks the directory of an existing run. Throws UsageError when `dir`
// holds no options file.
DirectoryLock lock_run_directory(const std::string& dir);

// Removes the temporary files that an interrupted atomic write leaves.
void remove_leftovers(const std::string& dir);

// The snapshot of `step` in `dir`: snapshots/u-STEP.state, the step in 12
// digits, so that the names sort in time order.
std::string snapshot_path(const std::string& dir, long long step);

// Removes the snapshots of steps after `step`, which the resume from a
// checkpoint of `step` writes again.
void remove_snapshots_after(const std::string& dir, long long step);

// True when `dir` holds a snapshot.
bool holds_snapshots(const std::string& dir);

}  // namespace simulate
