#include "solver/tangent_kernels.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace ns48::detail {
namespace {

using Lengths = std::array<double, kStride>;

// Two doubles side by side (SSE2 on x86-64, NEON on AArch64); each lane is
// rounded exactly as a scalar double.
typedef double Pair __attribute__((vector_size(16)));
constexpr int kPairs = kBlock / 2;

Pair load(const double* x) {
  Pair v;
  std::memcpy(&v, x, sizeof v);
  return v;
}

void store(double* x, Pair v) { std::memcpy(x, &v, sizeof v); }

// s[r] <- squared length of vector r, for every vector.
void squared_lengths(const TangentSet& xt, Lengths& s) {
  for (int r0 = 0; r0 < kDim; r0 += kBlock) {
    Pair acc[kPairs] = {};
    for (int c = 0; c < kDim; ++c) {
      for (int l = 0; l < kPairs; ++l) {
        const Pair x = load(&xt[c * kStride + r0 + 2 * l]);
        acc[l] += x * x;
      }
    }
    for (int l = 0; l < kPairs; ++l) store(&s[r0 + 2 * l], acc[l]);
  }
}

// The first vector with the largest squared length among j ... 47; a NaN never wins.
int pivot(const Lengths& s, int j) {
  int h = j;
  double z = s[j];
  for (int m = j + 1; m < kDim; ++m) {
    if (s[m] > z) {
      z = s[m];
      h = m;
    }
  }
  return h;
}

void swap_vectors(TangentSet& xt, int a, int b) {
  for (int c = 0; c < kDim; ++c) std::swap(xt[c * kStride + a], xt[c * kStride + b]);
}

void divide(TangentSet& xt, int j, double length) {
  for (int c = 0; c < kDim; ++c) xt[c * kStride + j] /= length;
}

// Removes from the vectors j + 1 ... 47 their projections on the unit vector
// j, all coefficients formed first, and leaves their new squared lengths in s.
void project_out(TangentSet& xt, int j, Lengths& s) {
  double xj[kDim];
  for (int c = 0; c < kDim; ++c) xj[c] = xt[c * kStride + j];
  for (int r0 = j + 1; r0 < kDim; r0 += kBlock) {
    Pair t[kPairs] = {};
    for (int c = 0; c < kDim; ++c)
      for (int l = 0; l < kPairs; ++l) t[l] += xj[c] * load(&xt[c * kStride + r0 + 2 * l]);
    Pair acc[kPairs] = {};
    for (int c = 0; c < kDim; ++c) {
      for (int l = 0; l < kPairs; ++l) {
        double* p = &xt[c * kStride + r0 + 2 * l];
        const Pair x = load(p) - t[l] * xj[c];
        store(p, x);
        acc[l] += x * x;
      }
    }
    for (int l = 0; l < kPairs; ++l) store(&s[r0 + 2 * l], acc[l]);
  }
}

}  // namespace

void to_working(const double* x, TangentSet& t) {
  t.fill(0.0);
  for (int r = 0; r < kDim; ++r)
    for (int c = 0; c < kDim; ++c) t[c * kStride + r] = x[r * kDim + c];
}

void from_working(const TangentSet& t, double* x) {
  for (int r = 0; r < kDim; ++r)
    for (int c = 0; c < kDim; ++c) x[r * kDim + c] = t[c * kStride + r];
}

// One block of vectors at a time, so that it stays in the first-level cache
// while every row of M passes over it; two rows at once, so that every load
// of the block serves two sums.
void apply_matrix(const double* M, const TangentSet& v, TangentSet& out) {
  for (int r0 = 0; r0 < kDim; r0 += kBlock) {
    for (int i = 0; i < kDim; i += 2) {
      const double* m0 = &M[i * kDim];
      const double* m1 = &M[(i + 1) * kDim];
      Pair acc0[kPairs] = {}, acc1[kPairs] = {};
      for (int c = 0; c < kDim; ++c) {
        for (int l = 0; l < kPairs; ++l) {
          const Pair x = load(&v[c * kStride + r0 + 2 * l]);
          acc0[l] += m0[c] * x;
          acc1[l] += m1[c] * x;
        }
      }
      for (int l = 0; l < kPairs; ++l) {
        store(&out[i * kStride + r0 + 2 * l], acc0[l]);
        store(&out[(i + 1) * kStride + r0 + 2 * l], acc1[l]);
      }
    }
  }
}

int gram_schmidt_pivoted(TangentSet& t, double* length) {
  Lengths s{};
  squared_lengths(t, s);
  for (int j = 0; j < kDim; ++j) {
    const int h = pivot(s, j);
    if (h > j) swap_vectors(t, j, h);
    length[j] = std::sqrt(s[h]);
    if (length[j] == 0) return j;
    divide(t, j, length[j]);
    project_out(t, j, s);
  }
  return -1;
}

int gram_schmidt_in_order(TangentSet& t, double* length) {
  Lengths s{};
  squared_lengths(t, s);
  for (int j = 0; j < kDim; ++j) {
    length[j] = std::sqrt(s[j]);
    if (!(length[j] > 0 && std::isfinite(length[j]))) return j;
    divide(t, j, length[j]);
    project_out(t, j, s);
  }
  return -1;
}

}  // namespace ns48::detail
