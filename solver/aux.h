// Friction coefficients, energy and enstrophy, rescaling onto a target. The
// field helpers, the checks, the parameter sheet and the matrix product of
// the same source are in interface.h.
//
// A field is 16 row pointers, each to a row of 16 `complex`; mode
// k = (k1, k2) sits at row k1 + 8, column k2 + 8 (field.h). The mode window
// is |k1|, |k2| <= 3 (rows and columns 5 to 11). Window traversals run k1
// from -3 to 3 outside and k2 from -3 to 3 inside.
#pragma once

#include "solver/complessi.h"

namespace ns48 {

// Constant-enstrophy friction: Re sum |k|^2 F(-k) u(k) / sum |k|^4 |u(k)|^2.
double alfa(const complex* const* u, const complex* const* F);
// Constant-energy friction: Re sum F(-k) u(k) / sum |k|^2 |u(k)|^2.
// Neither guards its denominator: the zero state gives NaN.
double alfak(const complex* const* u, const complex* const* F);

// Energy sum |u(k)|^2 and enstrophy sum |k|^2 |u(k)|^2 over the whole window,
// each conjugate pair counted twice.
void EE(const complex* const* u, double* E, double* En);
// Scales the upper half plane onto enstrophy Efix and rebuilds the lower half
// plane as its conjugate mirror; mode (0, 0) untouched. Returns the factor.
double riscala(complex** u, double Efix);
// As riscala, onto energy Efix.
double riscalak(complex** u, double Efix);

}  // namespace ns48
