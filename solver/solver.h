// The ns48 solver library: include this one header and link ns48::solver.
#pragma once

#include "solver/constants.h"
#include "solver/complessi.h"
#include "solver/FF.h"
#include "solver/aux.h"
#include "solver/Eqq.h"
#include "solver/rk4.h"
#include "solver/J3.h"
#include "solver/OGS.h"
#include "solver/jacobian.h"
#include "solver/tangent.h"
