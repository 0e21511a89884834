// Records: the line format of the library's text files, state files and the
// checkpoints that carry a state.
//
// One record a line: white-space separated words, the first of them the
// record's key. Empty lines and lines whose first word begins with '#' are
// comments.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "solver/state_file.h"

namespace ns48 {

// One line of a record file, split into its words. Every failure is a
// StateFileError "PATH line N: what".
class Record {
 public:
  Record(const std::string& path, int line, std::string text);

  bool comment() const { return words_.empty() || words_[0][0] == '#'; }
  const std::string& key() const { return words_[0]; }
  std::size_t size() const { return words_.size(); }  // the key included
  const std::string& word(std::size_t i) const { return words_[i]; }
  int line() const { return line_; }

  // Word i as a decimal integer; throws unless all of it is one, in range.
  long long integer(std::size_t i) const;
  // Word i as a finite number (decimal or hex float); throws otherwise.
  double real(std::size_t i) const;
  // The line after its key and the one blank that follows it, as written:
  // inner and trailing blanks kept, the line break dropped.
  std::string rest() const;
  // Throws unless the record has exactly n words, the key included.
  void expect_size(std::size_t n) const;

  [[noreturn]] void fail(const std::string& what) const;

 private:
  std::string path_;
  int line_;
  std::string text_;
  std::vector<std::string> words_;
};

// The most a text file read whole may hold.
struct TextLimits {
  std::size_t bytes;
  std::size_t lines;
};

// The limits of state files and checkpoints: 16 MiB and 100 000 lines. A
// state file has about 30 lines, a checkpoint of both spectra about 300
// lines and 210 KB, so a file beyond them is something else (a device, a
// log) and reading on would only exhaust memory.
inline constexpr TextLimits kRecordFileLimits = {16u << 20, 100000};

// Whether the last component of a path may be a symbolic link.
enum class Links { follow, refuse };

// The whole content of the regular file `path`. The file is opened without
// blocking, so a pipe, a device or a socket is refused at once rather than
// waited on or read without end. Throws StateFileError "PATH: what" when
// the file cannot be opened or read, is not a regular file, is a symbolic
// link under Links::refuse, or holds more than `limits`.
std::string read_text_file(const std::string& path, TextLimits limits, Links links = Links::follow);

// Calls take(record) for every record of `text`, the content of the file
// `path`, that is not a comment, in order. Throws StateFileError when a line
// is longer than 64 KiB (which no record of the project's files comes near,
// so the file is something else); whatever take throws passes through.
void for_each_record_in(const std::string& path, const std::string& text,
                        const std::function<void(const Record&)>& take);

// for_each_record_in on read_text_file(path, kRecordFileLimits): a file
// that is no regular file or is longer than the limits is refused.
void for_each_record(const std::string& path, const std::function<void(const Record&)>& take);

}  // namespace ns48
