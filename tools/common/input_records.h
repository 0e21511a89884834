// The input of the pairing and histogram programs: white-space-separated
// tokens taken two at a time as records; of each record the first token is
// ignored and the second converted with strtod rules. Header-only, so that
// neither program links anything.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace programs {

// The input is no file of records: a token or a run of white space longer
// than a record file has, or more bytes than the program reads. what() says
// which, for "PROGRAM: FILE: what".
struct InputTooLong : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The longest token, 1 MiB: far beyond any label or number (a double in
// full, "%+.17e", has 24 bytes). A longer one is no number (a device such
// as /dev/zero), and reading it on would only fill the memory.
inline constexpr std::size_t kMaxToken = 1 << 20;
// The longest run of white space between two tokens.
inline constexpr std::size_t kMaxGap = 1 << 20;

// The tokens of an input, read with a limit on the bytes taken from it.
class TokenReader {
 public:
  TokenReader(std::FILE* in, unsigned long long max_bytes) : in_(in), left_(max_bytes) {}

  // Reads one white-space-delimited token into `token`. Returns false,
  // leaving `token` untouched, when the input ends (or fails) before a
  // token starts. Any byte that is not white space, NUL included, belongs
  // to the token. Throws InputTooLong beyond the limits.
  bool read_token(std::string& token) {
    int c;
    std::size_t gap = 0;
    do {
      c = next();
      if (++gap > kMaxGap) throw InputTooLong("more than " + std::to_string(kMaxGap) + " bytes of white space in a row");
    } while (c != EOF && std::isspace(c));
    if (c == EOF) return false;
    token.clear();
    do {
      token.push_back(static_cast<char>(c));
      if (token.size() > kMaxToken)
        throw InputTooLong("a token longer than " + std::to_string(kMaxToken) + " bytes, which is no number");
      c = next();
    } while (c != EOF && !std::isspace(c));
    return true;
  }

  // Reads a record of two tokens as the scan format "%s %s" does: returns
  // 2, 1 when the input ended after the first token, -1 when it ended
  // before it. A token that was not read keeps its previous value.
  int read_record(std::string& first, std::string& second) {
    if (!read_token(first)) return -1;
    if (!read_token(second)) return 1;
    return 2;
  }

 private:
  int next() {
    const int c = std::getc(in_);
    if (c == EOF) return c;
    if (left_ == 0) throw InputTooLong("longer than the bytes this program reads");
    --left_;
    return c;
  }

  std::FILE* in_;
  unsigned long long left_;
};

// strtod of the token: its longest numeric prefix, 0 when there is none. An
// embedded NUL ends the number as it ends a C string.
inline double to_double(const std::string& token) {
  return std::strtod(token.c_str(), nullptr);
}

// Converts second tokens as to_double does and remembers the ones that were
// not finite numbers (no numeric prefix, or an infinite or NaN value), so
// that garbage read as data does not pass unnoticed.
class ValueCheck {
 public:
  // The value of `token`, the second token of record number `record`.
  double convert(long long record, const std::string& token) {
    char* end = nullptr;
    const double value = std::strtod(token.c_str(), &end);
    if (end == token.c_str() || !std::isfinite(value)) {
      if (suspect_ == 0) {
        first_record_ = record;
        first_token_ = token;
      }
      ++suspect_;
    }
    return value;
  }

  // One line on standard error giving the count of such tokens and the
  // first of them; nothing when every token was a finite number.
  void report(const char* program, const std::string& input) const {
    if (suspect_ == 0) return;
    std::fprintf(stderr,
                 "%s: %s: %lld value%s not a finite number (no numeric prefix, or inf or nan);"
                 " the first is record %lld, \"%s\"\n",
                 program, input.c_str(), suspect_, suspect_ == 1 ? " is" : "s are", first_record_,
                 excerpt(first_token_).c_str());
  }

 private:
  // The token as a user can read it on a terminal: at most 32 bytes, each
  // byte outside printable ASCII shown as '?'.
  static std::string excerpt(const std::string& token) {
    constexpr std::size_t shown = 32;
    std::string text;
    for (std::size_t i = 0; i < token.size() && i < shown; ++i) {
      const unsigned char c = static_cast<unsigned char>(token[i]);
      text.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    if (token.size() > shown) text += "...";
    return text;
  }

  long long suspect_ = 0;
  long long first_record_ = 0;
  std::string first_token_;
};

}  // namespace programs
