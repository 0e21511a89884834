#include "solver/OGS.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "solver/constants.h"
#include "solver/fatal.h"

namespace ns48 {

namespace {

// A vector set in working form is component-major: entry c * kStride + r is
// component c of vector r. The kernels below treat eight consecutive vectors
// at once, eight sums side by side, each summed in order of c exactly as the
// row-by-row formulas sum it, so the results are the same bit for bit. The
// lanes 48 ... 55 of each component are padding that a block starting past
// vector 40 runs into; they start at zero and no result reads them.
constexpr int kBlock = 8;
constexpr int kStride = kDim + kBlock;
using Working = std::array<double, kDim * kStride>;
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

Working to_working(const double* x) {
  Working t{};
  for (int r = 0; r < kDim; ++r)
    for (int c = 0; c < kDim; ++c) t[c * kStride + r] = x[r * kDim + c];
  return t;
}

void from_working(const Working& t, double* x) {
  for (int r = 0; r < kDim; ++r)
    for (int c = 0; c < kDim; ++c) x[r * kDim + c] = t[c * kStride + r];
}

// s[r] <- squared length of vector r, for every vector.
void squared_lengths(const Working& xt, Lengths& s) {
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

void swap_vectors(Working& xt, int a, int b) {
  for (int c = 0; c < kDim; ++c) std::swap(xt[c * kStride + a], xt[c * kStride + b]);
}

// Removes from the vectors j + 1 ... 47 their projections on the unit vector
// j, all coefficients formed first, and leaves their new squared lengths in s.
void project_out(Working& xt, int j, Lengths& s) {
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

// The pivoted modified Gram-Schmidt of mx on a vector set in working form.
void orthonormalise(Working& xt, double* L) {
  Lengths s{};
  squared_lengths(xt, s);
  for (int j = 0; j < kDim; ++j) {
    const int h = pivot(s, j);
    if (h > j) swap_vectors(xt, j, h);
    L[j] = std::sqrt(s[h]);
    if (L[j] == 0) fatal(" 0 !!", 1);
    for (int c = 0; c < kDim; ++c) xt[c * kStride + j] /= L[j];
    if (j == kDim - 1) break;
    project_out(xt, j, s);
  }
}

// The largest |M(i, c)|, NaN entries never counting. Running maxima of the
// even and the odd entries side by side give the same value as one, since a
// maximum is exact.
double largest_magnitude(const double* M) {
  double z_even = 0, z_odd = 0;
  for (int i = 0; i < kDim * kDim; i += 2) {
    const double a = std::fabs(M[i]), b = std::fabs(M[i + 1]);
    z_even = a > z_even ? a : z_even;
    z_odd = b > z_odd ? b : z_odd;
  }
  return z_odd > z_even ? z_odd : z_even;
}

// The images M v_r of the vectors v_r, both sets in working form, each
// component summed in order of c. Two components are formed at once, so that
// every load of v serves eight sums.
Working apply(const double* M, const Working& vt) {
  Working wt{};
  for (int i = 0; i < kDim; i += 2) {
    const double* m0 = &M[i * kDim];
    const double* m1 = &M[(i + 1) * kDim];
    for (int r0 = 0; r0 < kDim; r0 += kBlock) {
      Pair acc0[kPairs] = {}, acc1[kPairs] = {};
      for (int c = 0; c < kDim; ++c) {
        for (int l = 0; l < kPairs; ++l) {
          const Pair v = load(&vt[c * kStride + r0 + 2 * l]);
          acc0[l] += m0[c] * v;
          acc1[l] += m1[c] * v;
        }
      }
      for (int l = 0; l < kPairs; ++l) {
        store(&wt[i * kStride + r0 + 2 * l], acc0[l]);
        store(&wt[(i + 1) * kStride + r0 + 2 * l], acc1[l]);
      }
    }
  }
  return wt;
}

double dot(const double* a, const double* b, int n) {
  double sum = 0;
  for (int c = 0; c < n; ++c) sum += a[c] * b[c];
  return sum;
}

void normalise(double* v, int n) {
  const double length = std::sqrt(dot(v, v, n));
  for (int c = 0; c < n; ++c) v[c] /= length;
}

}  // namespace

// The scratch sets live in automatic storage, so that the exit of mx on a
// zero length leaves nothing allocated behind.
double ogs(const double* M, double* Ly, double* w, int g) {
  const double z = largest_magnitude(M);
  std::array<double, kDim * kDim> e{};
  if (g != 0)
    std::copy(w, w + kDim * kDim, e.begin());
  else
    Ortobase(e.data(), kDim);
  Working wt = apply(M, to_working(e.data()));
  orthonormalise(wt, Ly);
  from_working(wt, w);
  return z;
}

void mx(double* x, double* L) {
  Working xt = to_working(x);
  orthonormalise(xt, L);
  from_working(xt, x);
}

void Ortobase(double* e, int d) {
  if (d <= 0) return;
  const std::size_t n = d;
  std::vector<double> v(n * n), p(n);
  for (std::size_t i = 0; i < n * n; ++i) v[i] = (std::rand() - 1073741823) / 2147483647.0;

  normalise(&v[0], d);
  for (std::size_t i = 1; i < n; ++i) {
    double* vi = &v[i * n];
    for (std::size_t l = 0; l < i; ++l) p[l] = dot(&v[l * n], vi, d);
    for (std::size_t c = 0; c < n; ++c) {
      double projection = 0;
      for (std::size_t l = 0; l < i; ++l) projection += p[l] * v[l * n + c];
      vi[c] -= projection;
    }
    normalise(vi, d);
  }
  std::copy(v.begin(), v.end(), e);
}

double prova(const double* x, int d) {
  if (d <= 0) return 0;
  const std::size_t n = d;
  std::vector<double> r(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) r[i * n + j] = dot(&x[i * n], &x[j * n], d);
  double sum = 0;
  for (double rij : r) sum += rij;
  return sum;
}

}  // namespace ns48
