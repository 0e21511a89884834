// The friction modes and the friction coefficient of the vector field.
#pragma once

#include "solver/complessi.h"

namespace ns48 {

// The friction mode, passed to the library as the int `lyap` (or `ly`).
// Modes 0 and 2 have the same vector field; they differ only in the kind of
// the diagnostics of EEEN and riscalaL. Every other value runs the vector
// field without friction and makes those diagnostics 0 or 1.
enum FrictionMode : int {
  kViscous = 0,             // viscosity 2^-11; diagnostics of the enstrophy kind
  kConstantEnstrophy = 1,   // friction alfa; rk rescales onto the enstrophy target
  kViscousEnergyKind = 2,   // viscosity 2^-11; diagnostics of the energy kind
  kConstantEnergy = 3,      // friction alfak; rk rescales onto the energy target
};

// Modes whose diagnostics measure the enstrophy: 0 and 1.
constexpr bool enstrophy_kind(int lyap) { return lyap == kViscous || lyap == kConstantEnstrophy; }
// Modes whose diagnostics measure the energy: 2 and 3.
constexpr bool energy_kind(int lyap) {
  return lyap == kViscousEnergyKind || lyap == kConstantEnergy;
}

// The coefficient a of the friction term -a |k|^2 u(k) that equazione and
// ATR use in mode lyap: 2^-11 in modes 0 and 2, alfa(u, F) in mode 1,
// alfak(u, F) in mode 3, 0 in every other mode.
double friction_coefficient(const complex* const* u, const complex* const* F, int lyap);

}  // namespace ns48
