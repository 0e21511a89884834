// Fields for the tests: random states that satisfy the reality condition,
// and the 48 real coordinates of a field.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include "solver/interface.h"
#include "solver/detail/window.h"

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

// The 48 real coordinates of a field (J3.h): Re and Im of the upper half plane.
using Coords = std::array<double, kDim>;

// The real coordinates of the upper half plane, in mode-number order.
inline Coords coords(const Field& u) {
  Coords x{};
  int s = 0;
  for_each_upper_half_mode([&](int k1, int k2) {
    x[2 * s] = u.at(k1, k2).re;
    x[2 * s + 1] = u.at(k1, k2).im;
    ++s;
  });
  return x;
}

// Writes the coordinates into the upper half plane and its conjugate mirror.
inline void set_coords(Field& u, const Coords& x) {
  int s = 0;
  for_each_upper_half_mode([&](int k1, int k2) {
    u.at(k1, k2) = {x[2 * s], x[2 * s + 1]};
    u.at(-k1, -k2) = {x[2 * s], -x[2 * s + 1]};
    ++s;
  });
}

// to <- a copy of all 16 x 16 entries of from.
inline void copy_field(const Field& from, Field& to) {
  for (int r = 0; r < N0; ++r) std::memcpy(to.rows()[r], from.rows()[r], N0 * sizeof(complex));
}

}  // namespace ns48::testing
