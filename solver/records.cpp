/*
 * Loads a whole text file under a size limit, then cuts it into lines and passes the keyed ones to
 * a callback in file order. The file is opened, checked and read to its end before any line is
 * split, so the callback sees nothing of a file that could not be read. Each record carries its
 * path and line number, so a failed conversion can name its place. The accessors index the words
 * unchecked, so a caller settles the word count first.
 */
#include "solver/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace ns48 {
namespace {

// The longest line a record file may have; the longest records, a
// checkpoint's time-series statistics, stay below 8 KiB.
constexpr std::size_t kMaxLine = 64 * 1024;

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw StateFileError(path + ": " + what);
}

// Closes a file descriptor at scope exit.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string reason() { return std::strerror(errno); }

// Opens `path` for reading without blocking and checks that it is a
// regular file, which a read then ends in.
int open_regular_file(const std::string& path, Links links) {
  const int nofollow = links == Links::refuse ? O_NOFOLLOW : 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | nofollow);
  if (fd < 0 && errno == ELOOP && links == Links::refuse)
    fail(path, "is a symbolic link, which is not followed here; remove it");
  if (fd < 0) fail(path, "cannot open: " + reason());
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // The reason is taken before close, which may overwrite errno.
    const std::string why = reason();
    ::close(fd);
    fail(path, "cannot read: " + why);
  }
  // The type is checked on the open descriptor, not the path, so the file checked is the one read.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    fail(path, S_ISDIR(st.st_mode) ? "is a directory, not a regular file"
                                   : "is not a regular file (a device, a pipe or a socket), which is not read");
  }
  return fd;
}

std::string limit_text(TextLimits limits) {
  return std::to_string(limits.bytes) + " bytes and " + std::to_string(limits.lines) + " lines";
}

}  // namespace

Record::Record(const std::string& path, int line, std::string text)
    : path_(path), line_(line), text_(std::move(text)) {
  // Only the line break goes: a carriage return before it stays in the text, though the word split
  // drops it as white space.
  if (!text_.empty() && text_.back() == '\n') text_.pop_back();
  std::istringstream in(text_);
  for (std::string w; in >> w;) words_.push_back(w);
}

long long Record::integer(std::size_t i) const {
  // strtoll reports overflow through errno but never clears it, so a stale ERANGE would reject a
  // good word.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(words_[i].c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) fail("'" + words_[i] + "' is not an integer");
  return v;
}

double Record::real(std::size_t i) const {
  char* end = nullptr;
  const double v = std::strtod(words_[i].c_str(), &end);
  // Overflow such as 1e999 becomes infinity and fails here, as do "inf" and "nan"; underflow is
  // accepted.
  if (*end != '\0' || !std::isfinite(v)) fail("'" + words_[i] + "' is not a finite number");
  return v;
}

std::string Record::rest() const {
  // Only white space can precede the key, so the first match is the key itself. For "note  a b"
  // after_key is 4 and the result starts at 5: " a b".
  const std::size_t after_key = text_.find(key()) + key().size();
  return after_key < text_.size() ? text_.substr(after_key + 1) : "";
}

void Record::expect_size(std::size_t n) const {
  if (size() != n) fail("'" + key() + "' needs " + std::to_string(n - 1) + " values");
}

void Record::fail(const std::string& what) const {
  throw StateFileError(path_ + " line " + std::to_string(line_) + ": " + what);
}

std::string read_text_file(const std::string& path, TextLimits limits, Links links) {
  const Descriptor file{open_regular_file(path, links)};
  std::string text;
  std::size_t lines = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(path, "cannot read: " + reason());
    if (n == 0) return text;
    lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so the text overshoots the byte limit by at most one buffer of 64
    // KiB.
    if (text.size() > limits.bytes || lines > limits.lines)
      fail(path, "longer than the " + limit_text(limits) + " such a file may have; it is not one");
  }
}

void for_each_record_in(const std::string& path, const std::string& text,
                        const std::function<void(const Record&)>& take) {
  int line = 1;
  for (std::size_t start = 0; start < text.size(); ++line) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
    if (end - start > kMaxLine) throw StateFileError(path + " line " + std::to_string(line) + ": line too long");
    // strtoll and strtod stop at a NUL, so a word with one inside could pass as the number before
    // it.
    if (std::find(text.begin() + start, text.begin() + end, '\0') != text.begin() + end)
      throw StateFileError(path + " line " + std::to_string(line) + ": holds a NUL byte, not text");
    const Record r(path, line, text.substr(start, end - start));
    if (!r.comment()) take(r);
    start = end;
  }
}

void for_each_record(const std::string& path, const std::function<void(const Record&)>& take) {
  for_each_record_in(path, read_text_file(path, kRecordFileLimits), take);
}

}  // namespace ns48
