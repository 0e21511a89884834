// The transforms of FF.h without the test of their path, for a caller that
// has tested its grids once. Internal to the library: drivers use FF.h.
#pragma once

#include "solver/complessi.h"

namespace ns48::detail {

// FFT(V, X) and TFF(V, X) for grids with transforms_directly(V, X), which is
// not tested again: the plan runs on V and X themselves.
void FFT_direct(const complex* V, complex* X);
void TFF_direct(const complex* V, complex* X);

}  // namespace ns48::detail
