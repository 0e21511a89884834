#include "solver/records.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

namespace ns48 {
namespace {

// The longest line a record file may have; the longest records, a
// checkpoint's time-series statistics, stay below 8 KiB.
constexpr std::size_t kMaxLine = 64 * 1024;

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw StateFileError(path + ": " + what);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_for_reading(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) fail(path, "is a directory, not a state file");
  File in(std::fopen(path.c_str(), "r"));
  if (!in) fail(path, std::string("cannot open: ") + std::strerror(errno));
  return in;
}

}  // namespace

Record::Record(const std::string& path, int line, std::string text)
    : path_(path), line_(line), text_(std::move(text)) {
  if (!text_.empty() && text_.back() == '\n') text_.pop_back();
  std::istringstream in(text_);
  for (std::string w; in >> w;) words_.push_back(w);
}

long long Record::integer(std::size_t i) const {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(words_[i].c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) fail("'" + words_[i] + "' is not an integer");
  return v;
}

double Record::real(std::size_t i) const {
  char* end = nullptr;
  const double v = std::strtod(words_[i].c_str(), &end);
  if (*end != '\0' || !std::isfinite(v)) fail("'" + words_[i] + "' is not a finite number");
  return v;
}

std::string Record::rest() const {
  const std::size_t after_key = text_.find(key()) + key().size();
  return after_key < text_.size() ? text_.substr(after_key + 1) : "";
}

void Record::expect_size(std::size_t n) const {
  if (size() != n) fail("'" + key() + "' needs " + std::to_string(n - 1) + " values");
}

void Record::fail(const std::string& what) const {
  throw StateFileError(path_ + " line " + std::to_string(line_) + ": " + what);
}

void for_each_record(const std::string& path, const std::function<void(const Record&)>& take) {
  File in = open_for_reading(path);
  std::vector<char> buffer(kMaxLine + 1);
  for (int line = 1; std::fgets(buffer.data(), static_cast<int>(buffer.size()), in.get()) != nullptr; ++line) {
    const std::size_t n = std::strlen(buffer.data());
    if (n == kMaxLine && buffer[n - 1] != '\n' && !std::feof(in.get()))
      throw StateFileError(path + " line " + std::to_string(line) + ": line too long");
    const Record r(path, line, std::string(buffer.data(), n));
    if (!r.comment()) take(r);
  }
  if (std::ferror(in.get())) fail(path, std::string("cannot read: ") + std::strerror(errno));
}

}  // namespace ns48
