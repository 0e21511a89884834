/*
 * Opens, reads and writes the files of a run directory, and keeps tables that grow by appended
 * records. Tables get their descriptor from open_run_file, which accepts nothing but a regular
 * file. A table starts with create, or on a resume with reopen followed by cut_back; number and
 * end_record then fill a buffer in memory, and write_pending moves it to the file and adds its
 * size to written_. A resume cuts the table back to a length counted this way, so bytes written
 * past the class would make the count wrong.
 */
#include "run_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "text.h"

namespace simulate {
namespace {

std::string reason(int err) { return std::strerror(err); }

}  // namespace

std::string read_at(int fd, size_t size, long long offset) {
  std::string bytes(size, '\0');
  // An error and the end of the file both give an empty string, which the comparisons in reopen
  // then reject.
  const ssize_t n = ::pread(fd, bytes.data(), size, offset);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

int open_run_file(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ELOOP)
    throw UsageError(path + " is a symbolic link; simulate writes the files of a run directory only "
                            "themselves, never through a link: remove it");
  if (fd < 0) throw WriteError("cannot open " + path + ": " + reason(errno));
  struct stat st{};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // F_SETFL replaces the status flags, so the caller's are passed again: O_APPEND survives, and
  // later reads and writes block as usual.
  if (!regular || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    throw UsageError(path + " is not a regular file; a run directory holds only files of its run: remove it");
  }
  return fd;
}

void make_run_subdirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) throw WriteError("cannot create " + path + ": " + reason(errno));
  struct stat st{};
  // lstat describes a link itself, so a link to a directory is refused although mkdir reported
  // just EEXIST.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw UsageError(path + " is not a directory (a symbolic link or a file); a run directory holds only files of "
                            "its run: remove it");
}

std::string read_input_file(const std::string& path, ns48::TextLimits limits, ns48::Links links) {
  try {
    return ns48::read_text_file(path, limits, links);
  } catch (const ns48::StateFileError& e) {
    throw UsageError(e.what());
  }
}

bool write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as a failure, since going on could repeat the same write for ever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

TableFile::~TableFile() {
  if (fd_ < 0) return;
  write_all(fd_, pending_);
  ::close(fd_);
}

void TableFile::create(const std::string& path, const std::string& header) {
  path_ = path;
  fd_ = open_run_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
  pending_ = header;
  written_ = 0;
}

void TableFile::reopen(const std::string& path, const std::string& header, long long length) {
  path_ = path;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) throw UsageError("cannot resume: " + path + " is missing");
  // fd_ is set before the checks, so when one of them throws, the destructor still closes the
  // file.
  fd_ = open_run_file(path, O_RDWR | O_APPEND);
  if (::fstat(fd_, &st) != 0) throw WriteError("cannot read " + path + ": " + reason(errno));
  if (st.st_size < length) throw UsageError("cannot resume: " + path + " is shorter than its checkpoint says");
  if (read_at(fd_, header.size(), 0) != header)
    throw UsageError("cannot resume: " + path + " does not start with the header this simulate writes for this run");
  if (length < static_cast<long long>(header.size()))
    throw UsageError(format("cannot resume: the checkpoint gives %s a length of %lld bytes, shorter than its header",
                            path.c_str(), length));
  // For a length of 120 this reads byte 119, the last one kept, which must be the line break of a
  // record.
  if (length > 0 && read_at(fd_, 1, length - 1) != "\n")
    throw UsageError(format("cannot resume: the checkpoint gives %s a length of %lld bytes, which ends inside a "
                            "record: the checkpoint or the table was changed",
                            path.c_str(), length));
  written_ = length;
}

void TableFile::cut_back() {
  if (::ftruncate(fd_, written_) != 0) throw WriteError("cannot truncate " + path_ + ": " + reason(errno));
}

void TableFile::number(double x) {
  char text[32];  // "%.17g" of a double needs at most 24 bytes
  // The numbers 1.5 and 2 give "1.5 2"; 17 significant digits are enough to read the same double
  // back.
  const int n = std::snprintf(text, sizeof text, record_started_ ? " %.17g" : "%.17g", x);
  pending_.append(text, static_cast<size_t>(n));
  record_started_ = true;
}

void TableFile::end_record() {
  pending_ += '\n';
  record_started_ = false;
  // The size is tested at the end of a record, so a full buffer goes out in whole records. A flush
  // must come between records for the same reason.
  if (pending_.size() >= kPendingBytes) write_pending();
}

void TableFile::write_pending() {
  if (!write_all(fd_, pending_)) throw WriteError("cannot write " + path_ + ": " + reason(errno));
  written_ += static_cast<long long>(pending_.size());
  pending_.clear();
}

long long TableFile::flush() {
  write_pending();
  return written_;
}

void TableFile::close() {
  if (fd_ < 0) return;
  flush();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace simulate
