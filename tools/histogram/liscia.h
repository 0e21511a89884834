// The moving-window smoothing of the histogram program.
#pragma once

#include <algorithm>
#include <vector>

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

// liscia for bin counts, in time proportional to sub whatever D: each window
// sum is the difference of two prefix sums. Equal to liscia bit for bit
// when every S[k] is a non-negative integer and their total is below 2^53,
// as bin counts of fewer than 2^53 values are: then every prefix sum and
// every partial sum of liscia's loop is an integer below 2^53, so each
// addition and the subtraction are exact and both give the exact window
// sum; a window holding only zeros gives +0.0 both ways (x - x is +0.0).
inline void smooth_counts(const double* S, double* SD, int sub, int D) {
  if (sub <= 0) return;
  std::vector<double> prefix(static_cast<std::size_t>(sub) + 1);  // prefix[i] = S[0] + .. + S[i-1]
  for (int i = 0; i < sub; ++i) prefix[i + 1] = prefix[i] + S[i];
  for (long long j = 0; j < sub; ++j) {
    const long long lo = std::max(0LL, j - D);               // first bin of the window
    const long long end = std::min<long long>(sub, j + D);   // one past its last bin
    SD[j] = end > lo ? prefix[end] - prefix[lo] : 0.0;
  }
}
