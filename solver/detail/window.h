// The mode window of a field, |k1|, |k2| <= N, and its traversals. Internal
// to the library: its sources and its tests use it, drivers do not see it.
// Mode access, at(u, k1, k2), comes from field.h.
//
// The traversals visit modes in the order every window sum of the library
// takes its terms: k1 from -N to N outside, k2 from -N to N inside.
#pragma once

#include "solver/constants.h"
#include "solver/field.h"

namespace ns48 {

// |k|^2, formed in integers.
constexpr int norm2(int k1, int k2) { return k1 * k1 + k2 * k2; }

constexpr bool in_window(int k1, int k2) { return -N <= k1 && k1 <= N && -N <= k2 && k2 <= N; }

// The 24 modes k1 = 0, k2 = 1 ... N and k1 = 1 ... N, k2 = -N ... N.
constexpr bool in_upper_half(int k1, int k2) { return k1 > 0 || (k1 == 0 && k2 > 0); }

// f(k1, k2) for the 49 entries of the window, mode (0, 0) included.
template <class Fn>
void for_each_window_entry(Fn&& f) {
  for (int k1 = -N; k1 <= N; ++k1)
    for (int k2 = -N; k2 <= N; ++k2) f(k1, k2);
}

// f(k1, k2) for the 48 window modes other than (0, 0).
template <class Fn>
void for_each_window_mode(Fn&& f) {
  for_each_window_entry([&](int k1, int k2) {
    if (k1 != 0 || k2 != 0) f(k1, k2);
  });
}

// f(k1, k2) for the 24 modes of the upper half plane in mode-number order:
// k1 from 0 to N outside, k2 from -N to N inside.
template <class Fn>
void for_each_upper_half_mode(Fn&& f) {
  for (int k1 = 0; k1 <= N; ++k1)
    for (int k2 = -N; k2 <= N; ++k2)
      if (in_upper_half(k1, k2)) f(k1, k2);
}

namespace detail {

// Sets every entry of u outside the mode window to 0.
inline void clear_outside_window(complex** u) {
  for (int row = 0; row < N0; ++row)
    for (int col = 0; col < N0; ++col)
      if (!in_window(row - kCentre, col - kCentre)) u[row][col] = RaC(0);
}

}  // namespace detail

}  // namespace ns48
