// How simulate touches files: those of a run directory never through a
// symbolic link and only when they are regular files, so that a link or a
// pipe planted in a run directory can neither redirect a write nor stall a
// run; its input files read whole within limits; its tables written in
// whole records.
#pragma once

#include <string>

#include "solver/records.h"

namespace simulate {

// The limits of an options file: 1 MiB and 10 000 lines (one has about
// 15 lines, 40 with a long forcing).
inline constexpr ns48::TextLimits kOptionsFileLimits = {1u << 20, 10000};

// Opens `path` with the open(2) `flags` (O_CREAT makes it with mode 0644),
// not following a symbolic link and without waiting on a pipe. Throws
// UsageError naming the file when it is a symbolic link or no regular file,
// WriteError when it cannot be opened.
int open_run_file(const std::string& path, int flags);

// Makes the directory `path` of a run (a directory there already is kept).
// Throws UsageError when it is a symbolic link or no directory: through a
// link the run would write, and remove on a resume, elsewhere; WriteError
// when it cannot be made.
void make_run_subdirectory(const std::string& path);

// The whole text of an input file of simulate, within `limits`; under
// Links::refuse (files of a run directory) not through a symbolic link.
// Throws UsageError naming the file and the reason.
std::string read_input_file(const std::string& path, ns48::TextLimits limits, ns48::Links links);

// The `size` bytes at `offset` of `fd`; fewer when the file ends first.
std::string read_at(int fd, size_t size, long long offset);

// Writes all of `text` to `fd`; false, with errno set, when a write fails.
bool write_all(int fd, const std::string& text);

// A table of a run, appended to in whole records. The records are kept in
// memory and written out together, when a checkpoint flushes them or when
// kPendingBytes wait, so that the file ends in a whole record but for the
// moment of one write: a reader of a running or killed run never sees half
// a line.
class TableFile {
 public:
  // The records that wait before they are written out.
  static constexpr size_t kPendingBytes = 1 << 16;

  TableFile() = default;
  // Writes what is pending, as a closed stdio stream would; errors are
  // not reported here (close() reports them).
  ~TableFile();
  TableFile(const TableFile&) = delete;
  TableFile& operator=(const TableFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // A new table (an existing file is emptied) holding `header`.
  void create(const std::string& path, const std::string& header);
  // The table of an interrupted run, to be continued at the `length` of
  // its checkpoint. Throws UsageError when the file is missing, shorter
  // than `length`, does not start with `header` or does not end in a whole
  // record (a line break) at `length`.
  void reopen(const std::string& path, const std::string& header, long long length);
  // Cuts a reopened table back to its checkpoint's length: what an
  // interrupted run wrote after its last checkpoint is written again.
  void cut_back();

  // Adds a number to the record being written, " %.17g" ("%.17g" first).
  void number(double x);
  // Ends the record with a line break.
  void end_record();
  // Writes out what is pending and returns the file's length. Throws WriteError.
  long long flush();
  void close();

 private:
  void write_pending();

  int fd_ = -1;
  std::string path_;
  std::string pending_;
  long long written_ = 0;  // the file's length
  bool record_started_ = false;
};

}  // namespace simulate
