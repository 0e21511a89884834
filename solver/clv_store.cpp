/*
 * Records gather in memory as they are appended and go to disk in one block on a flush, on a read
 * that misses the held segment, on a truncation or at destruction. Each carries a hash that is
 * tested when its segment is loaded; later reads from that segment are plain copies. Two counters
 * tie this together: one includes pending records, the other marks where the next block goes in
 * the file.
 */
#include "solver/clv_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ns48 {
namespace {

// FNV-1a over the bytes of n doubles: a check against damage, not against
// an adversary, cheap beside the backward pass's solves.
std::uint64_t record_check(const double* x, int n) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto* bytes = reinterpret_cast<const unsigned char*>(x);
  // Hashing bytes, not values, makes +0 and -0 differ and lets a NaN match itself.
  for (size_t i = 0; i < static_cast<size_t>(n) * sizeof(double); ++i) h = (h ^ bytes[i]) * 0x100000001b3ULL;
  return h;
}

// Loops because pwrite may write only part of the block; a size of 0 succeeds at once.
bool write_at(int fd, const void* data, size_t size, long long offset) {
  const auto* p = static_cast<const char*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, p + done, size - done, offset + static_cast<long long>(done));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 leaves errno unset, so a reason is supplied for the caller's message.
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool read_exactly(int fd, void* data, size_t size, long long offset) {
  auto* p = static_cast<char*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd, p + done, size - done, offset + static_cast<long long>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // the file ends before the records it held when opened
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

RecordFile::RecordFile(std::string path, int doubles, long long segment)
    : path_(std::move(path)), doubles_(doubles), segment_(segment) {
  open_or_create();
}

RecordFile::~RecordFile() {
  if (fd_ < 0) return;
  // The result is dropped, since a destructor should not throw; calling flush() beforehand reports
  // a failed write.
  write_at(fd_, pending_.data(), pending_.size() * sizeof(double), offset(written_));
  ::close(fd_);
}

void RecordFile::fail(const char* what, int err) const {
  throw RecordFileError(path_ + ": " + what + ": " + std::strerror(err));
}

void RecordFile::open_or_create() {
  // Without waiting on a pipe; blocking again once the file is known regular.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd_ < 0 && errno == ELOOP)
    throw RecordFileError(path_ + " is a symbolic link; a run's files are written only themselves, never "
                                  "through a link: remove it");
  if (fd_ < 0) fail("cannot open", errno);
  struct stat st{};
  if (::fstat(fd_, &st) != 0) fail("cannot tell its size", errno);
  if (!S_ISREG(st.st_mode))
    throw RecordFileError(path_ + " is not a regular file; a run directory holds only files of its run: remove it");
  // F_SETFL leaves the access mode and close-on-exec alone, so 0 clears O_NONBLOCK.
  if (::fcntl(fd_, F_SETFL, 0) != 0) fail("cannot open", errno);
  char header[kRecordHeaderBytes] = {};
  std::memcpy(header, kRecordMagic, 8);
  const auto n = static_cast<std::uint64_t>(doubles_);
  std::memcpy(header + 8, &n, sizeof n);
  const auto bytes = static_cast<std::uint64_t>(st.st_size);
  // An existing empty file is treated like a new one.
  if (bytes == 0) {
    if (!write_at(fd_, header, sizeof header, 0)) fail("cannot write", errno);
  } else {
    char found[kRecordHeaderBytes];
    if (bytes < kRecordHeaderBytes || !read_exactly(fd_, found, sizeof found, 0) ||
        std::memcmp(found, header, sizeof header) != 0)
      throw RecordFileError(path_ + " is not a record file of this simulate (format " + kRecordMagic + ", " +
                            std::to_string(doubles_) + " doubles a record): it is not the run's");
  }
  // The size predates the header write, so a new file has bytes = 0 and the subtraction would
  // wrap.
  const std::uint64_t body = bytes < kRecordHeaderBytes ? 0 : bytes - kRecordHeaderBytes;
  // With 2 doubles a record takes 24 bytes: a 76-byte file has a body of 60, so 2 whole records
  // and 12 bytes over.
  whole_ = body % record_bytes(doubles_) == 0;
  count_ = written_ = static_cast<long long>(body / record_bytes(doubles_));
}

long long RecordFile::offset(long long k) const {
  return static_cast<long long>(kRecordHeaderBytes + static_cast<std::uint64_t>(k) * record_bytes(doubles_));
}

void RecordFile::append(const double* record) {
  if (!whole_) throw RecordFileError(path_ + ": cannot append after a part of a record");
  pending_.insert(pending_.end(), record, record + doubles_);
  const std::uint64_t check = record_check(record, doubles_);
  // The hash travels as raw bits in a double, so that record and check lie in one array; its
  // numeric value means nothing.
  double as_double;
  std::memcpy(&as_double, &check, sizeof check);
  pending_.push_back(as_double);
  ++count_;
}

void RecordFile::flush() {
  if (pending_.empty()) return;
  // On failure written_ and pending_ stay unchanged, so another flush rewrites the same range.
  if (!write_at(fd_, pending_.data(), pending_.size() * sizeof(double), offset(written_))) fail("cannot write", errno);
  written_ = count_;
  pending_.clear();
}

void RecordFile::read(long long k, double* record) {
  const long long held = static_cast<long long>(held_.size()) / doubles_;
  if (k < first_held_ || k >= first_held_ + held) {
    flush();
    // With segment 100, reading 249 loads 150 to 249, 149 loads 50 to 149, and 49 loads the
    // remaining 0 to 49.
    first_held_ = std::max(0LL, k - segment_ + 1);
    const long long n = k + 1 - first_held_;
    const size_t stride = static_cast<size_t>(doubles_) + 1;
    std::vector<double> raw(static_cast<size_t>(n) * stride);
    if (!read_exactly(fd_, raw.data(), raw.size() * sizeof(double), offset(first_held_)))
      fail("cannot read", errno);
    held_.assign(static_cast<size_t>(n * doubles_), 0.0);
    for (long long i = 0; i < n; ++i) {
      const double* r = raw.data() + i * stride;
      std::uint64_t check;
      std::memcpy(&check, r + doubles_, sizeof check);
      if (check != record_check(r, doubles_)) {
        // Leaves no record held, so a later read loads and checks the segment again.
        held_.clear();
        throw RecordFileError(path_ + ": record " + std::to_string(first_held_ + i) +
                              " fails its check: the file was changed or damaged since it was written");
      }
      std::copy_n(r, doubles_, held_.begin() + i * doubles_);
    }
  }
  std::copy_n(held_.begin() + (k - first_held_) * doubles_, doubles_, record);
}

void RecordFile::truncate(long long records) {
  // Pending records below the cut must reach the file first: with 6 written, 10 counted and a cut
  // at 8, records 6 and 7 are kept.
  flush();
  if (::ftruncate(fd_, offset(records)) != 0) fail("cannot truncate", errno);
  count_ = written_ = records;
  whole_ = true;
  // Later appends reuse the dropped indices, and read() would otherwise return the old records for
  // them.
  held_.clear();
}

}  // namespace ns48
