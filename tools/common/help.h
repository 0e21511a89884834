// The help and version options of the pairing and histogram programs.
#pragma once

#include <cstdio>
#include <cstring>

#include "ns48_version.h"

namespace programs {

// True when `arg` asks for the usage text: "--help" or "-h".
inline bool asks_for_help(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// True when `arg` asks for the version: "--version".
inline bool asks_for_version(const char* arg) { return std::strcmp(arg, "--version") == 0; }

// "PROGRAM VERSION (commit COMMIT)" on standard output.
inline void print_version(const char* program) {
  std::printf("%s %s (commit %s)\n", program, NS48_VERSION, NS48_COMMIT);
}

}  // namespace programs
