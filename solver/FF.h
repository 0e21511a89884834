// The 16 x 16 two-dimensional transforms.
//
// Grids are 256 `complex` in one row-major block, element 16*i1 + i2.
// A spectral grid holds mode k at (k1 + 8, k2 + 8); a physical grid the value
// at grid point (x1, x2).
#pragma once

#include <cstddef>

#include "solver/complessi.h"

namespace ns48 {

// Grids aligned to this many bytes have the alignment of the transforms'
// FFTW buffers (from fftw_malloc), so FFT and TFF run the plan on them
// directly when input and output are two distinct such grids.
inline constexpr std::size_t kGridAlignment = 64;

// X(m) = sum_j V(j) exp(-2 pi i (j1 m1 + j2 m2) / 16), unnormalised; V is
// only read. Each direction is planned once per process (thread-safe), an
// out-of-place FFTW_ESTIMATE plan. It runs on V and X themselves when
// transforms_directly(V, X); any other pair (the same grid, overlapping grids,
// another alignment) goes through FFTW buffers and copies. Both ways run the
// same plan, so the bits are those of a freshly planned transform, and
// several threads may transform different grids at once.
void FFT(const complex* V, complex* X);

// As FFT with exponent +2 pi i; TFF(FFT(V)) = 256 V up to rounding.
void TFF(const complex* V, complex* X);

// True when FFT(V, X) and TFF(V, X) run without buffers or copies: V and X do
// not overlap and have the FFTW alignment of the planning buffers.
bool transforms_directly(const complex* V, const complex* X);

}  // namespace ns48
