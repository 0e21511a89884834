#include "run_directory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "errors.h"
#include "run_file_io.h"

namespace simulate {
namespace {

namespace fs = std::filesystem;

std::string reason(int err) { return std::strerror(err); }

// True when `path` names anything, a dangling symbolic link included.
bool present(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}


// The step a snapshot's file name gives (a temporary one's too), or -1 when
// the name is not one of a snapshot.
long long snapshot_step(std::string name) {
  const std::string tmp_suffix = std::string(kSnapshotSuffix) + kTemporarySuffix;
  if (name.ends_with(tmp_suffix)) name.resize(name.size() - std::strlen(kTemporarySuffix));
  if (!name.starts_with(kSnapshotPrefix) || !name.ends_with(kSnapshotSuffix)) return -1;
  const std::string digits =
      name.substr(std::strlen(kSnapshotPrefix), name.size() - std::strlen(kSnapshotPrefix) - std::strlen(kSnapshotSuffix));
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(digits);
}

// Calls fn(path, step) for every file of DIR/snapshots named like a
// snapshot, a temporary one included, in no particular order.
template <class Fn>
void for_each_snapshot(const std::string& dir, Fn fn) {
  const fs::path snapshots = path_in(dir, kSnapshotsDirectory);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(snapshots, ec))) return;  // a link to a directory is not followed
  std::vector<std::pair<fs::path, long long>> found;
  for (const auto& entry : fs::directory_iterator(snapshots)) {
    const long long step = snapshot_step(entry.path().filename().string());
    if (step >= 0) found.emplace_back(entry.path(), step);
  }
  for (const auto& [path, step] : found) fn(path, step);
}

bool alive(long long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// The process named by the lock file. The holder writes its id just after
// taking the lock, over the id of an earlier holder, so a claim that lost a
// race waits a moment for a living one. A short run can end within that
// moment: the id it wrote still names it.
std::string holder_of(const std::string& lock_path) {
  long long last = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ifstream in(lock_path);
    long long pid = 0;
    if (in >> pid && pid > 0) {
      if (alive(pid)) return "process " + std::to_string(pid);
      last = pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return last > 0 ? "process " + std::to_string(last) + " (which has ended since)" : "another process";
}

}  // namespace

std::string path_in(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

DirectoryLock::DirectoryLock(const std::string& dir) {
  const std::string path = path_in(dir, kLockFile);
  const int fd = open_run_file(path, O_RDWR | O_CREAT);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) throw WriteError("cannot lock " + path + ": " + reason(err));
    const std::string holder = holder_of(path);
    throw BusyError("the run directory " + dir + " is in use by " + holder + ", which holds " + path +
                    "; wait until it ends (a SIGTERM stops it with a checkpoint)");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno;
    ::close(fd);
    throw WriteError("cannot write " + path + ": " + reason(err));
  }
  fd_ = fd;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DirectoryLock claim_new_run_directory(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec))
    throw UsageError("output directory " + dir + " exists and is not a directory");
  fs::create_directories(dir, ec);  // no error when another process made it first
  if (ec) throw UsageError("cannot create output directory " + dir + ": " + ec.message());
  DirectoryLock lock(dir);
  const std::string found = file_of_a_run(dir);
  if (!found.empty())
    throw UsageError("output directory " + dir + " already holds a run (" + found +
                     "); continue it with --resume or choose another directory");
  return lock;
}

DirectoryLock lock_run_directory(const std::string& dir) {
  const std::string options = path_in(dir, kOptionsFile);
  std::error_code ec;
  if (!fs::exists(options, ec))
    throw UsageError("cannot read " + options + ": " +
                     (fs::is_directory(dir, ec) ? "no options file of a run there" : "no run directory " + dir));
  return DirectoryLock(dir);
}

std::string file_of_a_run(const std::string& dir, std::span<const RunFile> files) {
  for (const RunFile& f : files) {
    if (f.writing == Writing::kLock) continue;
    if (f.writing != Writing::kPrefixed && present(path_in(dir, f.name))) return f.name;
    if (f.writing == Writing::kPrefixed)
      for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(f.name)) return entry.path().filename().string();
  }
  return "";
}

bool holds_a_run(const std::string& dir, std::span<const RunFile> files) { return !file_of_a_run(dir, files).empty(); }

void remove_leftovers(const std::string& dir, std::span<const RunFile> files) {
  for (const RunFile& f : files) {
    std::error_code ec;
    // Only a regular file: a link or a pipe of the name is the writer's to refuse.
    const std::string tmp = path_in(dir, std::string(f.name) + kTemporarySuffix);
    if (f.writing == Writing::kAtomic && fs::is_regular_file(fs::symlink_status(tmp, ec))) fs::remove(tmp, ec);
    // A directory of the run is its own (the writers refuse a link), and its
    // files are written whole: a temporary one is a leftover.
    const fs::path sub = path_in(dir, f.name);
    if (f.writing != Writing::kDirectory || !fs::is_directory(fs::symlink_status(sub, ec))) continue;
    std::vector<fs::path> temporary;
    for (const auto& entry : fs::directory_iterator(sub))
      if (entry.path().extension() == kTemporarySuffix) temporary.push_back(entry.path());
    for (const fs::path& p : temporary) fs::remove(p);
  }
  std::vector<fs::path> sheet_scratch;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(kParameterSheetScratch)) sheet_scratch.push_back(entry.path());
  for (const fs::path& p : sheet_scratch) fs::remove_all(p);
}

std::string snapshot_path(const std::string& dir, long long step) {
  char name[48];
  std::snprintf(name, sizeof name, "%s%0*lld%s", kSnapshotPrefix, kSnapshotDigits, step, kSnapshotSuffix);
  return path_in(path_in(dir, kSnapshotsDirectory), name);
}

void remove_snapshots_after(const std::string& dir, long long step) {
  for_each_snapshot(dir, [step](const fs::path& p, long long of) {
    if (of > step) fs::remove(p);
  });
}

bool holds_snapshots(const std::string& dir) {
  bool found = false;
  for_each_snapshot(dir, [&found](const fs::path&, long long) { found = true; });
  return found;
}

}  // namespace simulate
