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

double dot(const double* a, const double* b) {
  double s = 0.0;
  for (int c = 0; c < kDim; ++c) s += a[c] * b[c];
  return s;
}

// Column j of the 48 x 48 row-major M.
std::vector<double> column(const double* M, int j) {
  std::vector<double> x(kDim);
  for (int i = 0; i < kDim; ++i) x[i] = M[i * kDim + j];
  return x;
}

// Divides the columns of the upper-triangular C by their lengths, which
// go to length; -1, or the first column whose length is zero or not finite.
int normalise_columns(std::vector<double>& C, double* length) {
  for (int j = 0; j < kDim; ++j) {
    double s = 0.0;
    for (int i = 0; i <= j; ++i) s += C[i * kDim + j] * C[i * kDim + j];
    length[j] = std::sqrt(s);
    if (!(length[j] > 0.0) || !std::isfinite(length[j])) return j;
  }
  for (int j = 0; j < kDim; ++j)
    for (int i = 0; i <= j; ++i) C[i * kDim + j] /= length[j];
  return -1;
}

// x <- R^{-1} x for the column x of an upper-triangular matrix with entries
// 0 ... j: back substitution, each sum in increasing order of the index.
void solve_upper(const double* R, double* x, int j) {
  for (int i = j; i >= 0; --i) {
    double s = x[i];
    for (int k = i + 1; k <= j; ++k) s -= R[i * kDim + k] * x[k];
    x[i] = s / R[i * kDim + i];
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
        if (std::fabs(g) <= 1e-15 * std::sqrt(a * b)) continue;
        rotated = true;
        const double zeta = (b - a) / (2.0 * g);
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

int qr_orthonormalise_factor(double* W, double* R) {
  const std::vector<double> original(W, W + kDim * kDim);
  std::vector<double> r(kDim);
  const int failed = qr_orthonormalise(W, r.data());
  if (failed >= 0) return failed;
  for (int i = 0; i < kDim; ++i)
    for (int j = 0; j < kDim; ++j)
      R[i * kDim + j] = j < i ? 0.0 : j == i ? r[i] : dot(W + i * kDim, original.data() + j * kDim);
  return -1;
}

void multiply_upper(const double* A, const double* B, double* out) {
  for (int i = 0; i < kDim; ++i)
    for (int j = 0; j < kDim; ++j) {
      double s = 0.0;
      for (int k = i; k <= j; ++k) s += A[i * kDim + k] * B[k * kDim + j];
      out[i * kDim + j] = s;
    }
}

void pack_upper(const double* M, double* packed) {
  for (int i = 0; i < kDim; ++i)
    for (int j = i; j < kDim; ++j) *packed++ = M[i * kDim + j];
}

void unpack_upper(const double* packed, double* M) {
  for (int i = 0; i < kDim; ++i)
    for (int j = 0; j < kDim; ++j) M[i * kDim + j] = j < i ? 0.0 : *packed++;
}

FactorProduct::FactorProduct() : P_(kDim * kDim), scratch_(kDim * kDim) { reset(); }

void FactorProduct::multiply(const double* R) {
  multiply_upper(R, P_.data(), scratch_.data());
  P_.swap(scratch_);
}

void FactorProduct::reset() {
  std::fill(P_.begin(), P_.end(), 0.0);
  for (int i = 0; i < kDim; ++i) P_[i * kDim + i] = 1.0;
}

BackwardPass::BackwardPass(unsigned seed, unsigned start) : C_(kDim * kDim, 0.0) {
  std::seed_seq sequence{seed, kBackwardStream, start};
  std::mt19937_64 gen(sequence);
  const auto uniform = [&gen] { return static_cast<double>(gen() >> 11) * 0x1p-53; };  // [0, 1)
  for (int i = 0; i < kDim; ++i)
    for (int j = i; j < kDim; ++j) {
      const double x = uniform();
      C_[i * kDim + j] = j > i ? x - 0.5 : (gen() >> 63 ? 0.5 + x / 2 : -0.5 - x / 2);
    }
  std::vector<double> length(kDim);
  if (normalise_columns(C_, length.data()) >= 0)
    throw std::logic_error("the random start of the backward pass has a zero column");
}

BackwardPass::BackwardPass(const std::vector<double>& start) : C_(start) {
  std::vector<double> length(kDim);
  if (C_.size() != static_cast<size_t>(kDim * kDim) || normalise_columns(C_, length.data()) >= 0)
    throw std::invalid_argument("the start of the backward pass is not a 48 x 48 matrix with non-zero columns");
}

int BackwardPass::step_back(const double* R, double* log_growth) {
  std::vector<double> next(kDim * kDim, 0.0);
  for (int j = 0; j < kDim; ++j) {
    std::vector<double> x = column(C_.data(), j);
    solve_upper(R, x.data(), j);
    for (int i = 0; i <= j; ++i) next[i * kDim + j] = x[i];
  }
  std::vector<double> length(kDim);
  const int failed = normalise_columns(next, length.data());
  if (failed >= 0) return failed;
  for (int j = 0; j < kDim; ++j) log_growth[j] = -std::log(length[j]);
  C_.swap(next);
  return -1;
}

void covariant_vectors(const double* Q, const double* C, double* V) {
  for (int j = 0; j < kDim; ++j)
    for (int c = 0; c < kDim; ++c) {
      double s = 0.0;
      for (int i = 0; i <= j; ++i) s += C[i * kDim + j] * Q[i * kDim + c];
      V[j * kDim + c] = s;
    }
}

// From the sine and the cosine: an arc cosine alone resolves no angle
// below 1.5e-8.
double column_angle(const double* C, int a, int b) { return column_angle(C, a, C, b); }

double column_angle(const double* A, int a, const double* B, int b) {
  std::vector<double> x = column(A, a), y = column(B, b);
  const double nx = std::sqrt(dot(x.data(), x.data())), ny = std::sqrt(dot(y.data(), y.data()));
  for (int i = 0; i < kDim; ++i) {
    x[i] /= nx;
    y[i] /= ny;
  }
  const double cosine = dot(x.data(), y.data());
  for (int i = 0; i < kDim; ++i) y[i] -= cosine * x[i];
  return std::atan2(std::sqrt(dot(y.data(), y.data())), std::fabs(cosine));
}

double subspace_angle(const double* C, int u, int s) {
  if (u <= 0 || s <= 0 || u + s > kDim) throw std::invalid_argument("subspace_angle: need u, s > 0 and u + s <= 48");
  // An orthonormal basis of the stable span, by modified Gram-Schmidt.
  std::vector<std::vector<double>> basis;
  for (int j = kDim - s; j < kDim; ++j) {
    std::vector<double> x = column(C, j);
    for (const std::vector<double>& e : basis) {
      const double p = dot(e.data(), x.data());
      for (int i = 0; i < kDim; ++i) x[i] -= p * e[i];
    }
    const double n = std::sqrt(dot(x.data(), x.data()));
    for (double& v : x) v /= n;
    basis.push_back(std::move(x));
  }
  const int rows = kDim - u;
  std::vector<double> B(static_cast<size_t>(rows) * s);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < s; ++j) B[i * s + j] = basis[j][u + i];
  const std::vector<double> sigma = singular_values(std::move(B), rows, s);
  return std::asin(std::min(1.0, *std::min_element(sigma.begin(), sigma.end())));
}

void MemoryFactorStore::append_factor(const double* packed) { data_.insert(data_.end(), packed, packed + kPackedUpper); }

long long MemoryFactorStore::factors() const { return static_cast<long long>(data_.size() / kPackedUpper); }

void MemoryFactorStore::read_factor(long long k, double* packed) {
  std::copy_n(data_.begin() + k * kPackedUpper, kPackedUpper, packed);
}

int run_forward_pass(const std::function<void(double*)>& advance, double* W, long long points, int qrs_per_point,
                     FactorStore& store, const std::function<void(long long, const double*)>& on_point) {
  std::vector<double> R(kDim * kDim), packed(kPackedUpper);
  FactorProduct product;
  for (long long k = 0;; ++k) {
    on_point(k, W);
    if (k == points) return -1;
    product.reset();
    for (int q = 0; q < qrs_per_point; ++q) {
      advance(W);
      const int failed = qr_orthonormalise_factor(W, R.data());
      if (failed >= 0) return failed;
      product.multiply(R.data());
    }
    product.packed(packed.data());
    store.append_factor(packed.data());
  }
}

int run_backward_pass(FactorStore& store, long long window, std::span<BackwardPass> starts,
                      const std::function<bool(const CovariantPoint&)>& visit) {
  std::vector<double> packed(kPackedUpper), R(kDim * kDim), log_growth(kDim), other_growth(kDim);
  for (long long k = store.factors() - 1; k >= 0; --k) {
    store.read_factor(k, packed.data());
    unpack_upper(packed.data(), R.data());
    for (size_t i = 0; i < starts.size(); ++i) {
      const int failed = starts[i].step_back(R.data(), i == 0 ? log_growth.data() : other_growth.data());
      if (failed >= 0) return failed;
    }
    if (k < window && !visit({k, starts[0].coefficients().data(), log_growth.data(), starts})) return -1;
  }
  return -1;
}

}  // namespace ns48
