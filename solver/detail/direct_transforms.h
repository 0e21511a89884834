// The transforms of FF.h without the test of their path, for a caller that
// has tested its grids once. Internal to the library: drivers use FF.h.
#pragma once

#include "solver/complessi.h"

namespace ns48::detail {

// The transforms of the vector field, for grids with transforms_directly(V,
// X), which is not tested again: the plans run on V and X themselves.
// FFT_window(V, S, X) is FFT(V, X) bit for bit when V is zero outside the
// rows i1 = 4 ... 11 (element 16 i1 + i2), as the spectral grid of the mode
// window is; S is a scratch grid of the same alignment, distinct from V and
// X, that is +0 outside those rows and stays so. TFF_window(V, X) is
// TFF(V, X) bit for bit on the columns i2 = 4 ... 11 of X, which hold the
// window, and leaves other values in the other columns. They skip the parts of the one-dimensional stages of the 2-D
// plans that work on zeros or on values never read, when the planner's
// one-dimensional plans give the 2-D plans' bits (checked once, on test
// grids), and run the 2-D plans otherwise.
void FFT_window(const complex* V, complex* S, complex* X);
void TFF_window(const complex* V, complex* X);

// Whether FFT_window and TFF_window run on one-dimensional plans.
bool transforms_pruned();

}  // namespace ns48::detail
