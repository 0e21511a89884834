// The ns48 solver library for a driver: include this header and link
// ns48::solver. It holds the state and its layout, the friction modes, the
// vector field, the Runge-Kutta step, energy, enstrophy and rescaling, the
// Jacobian and the one-step matrix with the Gram-Schmidt step of the local
// spectrum, the step with its tangent map and the QR of the Lyapunov
// vectors, state files, the statistics of a time series, the fatal-error
// hook and what the bits depend on. The rest of the library's interface is
// in solver/interface.h.
#pragma once

#include "solver/constants.h"
#include "solver/complessi.h"
#include "solver/field.h"
#include "solver/fatal.h"
#include "solver/aux.h"
#include "solver/friction.h"
#include "solver/friction_modes.h"
#include "solver/Eqq.h"
#include "solver/rk4.h"
#include "solver/state_file.h"
#include "solver/reproducibility.h"
#include "solver/statistics.h"
#include "solver/jacobian.h"
#include "solver/OGS.h"
#include "solver/tangent.h"
