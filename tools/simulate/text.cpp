/*
 * Builds message strings from printf-style arguments and numbers, the floating-point quantity
 * going through format.
 */
#include "text.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>

namespace simulate {

std::string format(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  std::va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  // A negative size, vsnprintf's error result, gives an empty string.
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  // The extra byte is the string's own terminator: "abc" passes 4.
  std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  return text;
}

std::string decimal(double x) {
  char buf[32];  // the longest shortest form, "-2.2250738585072014e-308", has 24
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, x);
  // to_chars writes no terminator, so r.ptr marks the end.
  return std::string(buf, r.ptr);
}

std::string quantity(double count, const std::string& unit) {
  return format("%.6g ", count) + unit + (count == 1.0 ? "" : "s");
}

std::string quantity(long long count, const std::string& unit) {
  // 0 and -1 take the plural too.
  return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

}  // namespace simulate
