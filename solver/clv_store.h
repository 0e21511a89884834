// Files of fixed-size records of doubles, for the factors of the forward
// pass of the covariant vectors (clv.h) and the Gram-Schmidt sets kept with
// them: written in time order, read back from the end in segments, so that
// a pass over any length of run holds only one segment in memory.
//
// The file starts with a header (kRecordMagic, then the doubles per record
// as a 64-bit count); a record is its doubles in the machine's own byte
// order followed by a 64-bit FNV-1a hash of their bytes, checked when the
// record is read back: the files are the intermediate results of one run
// on one machine, but they lie on disk for the whole run, and a damaged
// factor would give wrong vectors without a word.
//
// A file is opened only as itself: never through a symbolic link, never
// when it is no regular file (a pipe would stall the run).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "solver/clv.h"

namespace ns48 {

// What failed with a record file: "PATH: what: reason".
class RecordFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first 8 bytes of a record file of this format (its version is the
// last character).
inline constexpr char kRecordMagic[9] = "ns48rec2";
inline constexpr std::uint64_t kRecordHeaderBytes = 16;
// The bytes of a record of `doubles` doubles, its check included.
constexpr std::uint64_t record_bytes(int doubles) {
  return (static_cast<std::uint64_t>(doubles) + 1) * sizeof(double);
}

class RecordFile {
 public:
  // Opens `path` for appending and reading, creating it (with its header)
  // when missing; records of `doubles` doubles, read back `segment` records
  // at a time. Throws RecordFileError for a link, a file that is not
  // regular, or a header that is not this format's for `doubles`. A file
  // whose size is no whole number of records (a write cut short) holds
  // count() whole ones and a part: whole() is false until truncate().
  RecordFile(std::string path, int doubles, long long segment);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  void append(const double* record);
  long long count() const { return count_; }
  bool whole() const { return whole_; }
  // Record k < count(): from the segment that ends at k when k is outside
  // the one held, so that reading k = count() - 1 down to 0 reads the file
  // once. Throws RecordFileError naming the record when its check fails.
  void read(long long k, double* record);
  // Writes what is buffered through to the file.
  void flush();
  // Drops the records from `records` on (a resume continues from a
  // checkpoint that had written that many).
  void truncate(long long records);
  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void fail(const char* what, int err) const;
  void open_or_create();
  long long offset(long long k) const;

  std::string path_;
  int doubles_;
  long long segment_;
  int fd_ = -1;
  long long count_ = 0;    // records, those pending included
  long long written_ = 0;  // records in the file
  bool whole_ = true;
  std::vector<double> pending_;  // records with their checks, not yet written
  long long first_held_ = 0;     // the records first_held_ ... first_held_ + held - 1 are in held_
  std::vector<double> held_;     // without their checks
};

// The factors of a pass in a record file (packed d x d).
class FileFactorStore final : public FactorStore {
 public:
  FileFactorStore(const std::string& path, long long segment, int d = kDim) : file_(path, packed_upper(d), segment) {}
  void append_factor(const double* packed) override { file_.append(packed); }
  long long factors() const override { return file_.count(); }
  void read_factor(long long k, double* packed) override { file_.read(k, packed); }
  RecordFile& file() { return file_; }

 private:
  RecordFile file_;
};

}  // namespace ns48
