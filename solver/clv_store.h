// Files of fixed-size records of doubles, for the factors of the forward
// pass of the covariant vectors (clv.h) and the Gram-Schmidt sets kept with
// them: written in time order, read back from the end in segments, so that
// a pass over any length of run holds only one segment in memory.
//
// A record is its doubles in the machine's own byte order, nothing else:
// the files are the intermediate results of one run on one machine.
#pragma once

#include <cstdio>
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

class RecordFile {
 public:
  // Opens `path` for appending and reading, creating it when missing;
  // records of `doubles` doubles, read back `segment` records at a time.
  // A file whose size is no whole number of records (a write cut short)
  // holds count() whole ones and a part: whole() is false until truncate().
  RecordFile(std::string path, int doubles, long long segment);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  void append(const double* record);
  long long count() const { return count_; }
  bool whole() const { return whole_; }
  // Record k < count(): from the segment that ends at k when k is outside
  // the one held, so that reading k = count() - 1 down to 0 reads the file
  // once.
  void read(long long k, double* record);
  // Writes what is buffered through to the file.
  void flush();
  // Drops the records from `records` on (a resume continues from a
  // checkpoint that had written that many).
  void truncate(long long records);
  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void fail(const char* what) const;

  std::string path_;
  int doubles_;
  long long segment_;
  std::FILE* file_ = nullptr;
  long long count_ = 0;
  bool reading_ = false;
  bool whole_ = true;
  long long first_held_ = 0;  // the records first_held_ ... first_held_ + held - 1 are in held_
  std::vector<double> held_;
};

// The factors of a pass in a record file.
class FileFactorStore final : public FactorStore {
 public:
  FileFactorStore(const std::string& path, long long segment) : file_(path, kPackedUpper, segment) {}
  void append_factor(const double* packed) override { file_.append(packed); }
  long long factors() const override { return file_.count(); }
  void read_factor(long long k, double* packed) override { file_.read(k, packed); }
  RecordFile& file() { return file_; }

 private:
  RecordFile file_;
};

}  // namespace ns48
