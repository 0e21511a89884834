// The moving-window smoothing of the histogram program.
#pragma once

#include <algorithm>

// Sets SD[j], j = 0 .. sub - 1, to the sum from 0.0 in increasing k of S[k]
// for k = j - D .. j + D - 1: the D bins below j, bin j and the D - 1 above.
// Indices outside 0 .. sub - 1 count as 0. D <= 0 gives zeros; sub <= 0
// writes nothing. S and SD are distinct arrays of sub doubles.
inline void liscia(const double* S, double* SD, int sub, int D) {
  for (long long j = 0; j < sub; ++j) {
    // Wide indices: j + D must not overflow for any int D. Skipping the
    // out-of-range terms is exact, since adding 0 to a sum begun at +0.0
    // changes nothing.
    const long long lo = std::max(0LL, j - D);
    const long long hi = std::min<long long>(sub - 1, j + D - 1);
    double sum = 0.0;
    for (long long k = lo; k <= hi; ++k) sum += S[k];
    SD[j] = sum;
  }
}
