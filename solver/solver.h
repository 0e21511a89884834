// The ns48 solver library: include this one header and link ns48::solver.
#pragma once

#include "solver/constants.h"
#include "solver/complessi.h"
#include "solver/field.h"
#include "solver/fatal.h"
#include "solver/FF.h"
#include "solver/aux.h"
#include "solver/friction.h"
#include "solver/Eqq.h"
#include "solver/rk4.h"
#include "solver/J3.h"
#include "solver/OGS.h"
#include "solver/state_file.h"
#include "solver/records.h"
#include "solver/reproducibility.h"
#include "solver/statistics.h"
