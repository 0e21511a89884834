/*
 * Picks the friction coefficient by mode; u and F matter only in modes 1 and 3, where they are
 * passed on.
 */
#include "solver/friction.h"

#include "solver/aux.h"
#include "solver/constants.h"

namespace ns48 {

double friction_coefficient(const complex* const* u, const complex* const* F, int lyap) {
  switch (lyap) {
    case kViscous:
    case kViscousEnergyKind: return kViscosity;
    case kConstantEnstrophy: return alfa(u, F);
    case kConstantEnergy: return alfak(u, F);
    default: return 0.0;
  }
}

}  // namespace ns48
