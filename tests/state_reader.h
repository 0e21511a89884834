// A minimal reader of the state files in examples/: records "u k1 k2 re im"
// for the upper half plane (decimal or hex floats), '#' lines skipped. Used
// by tests and validation programs that start from a stored state.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "test_support.h"

namespace ns48::testing {

// u <- the state of the file, the lower half plane rebuilt as the conjugate
// mirror. Throws std::runtime_error for a file that cannot be read, a record
// it does not understand or a missing mode.
inline void read_state(const std::string& path, const Field& u) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  zero(u);
  int modes = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream record(line);
    std::string key, re, im;
    int k1, k2;
    if (!(record >> key >> k1 >> k2 >> re >> im) || key != "u" || !(k1 > 0 || (k1 == 0 && k2 > 0)) ||
        k1 > 3 || k2 < -3 || k2 > 3)
      throw std::runtime_error(path + ": bad record '" + line + "'");
    u.at(k1, k2) = {std::stod(re), std::stod(im)};
    u.at(-k1, -k2) = CoCo(u.at(k1, k2));
    ++modes;
  }
  if (modes != 24) throw std::runtime_error(path + ": " + std::to_string(modes) + " modes, not 24");
}

}  // namespace ns48::testing
