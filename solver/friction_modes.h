// What each friction mode is: its equation, the quantity it holds fixed and
// the target it holds it at. The one table of them: simulate's options, help
// and summary, its run description (run-format.json), the bindings and the
// library's own choice of a default target read it, so a new mode is one row
// here beside its physics (friction.h, friction_coefficient, the rescaling).
#pragma once

#include "solver/constants.h"
#include "solver/friction.h"

namespace ns48 {

// The quantity a reversible mode holds fixed; the viscous modes hold none.
enum class Held : int { kNothing, kEnstrophy, kEnergy };

struct FrictionModeRow {
  FrictionMode mode;
  const char* equation;        // the name of the equation the mode integrates
  Held held;
  const char* holds;           // the name of the held quantity; nullptr when none
  const char* target_option;   // simulate's option that sets the target; nullptr when none
  const char* default_name;    // the constant of the default target ("EN"); nullptr when none
  double default_target;       // the default target; 0 when none
};

inline constexpr FrictionModeRow kFrictionModes[] = {
    {kViscous, "viscous", Held::kNothing, nullptr, nullptr, nullptr, 0.0},
    {kConstantEnstrophy, "constant enstrophy", Held::kEnstrophy, "enstrophy", "--enstrophy", "EN", EN},
    {kViscousEnergyKind, "viscous", Held::kNothing, nullptr, nullptr, nullptr, 0.0},
    {kConstantEnergy, "constant energy", Held::kEnergy, "energy", "--energy", "Ee", Ee},
};
inline constexpr int kFrictionModeCount = static_cast<int>(sizeof kFrictionModes / sizeof kFrictionModes[0]);

// True when `mode` is one of the rows.
constexpr bool is_friction_mode(int mode) { return mode >= 0 && mode < kFrictionModeCount; }

// The row of `mode`, which must be a friction mode (the rows are in mode order).
constexpr const FrictionModeRow& friction_mode(int mode) { return kFrictionModes[mode]; }

// What `mode` holds fixed; nothing for a value that is no mode.
constexpr Held held_quantity(int mode) { return is_friction_mode(mode) ? friction_mode(mode).held : Held::kNothing; }

// The target rk holds when none is given: the mode's default, EN for a mode
// that holds nothing (which never reads it).
constexpr double default_target(int mode) {
  return held_quantity(mode) == Held::kNothing ? EN : friction_mode(mode).default_target;
}

static_assert([] {
  for (int m = 0; m < kFrictionModeCount; ++m)
    if (kFrictionModes[m].mode != m) return false;
  return true;
}(), "the rows of kFrictionModes are in mode order");

}  // namespace ns48
