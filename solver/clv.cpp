/*
 * Computes covariant vectors in two passes that meet in a FactorStore. The forward pass advances a
 * tangent set, re-orthonormalises it, and multiplies the triangular factors between two points
 * into one packed record. The backward pass starts from the last record, so the forward pass must
 * have filled the store first; it solves each triangular system, renormalises the columns and
 * takes the growth logarithms from their lengths. The angle functions need only the coefficient
 * matrices, while covariant_vectors combines them with the orthonormal rows to give actual
 * vectors.
 */
#include "solver/clv.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "solver/tangent.h"

namespace ns48 {
namespace {

// The stream of the seed that draws the start of the backward pass, apart
// from the other streams of a seed.
constexpr unsigned kBackwardStream = 0x434c56;

double dot(const double* a, const double* b, int d) {
  double s = 0.0;
  for (int c = 0; c < d; ++c) s += a[c] * b[c];
  return s;
}

// Column j of the d x d row-major M.
std::vector<double> column(const double* M, int j, int d) {
  std::vector<double> x(d);
  for (int i = 0; i < d; ++i) x[i] = M[i * d + j];
  return x;
}

// Divides the columns of the upper-triangular d x d C by their lengths,
// which go to length; -1, or the first column whose length is zero or not
// finite.
int normalise_columns(std::vector<double>& C, double* length, int d) {
  for (int j = 0; j < d; ++j) {
    double s = 0.0;
    for (int i = 0; i <= j; ++i) s += C[i * d + j] * C[i * d + j];
    length[j] = std::sqrt(s);
    // Written as a negated comparison so that a NaN length is caught as well. The division waits
    // for the second loop, so a failing column leaves C as it was.
    if (!(length[j] > 0.0) || !std::isfinite(length[j])) return j;
  }
  for (int j = 0; j < d; ++j)
    for (int i = 0; i <= j; ++i) C[i * d + j] /= length[j];
  return -1;
}

// x <- R^{-1} x for the column x of an upper-triangular d x d matrix with
// entries 0 ... j: back substitution, each sum in increasing order of the
// index.
void solve_upper(const double* R, double* x, int j, int d) {
  // Works upwards in place: when row i is reached, x[i+1 ... j] already hold the solution. With R
  // = (2 1; 0 4) and x = (3, 4), x[1] becomes 1 and then x[0] = (3 - 1) / 2 = 1. A zero diagonal
  // entry is not tested here; it yields an infinity or NaN, which normalise_columns then reports.
  for (int i = j; i >= 0; --i) {
    double s = x[i];
    for (int k = i + 1; k <= j; ++k) s -= R[i * d + k] * x[k];
    x[i] = s / R[i * d + i];
  }
}

// The columns of B (rows x cols, row-major) made mutually orthogonal by
// one-sided Jacobi rotations; returns their lengths, the singular values.
std::vector<double> singular_values(std::vector<double> B, int rows, int cols) {
  auto at = [&B, cols](int i, int j) -> double& { return B[i * cols + j]; };
  constexpr int kSweeps = 60;
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    bool rotated = false;
    for (int p = 0; p < cols; ++p)
      for (int q = p + 1; q < cols; ++q) {
        double a = 0.0, b = 0.0, g = 0.0;
        for (int i = 0; i < rows; ++i) {
          a += at(i, p) * at(i, p);
          b += at(i, q) * at(i, q);
          g += at(i, p) * at(i, q);
        }
        // The test is relative to the column lengths, so scaling does not affect it. A zero column
        // gives 0 <= 0 and is skipped, which keeps g = 0 out of the division for zeta.
        if (std::fabs(g) <= 1e-15 * std::sqrt(a * b)) continue;
        rotated = true;
        const double zeta = (b - a) / (2.0 * g);
        // The root of t^2 + 2 zeta t - 1 = 0 with the smaller magnitude, so the rotation is at
        // most 45 degrees. Columns (1, 0) and (1, 1) give a = 1, b = 2, g = 1, zeta = 0.5 and t =
        // 0.618; the squared lengths become 0.382 and 2.618 and the dot product 0.
        const double t = std::copysign(1.0, zeta) / (std::fabs(zeta) + std::sqrt(1.0 + zeta * zeta));
        const double c = 1.0 / std::sqrt(1.0 + t * t);
        const double s = c * t;
        for (int i = 0; i < rows; ++i) {
          const double xp = at(i, p), xq = at(i, q);
          at(i, p) = c * xp - s * xq;
          at(i, q) = s * xp + c * xq;
        }
      }
    if (!rotated) break;
  }
  std::vector<double> sigma(cols);
  for (int j = 0; j < cols; ++j) {
    double s = 0.0;
    for (int i = 0; i < rows; ++i) s += at(i, j) * at(i, j);
    sigma[j] = std::sqrt(s);
  }
  return sigma;
}

}  // namespace

// The diagonal is copied from r, not recomputed, so it keeps the exact bits of the QR.
void factor_of_qr(const double* original, const double* Q, const double* r, int k, int d, int ld, double* R) {
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j)
      R[i * k + j] = j < i ? 0.0 : j == i ? r[i] : dot(Q + static_cast<long>(i) * ld, original + static_cast<long>(j) * ld, d);
}

int qr_orthonormalise_factor(double* W, double* R) {
  // The QR overwrites W, but the entries above the diagonal need the rows from before it.
  const std::vector<double> original(W, W + kDim * kDim);
  std::vector<double> r(kDim);
  const int failed = qr_orthonormalise(W, r.data());
  if (failed >= 0) return failed;
  factor_of_qr(original.data(), W, r.data(), kDim, kDim, kDim, R);
  return -1;
}

void multiply_upper(const double* A, const double* B, double* out, int d) {
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j) {
      double s = 0.0;
      // Terms outside i ... j contain a zero of A or B. For j < i the range is empty, and that is
      // what writes the 0 below the diagonal.
      for (int k = i; k <= j; ++k) s += A[i * d + k] * B[k * d + j];
      out[i * d + j] = s;
    }
}

void pack_upper(const double* M, double* packed, int d) {
  for (int i = 0; i < d; ++i)
    for (int j = i; j < d; ++j) *packed++ = M[i * d + j];
}

// The read pointer moves only on or above the diagonal, matching pack_upper: for d = 3 the order
// is 00, 01, 02, 11, 12, 22.
void unpack_upper(const double* packed, double* M, int d) {
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j) M[i * d + j] = j < i ? 0.0 : *packed++;
}

FactorProduct::FactorProduct(int d) : d_(d), P_(static_cast<size_t>(d) * d), scratch_(static_cast<size_t>(d) * d) {
  reset();
}

void FactorProduct::multiply(const double* R) {
  // The newer factor goes on the left, so R1 followed by R2 gives R2 R1. The product needs a
  // separate output because its inputs are still being read.
  multiply_upper(R, P_.data(), scratch_.data(), d_);
  P_.swap(scratch_);
}

void FactorProduct::reset() {
  std::fill(P_.begin(), P_.end(), 0.0);
  for (int i = 0; i < d_; ++i) P_[i * d_ + i] = 1.0;
}

BackwardPass::BackwardPass(unsigned seed, unsigned start, int d) : d_(d), C_(static_cast<size_t>(d) * d, 0.0) {
  std::seed_seq sequence{seed, kBackwardStream, start};
  std::mt19937_64 gen(sequence);
  const auto uniform = [&gen] { return static_cast<double>(gen() >> 11) * 0x1p-53; };  // [0, 1)
  for (int i = 0; i < d; ++i)
    for (int j = i; j < d; ++j) {
      // The order of draws fixes the start for a seed: one per entry above the diagonal, two on
      // it, the second choosing the sign. For x = 0.25 the entry is -0.25 above the diagonal and
      // 0.625 or -0.625 on it.
      const double x = uniform();
      C_[i * d + j] = j > i ? x - 0.5 : (gen() >> 63 ? 0.5 + x / 2 : -0.5 - x / 2);
    }
  std::vector<double> length(d);
  if (normalise_columns(C_, length.data(), d) >= 0)
    throw std::logic_error("the random start of the backward pass has a zero column");
}

BackwardPass::BackwardPass(const std::vector<double>& start)
    : d_(static_cast<int>(std::lround(std::sqrt(static_cast<double>(start.size()))))), C_(start) {
  std::vector<double> length(d_);
  // The size is compared before the columns are touched: 10 entries round to d = 3, and 9 != 10 is
  // rejected without reading C_.
  if (d_ == 0 || C_.size() != static_cast<size_t>(d_) * d_ || normalise_columns(C_, length.data(), d_) >= 0)
    throw std::invalid_argument("the start of the backward pass is not a square matrix with non-zero columns");
}

int BackwardPass::step_back(const double* R, double* log_growth) {
  std::vector<double> next(static_cast<size_t>(d_) * d_, 0.0);
  for (int j = 0; j < d_; ++j) {
    std::vector<double> x = column(C_.data(), j, d_);
    solve_upper(R, x.data(), j, d_);
    for (int i = 0; i <= j; ++i) next[i * d_ + j] = x[i];
  }
  std::vector<double> length(d_);
  const int failed = normalise_columns(next, length.data(), d_);
  if (failed >= 0) return failed;
  // The lengths are 1 / d_j, hence the minus sign: a length of 0.25 means a stretch by 4. This and
  // the swap come after the check, so a failure changes neither log_growth nor C_.
  for (int j = 0; j < d_; ++j) log_growth[j] = -std::log(length[j]);
  C_.swap(next);
  return -1;
}

// V must not share storage with Q or C, since later rows still read both.
void covariant_vectors(const double* Q, const double* C, double* V, int d) {
  for (int j = 0; j < d; ++j)
    for (int c = 0; c < d; ++c) {
      double s = 0.0;
      for (int i = 0; i <= j; ++i) s += C[i * d + j] * Q[i * d + c];
      V[j * d + c] = s;
    }
}

// From the sine and the cosine: an arc cosine alone resolves no angle
// below 1.5e-8.
double column_angle(const double* C, int a, int b, int d) { return column_angle(C, a, C, b, d); }

double column_angle(const double* A, int a, const double* B, int b, int d) {
  std::vector<double> x = column(A, a, d), y = column(B, b, d);
  const double nx = std::sqrt(dot(x.data(), x.data(), d)), ny = std::sqrt(dot(y.data(), y.data(), d));
  for (int i = 0; i < d; ++i) {
    x[i] /= nx;
    y[i] /= ny;
  }
  const double cosine = dot(x.data(), y.data(), d);
  // What remains of y has the sine as its length. Taking the absolute cosine below makes opposite
  // directions count as the same line.
  for (int i = 0; i < d; ++i) y[i] -= cosine * x[i];
  return std::atan2(std::sqrt(dot(y.data(), y.data(), d)), std::fabs(cosine));
}

double subspace_angle(const double* C, int u, int s, int d) {
  if (u <= 0 || s <= 0 || u + s > d)
    throw std::invalid_argument("subspace_angle: need u, s > 0 and u + s <= " + std::to_string(d));
  // An orthonormal basis of the stable span, by modified Gram-Schmidt.
  std::vector<std::vector<double>> basis;
  for (int j = d - s; j < d; ++j) {
    std::vector<double> x = column(C, j, d);
    for (const std::vector<double>& e : basis) {
      const double p = dot(e.data(), x.data(), d);
      for (int i = 0; i < d; ++i) x[i] -= p * e[i];
    }
    const double n = std::sqrt(dot(x.data(), x.data(), d));
    for (double& v : x) v /= n;
    basis.push_back(std::move(x));
  }
  // With a non-zero diagonal, the first u columns of the triangular C span coordinates 0 ... u -
  // 1, so only the components from u on measure the separation. For d = 2, u = s = 1 and second
  // column (0.6, 0.8), B is 0.8 and the angle asin 0.8 = 0.927.
  const int rows = d - u;
  std::vector<double> B(static_cast<size_t>(rows) * s);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < s; ++j) B[i * s + j] = basis[j][u + i];
  const std::vector<double> sigma = singular_values(std::move(B), rows, s);
  // Rounding can push a singular value just above 1, where asin would return NaN.
  return std::asin(std::min(1.0, *std::min_element(sigma.begin(), sigma.end())));
}

void MemoryFactorStore::append_factor(const double* packed) { data_.insert(data_.end(), packed, packed + packed_); }

long long MemoryFactorStore::factors() const { return static_cast<long long>(data_.size() / packed_); }

void MemoryFactorStore::read_factor(long long k, double* packed) {
  // Records lie end to end, 1176 doubles each at d = 48; k is not range-checked and must be in 0
  // ... factors() - 1.
  std::copy_n(data_.begin() + k * packed_, packed_, packed);
}

int run_forward_pass(const std::function<void(double*)>& advance, double* W, long long points, int qrs_per_point,
                     FactorStore& store, const std::function<void(long long, const double*)>& on_point) {
  return run_forward_pass(advance, qr_orthonormalise_factor, kDim, W, points, qrs_per_point, store, on_point);
}

int run_forward_pass(const std::function<void(double*)>& advance,
                     const std::function<int(double*, double*)>& orthonormalise, int d, double* W, long long points,
                     int qrs_per_point, FactorStore& store,
                     const std::function<void(long long, const double*)>& on_point) {
  std::vector<double> R(static_cast<size_t>(d) * d), packed(packed_upper(d));
  FactorProduct product(d);
  for (long long k = 0;; ++k) {
    on_point(k, W);
    // Leaving after on_point shows the final set too: points = 2 gives three calls and two
    // factors.
    if (k == points) return -1;
    product.reset();
    for (int q = 0; q < qrs_per_point; ++q) {
      advance(W);
      const int failed = orthonormalise(W, R.data());
      // Records of earlier points stay in the store; the unfinished point adds none.
      if (failed >= 0) return failed;
      product.multiply(R.data());
    }
    product.packed(packed.data());
    store.append_factor(packed.data());
  }
}

int run_backward_pass(FactorStore& store, long long window, std::span<BackwardPass> starts,
                      const std::function<bool(const CovariantPoint&)>& visit) {
  // The first start sets the dimension for unpacking, so the others and the store must share it.
  const int d = starts.empty() ? kDim : starts[0].dimension();
  std::vector<double> packed(packed_upper(d)), R(static_cast<size_t>(d) * d), log_growth(d), other_growth(d);
  for (long long k = store.factors() - 1; k >= 0; --k) {
    store.read_factor(k, packed.data());
    unpack_upper(packed.data(), R.data(), d);
    for (size_t i = 0; i < starts.size(); ++i) {
      const int failed = starts[i].step_back(R.data(), i == 0 ? log_growth.data() : other_growth.data());
      if (failed >= 0) return failed;
    }
    // Stepping first brings the coefficients to point k before the visit. With 10 factors and
    // window = 6, k = 9 ... 6 only let the columns converge, and 5 ... 0 are visited.
    if (k < window && !visit({k, starts[0].coefficients().data(), log_growth.data(), starts})) return -1;
  }
  return -1;
}

}  // namespace ns48
