// Shared fixtures of the library tests: an owning field, random states that
// satisfy the reality condition, and the real coordinates of a field.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include "solver/solver.h"

namespace ns48::testing {

// A zero-filled field released at scope exit; converts to complex**.
class Field {
 public:
  Field() : p_(alloc_field()) {}
  ~Field() { free_field(p_); }
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;
  operator complex**() const { return p_; }
  complex& at(int k1, int k2) const { return p_[k1 + 8][k2 + 8]; }

 private:
  complex** p_;
};

// Calls f(k1, k2) for the 24 modes of the upper half plane, in mode-number order.
template <class Fn>
void for_upper_half(Fn f) {
  for (int k1 = 0; k1 <= 3; ++k1)
    for (int k2 = -3; k2 <= 3; ++k2)
      if (k1 > 0 || k2 > 0) f(k1, k2);
}

// Uniform on [-1, 1) from a fixed generator, the same on every platform.
inline double uniform(std::mt19937_64& g) {
  return static_cast<double>(g() >> 11) * 0x1p-52 - 1.0;
}

// Random upper half plane, mirrored as conjugates; mode (0, 0) is 0.
inline void fill_real_state(const Field& u, std::uint64_t seed, double scale = 1.0) {
  std::mt19937_64 g(seed);
  for_upper_half([&](int k1, int k2) {
    const complex z{scale * uniform(g), scale * uniform(g)};
    u.at(k1, k2) = z;
    u.at(-k1, -k2) = CoCo(z);
  });
}

// The 48 real coordinates of a field (J3.h): Re and Im of the upper half plane.
constexpr int kDim = 48;
using Coords = std::array<double, kDim>;

// The real coordinates of the upper half plane, in mode-number order.
inline Coords coords(const Field& u) {
  Coords x{};
  int s = 0;
  for_upper_half([&](int k1, int k2) {
    x[2 * s] = u.at(k1, k2).re;
    x[2 * s + 1] = u.at(k1, k2).im;
    ++s;
  });
  return x;
}

// Writes the coordinates into the upper half plane and its conjugate mirror.
inline void set_coords(const Field& u, const Coords& x) {
  int s = 0;
  for_upper_half([&](int k1, int k2) {
    u.at(k1, k2) = {x[2 * s], x[2 * s + 1]};
    u.at(-k1, -k2) = {x[2 * s], -x[2 * s + 1]};
    ++s;
  });
}

// to <- a copy of all 16 x 16 entries of from.
inline void copy_field(const Field& from, const Field& to) {
  complex** x = from;
  complex** y = to;
  for (int r = 0; r < 16; ++r) std::memcpy(y[r], x[r], 16 * sizeof(complex));
}

}  // namespace ns48::testing
