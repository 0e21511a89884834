// Shared fixtures of the library tests: random states that satisfy the
// reality condition.
#pragma once

#include <cstdint>
#include <random>

#include "solver/solver.h"
#include "solver/window.h"

namespace ns48::testing {

// Uniform on [-1, 1) from a fixed generator, the same on every platform.
inline double uniform(std::mt19937_64& g) {
  return static_cast<double>(g() >> 11) * 0x1p-52 - 1.0;
}

// Random upper half plane, mirrored as conjugates; mode (0, 0) is 0.
inline void fill_real_state(Field& u, std::uint64_t seed, double scale = 1.0) {
  std::mt19937_64 g(seed);
  for_each_upper_half_mode([&](int k1, int k2) {
    const complex z{scale * uniform(g), scale * uniform(g)};
    u.at(k1, k2) = z;
    u.at(-k1, -k2) = CoCo(z);
  });
}

}  // namespace ns48::testing
