// The 16 x 16 two-dimensional transforms, and the growth bound of a state.
//
// Grids are 256 `complex` in one row-major block, element 16*i1 + i2.
// A spectral grid holds mode k at (k1 + 8, k2 + 8); a physical grid the value
// at grid point (x1, x2).
#pragma once

#include "solver/complessi.h"

namespace ns48 {

// X(m) = sum_j V(j) exp(-2 pi i (j1 m1 + j2 m2) / 16), unnormalised.
// V and X may be the same grid: the input is copied out before X is written.
// Each direction is planned once per process (thread-safe) and executed on
// the call's own FFTW buffers, so the results are those of a freshly planned
// FFTW_ESTIMATE transform and several threads may transform different grids
// at once.
void FFT(const complex* V, complex* X);

// As FFT with exponent +2 pi i; TFF(FFT(V)) = 256 V up to rounding.
void TFF(const complex* V, complex* X);

// Largest |dudt(k)| / |u(k)| over the 48 window modes with u(k) != 0, where
// dudt is the vector field in friction mode lyap; 0 when all are 0.
// A NaN ratio never replaces the running maximum. NaN when its scratch
// field cannot be allocated.
double Massimo(const complex* const* u, const complex* const* F, int lyap);

}  // namespace ns48
