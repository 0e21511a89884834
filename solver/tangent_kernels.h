// The vector kernels of the tangent dynamics: products of a 48 x 48 matrix
// with a set of 48 tangent vectors, and the Gram-Schmidt sweeps of ogs, mx
// and qr_orthonormalise. They are kept together here so that the vector
// width they use can be chosen in one place. Internal to the library:
// drivers use OGS.h and tangent.h.
//
// A set in working form is component-major: entry c * kStride + r is
// component c of vector r. The kernels treat kBlock consecutive vectors at
// once, kBlock sums side by side, each summed in order of c exactly as one
// vector at a time would sum it, so the bits do not depend on how many lanes
// run at once. Lanes 48 ... 55 of each component pad a block that a sweep
// starting past vector 40 runs into; they start at zero and no result reads
// them.
#pragma once

#include <array>

#include "solver/constants.h"

namespace ns48::detail {

inline constexpr int kBlock = 8;
inline constexpr int kStride = kDim + kBlock;
using TangentSet = std::array<double, kDim * kStride>;

// t <- the 48 rows of the row-major block x, in working form (padding zero).
void to_working(const double* x, TangentSet& t);
// x <- the vectors of t as the rows of a row-major block.
void from_working(const TangentSet& t, double* x);

// out(i, r) <- sum over c = 0 ... 47, in that order, of M(i, c) v(c, r): the
// image M v_r of every vector, M being 48 x 48 row-major. out is distinct from v.
void apply_matrix(const double* M, const TangentSet& v, TangentSet& out);

// Modified Gram-Schmidt: at step j the vector taken is divided by its length
// length[j] (a sum of squares in order of c), then its component is removed
// from every vector after it, all coefficients of the sweep formed first.
// Pivoted (mx): the vector taken at step j is the longest of j ... 47 (the
// first of equals; NaN never wins), exchanged into place j; returns the first
// j whose length is zero, or -1. In order (qr_orthonormalise): vector j at
// step j; returns the first j whose length is zero or not finite, or -1.
// Either way t is left partly processed when a j is returned.
int gram_schmidt_pivoted(TangentSet& t, double* length);
int gram_schmidt_in_order(TangentSet& t, double* length);

}  // namespace ns48::detail
