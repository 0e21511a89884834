// Output files and standard output of the pairing and histogram programs:
// a result that could not be written never ends as a success.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace programs {

// Creates (or truncates) `name`; on failure prints "cannot create NAME:
// REASON" on standard output and returns null.
inline std::FILE* create_output(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "w");
  if (f == nullptr) std::printf("cannot create %s: %s\n", name.c_str(), std::strerror(errno));
  return f;
}

// Closes a finished output file. Returns false, after printing "cannot
// write NAME: REASON" on standard output, when a write failed (a full disk,
// say).
inline bool close_output(std::FILE* f, const std::string& name) {
  const bool written = std::fflush(f) == 0 && !std::ferror(f);
  if (std::fclose(f) == 0 && written) return true;
  std::printf("cannot write %s: %s\n", name.c_str(), std::strerror(errno));
  return false;
}

// The exit status of a program that would end with `status`: 1, after a
// message on standard error, when its standard output could not be written.
inline int checked_exit(const char* program, int status) {
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", program, std::strerror(errno));
    return 1;
  }
  if (std::ferror(stdout)) {
    std::fprintf(stderr, "%s: cannot write standard output\n", program);
    return 1;
  }
  return status;
}

}  // namespace programs
