// The run directory: its exclusive use by one simulate at a time, its claim
// and its clean-up (its files are described in run_layout.h).
#pragma once

#include <string>

#include "options.h"
#include "run_layout.h"

namespace simulate {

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

// The name of the first of `files` that `dir` holds (the lock aside, which a
// refused or stopped claim may leave), or a link of its name; "" for none.
std::string file_of_a_run(const std::string& dir, std::span<const RunFile> files = kRunDirectory);
// True when file_of_a_run finds one.
bool holds_a_run(const std::string& dir, std::span<const RunFile> files = kRunDirectory);

// Removes the temporary files that an interrupted atomic write of one of
// `files` leaves, in the run directory and in its directories.
void remove_leftovers(const std::string& dir, std::span<const RunFile> files = kRunDirectory);

// The snapshot of `step` in `dir`: snapshots/u-STEP.state, the step in 12
// digits, so that the names sort in time order.
std::string snapshot_path(const std::string& dir, long long step);

// Removes the snapshots of steps after `step`, which the resume from a
// checkpoint of `step` writes again.
void remove_snapshots_after(const std::string& dir, long long step);

// True when `dir` holds a snapshot.
bool holds_snapshots(const std::string& dir);

}  // namespace simulate
