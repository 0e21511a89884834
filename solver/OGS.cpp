#include "solver/OGS.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "solver/constants.h"
#include "solver/fatal.h"
#include "solver/tangent_kernels.h"

namespace ns48 {

namespace {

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

// The pivoted modified Gram-Schmidt of mx on a vector set in working form;
// a zero length ends the process through fatal() with " 0 !!".
void orthonormalise(detail::TangentSet& xt, double* L) {
  if (detail::gram_schmidt_pivoted(xt, L) >= 0) fatal(" 0 !!", 1);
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
  detail::TangentSet et, wt{};
  detail::to_working(e.data(), et);
  detail::apply_matrix(M, et, wt);
  orthonormalise(wt, Ly);
  detail::from_working(wt, w);
  return z;
}

void mx(double* x, double* L) {
  detail::TangentSet xt;
  detail::to_working(x, xt);
  orthonormalise(xt, L);
  detail::from_working(xt, x);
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
