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

// Calls take(record) for every record of `path` that is not a comment, in
// file order. Throws StateFileError when the file is a directory, cannot be
// opened or read, or has a line longer than 64 KiB (which no record of the
// project's files comes near, so the file is something else); whatever
// take throws passes through.
void for_each_record(const std::string& path, const std::function<void(const Record&)>& take);

}  // namespace ns48
