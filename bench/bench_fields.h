// Fields for the benchmarks: random states and forcings with the reality
// condition.
#pragma once

#include <cstdint>
#include <random>

#include "solver/solver.h"

namespace ns48::bench {

// Random upper half plane (uniform in [-scale, scale)), mirrored as conjugates.
inline void fill_real(complex** w, std::mt19937_64& g, double scale) {
  std::uniform_real_distribution<double> d(-scale, scale);
  for (int k1 = 0; k1 <= 3; ++k1)
    for (int k2 = -3; k2 <= 3; ++k2) {
      if (k1 == 0 && k2 <= 0) continue;
      w[k1 + 8][k2 + 8] = {d(g), d(g)};
      w[8 - k1][8 - k2] = CoCo(w[k1 + 8][k2 + 8]);
    }
}

}  // namespace ns48::bench
