// Covariant Lyapunov vectors by the method of Ginelli et al. (2007): a
// forward Benettin pass that keeps the upper-triangular factors R of its QR
// factorisations, then a backward pass through them.
//
// Notation. Q_k is the orthonormal Gram-Schmidt set at point k (its rows, as
// in tangent.h), and the tangent map M_k from point k to point k + 1 gives
// M_k Q_k^T = Q_{k+1}^T R_{k+1}. The covariant vectors at point k are the
// columns of Q_k^T C_k, C_k upper triangular with columns of unit length
// (the vectors have unit length too, Q_k being orthonormal). Covariance,
// M_k v_k,j = d_j v_k+1,j, gives C_k = R_{k+1}^{-1} C_{k+1} diag(d): the
// backward pass solves with R_{k+1} and normalises the columns, the norms it
// divides by being 1 / d_j. From any upper-triangular start far enough in
// the future the columns converge to the covariant vectors, the first j + 1
// of them spanning the same subspace as the first j + 1 Gram-Schmidt
// vectors.
//
// Angles between covariant vectors are those between the columns of C_k:
// Q_k is orthonormal. The tangent vectors' metric is the Euclidean one of
// their real coordinates.
//
// Dimension. Every function works in a dimension d, the number of tangent
// vectors and of their coordinates: 48 by default, the 48-mode library's;
// D = (2N + 1)^2 - 1 for the truncated path (solver/truncated/). At d = 48
// each keeps the order of operations it always had.
//
// Storage. Between two points of the pass the factors of several QRs are
// multiplied into one (multiply_upper); a point's factor is kept in packed
// form (the upper triangle row by row, kPackedUpper doubles). FactorStore
// keeps them, in memory or, for long runs, in a file read back in segments
// (clv_store.h).
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "solver/constants.h"

namespace ns48 {

// The doubles of the packed upper triangle of a d x d matrix.
constexpr int packed_upper(int d) { return d * (d + 1) / 2; }
inline constexpr int kPackedUpper = packed_upper(kDim);

// Orthonormalises the rows of W exactly as qr_orthonormalise does (the same
// bits of W and of R(j, j) = r[j]; the same return value and the same
// W unchanged on failure) and writes the whole factor of W^T = Q R into R
// (48 x 48 row-major): R(i, j) = q_i . w_j, the component of the original
// row j along the new row i, summed in order of the coordinates, for i < j,
// and 0 below the diagonal.
int qr_orthonormalise_factor(double* W, double* R);

// The whole factor of a QR without pivoting, from what it leaves: the k
// orthonormal rows Q of a set whose rows were `original` (both d
// coordinates a row, stride ld) and the diagonal r. R (k x k row-major):
// R(i, j) = q_i . w_j summed in order of the coordinates for i < j, r[i] on
// the diagonal, 0 below it. qr_orthonormalise_factor's factor at k = d = ld
// = 48; a caller whose QR is another (the truncated path's) takes its
// factor from here.
void factor_of_qr(const double* original, const double* Q, const double* r, int k, int d, int ld, double* R);

// out <- A B for upper-triangular d x d row-major A and B (out distinct
// from both); entries below the diagonal are neither read nor left
// uncleared. Each entry is summed in order of the inner index.
void multiply_upper(const double* A, const double* B, double* out, int d = kDim);

// The upper triangle of a d x d row-major matrix, row by row, and back
// (the entries below the diagonal set to 0).
void pack_upper(const double* M, double* packed, int d = kDim);
void unpack_upper(const double* packed, double* M, int d = kDim);

// The product of the factors of the QRs between two points: P <- R P at
// each QR, from the identity.
class FactorProduct {
 public:
  explicit FactorProduct(int d = kDim);
  void multiply(const double* R);
  void reset();
  int dimension() const { return d_; }
  // P, d x d row-major; and P in packed form.
  const std::vector<double>& product() const { return P_; }
  void packed(double* out) const { pack_upper(P_.data(), out, d_); }
  // The whole state, for checkpoints: P as it stands.
  void restore(const std::vector<double>& P) { P_ = P; }

 private:
  int d_;
  std::vector<double> P_, scratch_;
};

// The backward pass, one point at a time.
class BackwardPass {
 public:
  // Random upper-triangular start number `start` drawn from `seed`, apart
  // from the other starts of the seed: entries above the diagonal uniform
  // in [-1/2, 1/2), on it of magnitude uniform in [1/2, 1) with a random
  // sign, so that no vector starts nearly inside the span of those before
  // it (which would keep it from converging for a long time); the same for
  // a seed with every compiler and library; columns normalised. d x d; at
  // d = 48 the draws of the 48-mode runs.
  BackwardPass(unsigned seed, unsigned start, int d = kDim);
  // A given start (d x d row-major, upper triangular, columns not zero;
  // d from its size).
  explicit BackwardPass(const std::vector<double>& start);

  // One point back through the factor R (d x d row-major, upper
  // triangular) that leads from the previous point to the present one:
  // C <- R^{-1} C, columns normalised. log_growth[j] = log d_j, the
  // logarithm of the factor by which the tangent map stretches covariant
  // vector j from the previous point to the present one. Returns -1, or the
  // first column whose length comes out zero or not finite (C is then
  // unchanged).
  int step_back(const double* R, double* log_growth);

  // C of the present point, d x d row-major.
  const std::vector<double>& coefficients() const { return C_; }
  int dimension() const { return d_; }

 private:
  int d_;
  std::vector<double> C_;
};

// The covariant vectors as rows of V (d x d row-major): row j is
// sum_i C(i, j) Q row i, summed in order of i; Q as the rows of tangent.h.
void covariant_vectors(const double* Q, const double* C, double* V, int d = kDim);

// The angle in [0, pi/2] between the lines of columns a and b of C; of
// column a of A and column b of B (all d x d).
double column_angle(const double* C, int a, int b, int d = kDim);
double column_angle(const double* A, int a, const double* B, int b, int d = kDim);

// The smallest angle, in [0, pi/2], between the span of columns 0 ... u - 1
// of the d x d C (the unstable subspace: the first u Gram-Schmidt vectors)
// and the span of columns d - s ... d - 1 (the stable subspace), u + s <= d,
// both positive. Its sine is the smallest singular value of the components of an
// orthonormal basis of the second span along coordinates u ... 47, found by
// one-sided Jacobi rotations.
double subspace_angle(const double* C, int u, int s, int d = kDim);

// The factors of a pass: record k is the packed factor from point k to
// point k + 1, and, where kept, the Gram-Schmidt set Q of point k.
class FactorStore {
 public:
  virtual ~FactorStore() = default;
  virtual void append_factor(const double* packed) = 0;
  virtual long long factors() const = 0;
  // Reads record k; the backward pass reads k = factors() - 1 down to 0.
  virtual void read_factor(long long k, double* packed) = 0;
};

// The factors held in memory (packed d x d), for short passes and tests.
class MemoryFactorStore final : public FactorStore {
 public:
  explicit MemoryFactorStore(int d = kDim) : packed_(packed_upper(d)) {}
  void append_factor(const double* packed) override;
  long long factors() const override;
  void read_factor(long long k, double* packed) override;

 private:
  int packed_;
  std::vector<double> data_;
};

// The forward pass with the tangent step injected: W holds an orthonormal
// set at point 0; advance(W) carries its rows over one QR interval, after
// which qr_orthonormalise_factor re-orthonormalises them; the factors of
// qrs_per_point QRs make the factor of one point to the next, appended to
// store. on_point(k, Q) sees the set of each point k = 0 ... points.
// Returns -1, or the row that degenerated in a QR (the pass stops there).
int run_forward_pass(const std::function<void(double*)>& advance, double* W, long long points, int qrs_per_point,
                     FactorStore& store, const std::function<void(long long, const double*)>& on_point);

// The same pass in dimension d with the QR injected too: orthonormalise(W,
// R) re-orthonormalises the set as the path's own QR does and writes its
// whole d x d factor into R (for the truncated path: its QR, then
// factor_of_qr), returning -1 or the row that degenerated.
int run_forward_pass(const std::function<void(double*)>& advance,
                     const std::function<int(double*, double*)>& orthonormalise, int d, double* W, long long points,
                     int qrs_per_point, FactorStore& store,
                     const std::function<void(long long, const double*)>& on_point);

// What the backward pass gives at each point of the window.
struct CovariantPoint {
  long long point;           // the index k of the point, from the start of the window
  const double* C;           // the coefficients C_k of the first start, d x d row-major
  const double* log_growth;  // log d_j from point k to point k + 1, of the first start
  std::span<const BackwardPass> starts;  // every start's pass, at point k
};

// Runs the backward pass over the factors of `store` from its last point
// (store.factors()) down to point 0, from each of `starts` (each factor
// read once for all), and calls visit at the points k < window, from
// window - 1 down to 0. visit returns false to stop the pass there. Returns
// -1 when the pass went through or was stopped, else the column that
// degenerated in one of the starts (see step_back).
int run_backward_pass(FactorStore& store, long long window, std::span<BackwardPass> starts,
                      const std::function<bool(const CovariantPoint&)>& visit);

}  // namespace ns48
