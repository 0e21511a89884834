// The vector kernels of the tangent dynamics: products of a 48 x 48 matrix
// with a set of 48 tangent vectors, the combinations of the tangent step,
// and the Gram-Schmidt sweeps of ogs, mx and qr_orthonormalise. They are kept
// together here and run at the vector width of simd.h. Internal to the
// library: drivers use OGS.h and tangent.h.
//
// A set in working form is component-major: entry c * kStride + r is
// component c of vector r. The kernels treat kBlock consecutive vectors at
// once (or several blocks), their sums side by side, each summed in order of
// c exactly as one vector at a time would sum it, so the bits do not depend
// on how many lanes run at once.
#pragma once

#include <array>

#include "solver/constants.h"

namespace ns48::detail {

inline constexpr int kBlock = 8;
inline constexpr int kStride = kDim;
// Aligned to a cache line, as a component of kStride doubles is 6 lines:
// aligned vectors of the kernels never straddle two lines.
struct alignas(64) TangentSet : std::array<double, kDim * kStride> {};

// t <- the 48 rows of the row-major block x, in working form.
void to_working(const double* x, TangentSet& t);
// x <- the vectors of t as the rows of a row-major block.
void from_working(const TangentSet& t, double* x);

// out(i, r) <- sum over c = 0 ... 47, in that order, of M(i, c) v(c, r): the
// image M v_r of every vector, M being 48 x 48 row-major. out is distinct
// from v.
void apply_matrix(const double* M, const TangentSet& v, TangentSet& out);

// What the tangent step makes of an image K = M v as each of its entries is
// formed: y <- a + scale * K, or y <- a + scale * (2 * (p + K)) when p is
// given, with the operations in that order, vector by vector; nothing when y
// is null. y may be a.
struct ImageUpdate {
  TangentSet* y = nullptr;
  const TangentSet* a = nullptr;
  double scale = 0;
  const TangentSet* p = nullptr;
};

// The image M v as apply_matrix forms it, bit for bit, kept in `keep` (when
// not null) and taken into the two updates as it is formed, so that it makes
// no pass of its own through memory. No set written may be v.
void apply_matrix(const double* M, const TangentSet& v, TangentSet* keep, const ImageUpdate& first,
                  const ImageUpdate& second = {});

// The largest |M(i, c)| of a 48 x 48 matrix; NaN entries never count, and
// 0 when no entry is larger.
double largest_magnitude(const double* M);

// Modified Gram-Schmidt: at step j the vector taken is divided by its length
// length[j] (a sum of squares in order of c) and becomes row j of Q (48 x 48
// row-major), then its component is removed from every vector left, all
// coefficients of the sweep formed first. Pivoted (mx): the vector taken at
// step j is the longest of those left (the first of equals; NaN never wins);
// returns the first j whose length is zero, or -1. In order
// (qr_orthonormalise): vector j at step j; returns the first j whose length
// is zero or not finite, or -1. Either way t is used up, and Q holds rows
// 0 ... j - 1 when a j is returned. Q may be the storage of a set in working
// form other than t.
int gram_schmidt_pivoted(TangentSet& t, double* length, double* Q);
int gram_schmidt_in_order(TangentSet& t, double* length, double* Q);

}  // namespace ns48::detail
