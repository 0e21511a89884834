// The help option of the pairing and histogram programs.
#pragma once

#include <cstring>

namespace programs {

// True when `arg` asks for the usage text: "--help" or "-h".
inline bool asks_for_help(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

}  // namespace programs
