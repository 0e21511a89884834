/*
 * Keeps fixed-size records in one stream that is both appended to and read. Reads are served from
 * a segment held in memory and go to the file only on a miss; a flag set by such a read makes the
 * next append reposition the stream first.
 */
#include "solver/clv_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace ns48 {

RecordFile::RecordFile(std::string path, int doubles, long long segment)
    : path_(std::move(path)), doubles_(doubles), segment_(segment) {
  // Append mode keeps existing records and sends each write to the end, wherever reading left the
  // position.
  file_ = std::fopen(path_.c_str(), "a+b");
  if (file_ == nullptr) fail("cannot open");
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path_, ec);
  if (ec) fail("cannot tell its size");
  const auto record_bytes = static_cast<std::uintmax_t>(doubles_) * sizeof(double);
  // With records of 1176 doubles (9408 bytes), a 20000-byte file gives count_ 2 and whole_ false.
  whole_ = bytes % record_bytes == 0;
  count_ = static_cast<long long>(bytes / record_bytes);
}

RecordFile::~RecordFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void RecordFile::fail(const char* what) const {
  throw RecordFileError(path_ + ": " + what + ": " + std::strerror(errno));
}

void RecordFile::append(const double* record) {
  if (!whole_) throw RecordFileError(path_ + ": cannot append after a part of a record");
  // Reading and writing one stream need a positioning between them.
  if (reading_ && std::fseek(file_, 0, SEEK_END) != 0) fail("cannot write");
  reading_ = false;
  if (std::fwrite(record, sizeof(double), doubles_, file_) != static_cast<size_t>(doubles_)) fail("cannot write");
  ++count_;
}

void RecordFile::flush() {
  if (std::fflush(file_) != 0) fail("cannot write");
}

void RecordFile::read(long long k, double* record) {
  const long long held = static_cast<long long>(held_.size()) / doubles_;
  if (k < first_held_ || k >= first_held_ + held) {
    flush();
    reading_ = true;
    // With segment_ 4, k = 9 loads records 6 to 9, and k = 1 loads just 0 and 1.
    first_held_ = std::max(0LL, k - segment_ + 1);
    const long long n = k + 1 - first_held_;
    held_.assign(static_cast<size_t>(n * doubles_), 0.0);
    if (std::fseek(file_, static_cast<long>(first_held_ * doubles_ * static_cast<long long>(sizeof(double))), SEEK_SET) != 0)
      fail("cannot read");
    if (std::fread(held_.data(), sizeof(double), held_.size(), file_) != held_.size()) fail("cannot read");
  }
  std::copy_n(held_.begin() + (k - first_held_) * doubles_, doubles_, record);
}

void RecordFile::truncate(long long records) {
  // Records still buffered must land before the cut, or a later flush would append them after it.
  flush();
  std::error_code ec;
  std::filesystem::resize_file(path_, static_cast<std::uintmax_t>(records) * doubles_ * sizeof(double), ec);
  if (ec) throw RecordFileError(path_ + ": cannot truncate: " + ec.message());
  count_ = records;
  whole_ = true;
  // Dropped records may be replaced by new ones, so the next read must miss and reload.
  held_.clear();
}

}  // namespace ns48
