// Fields for the benchmarks: random states and forcings with the reality
// condition.
#pragma once

#include <cstdint>
#include <random>

#include "solver/interface.h"
#include "solver/detail/window.h"

namespace ns48::bench {

// Random upper half plane (uniform in [-scale, scale)), mirrored as conjugates.
inline void fill_real(Field& w, std::mt19937_64& g, double scale) {
  std::uniform_real_distribution<double> d(-scale, scale);
  for_each_upper_half_mode([&](int k1, int k2) {
    w.at(k1, k2) = {d(g), d(g)};
    w.at(-k1, -k2) = CoCo(w.at(k1, k2));
  });
}

}  // namespace ns48::bench
