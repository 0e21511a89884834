#include "solver/OGS.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "solver/constants.h"
#include "solver/fatal.h"
#include "solver/interface.h"
#include "solver/detail/tangent_kernels.h"

namespace ns48 {

namespace {

// Q <- the pivoted modified Gram-Schmidt of mx of a vector set in working
// form; a zero length is fatal (fatal.h): " 0 !!".
void orthonormalise(detail::TangentSet& xt, double* L, double* Q) {
  if (detail::gram_schmidt_pivoted(xt, L, Q) >= 0) fatal(ErrorKind::zero_length_vector, " 0 !!", 1);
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

// The scratch sets live in automatic storage, so that a fatal zero length
// in mx (an exit or a throw) leaves nothing allocated behind, and the vectors come out into
// scratch too: w and x stay as they were until the orthonormal set is whole.
double ogs(const double* M, double* Ly, double* w, int g) {
  const double z = detail::largest_magnitude(M);
  detail::TangentSet et, wt;
  if (g != 0) {
    detail::to_working(w, et);
  } else {
    std::array<double, kDim * kDim> e;
    Ortobase(e.data(), kDim);
    detail::to_working(e.data(), et);
  }
  detail::apply_matrix(M, et, wt);
  orthonormalise(wt, Ly, et.data());  // et is used up by the product
  std::copy(et.begin(), et.begin() + kDim * kDim, w);
  return z;
}

void mx(double* x, double* L) {
  detail::TangentSet xt;
  std::array<double, kDim * kDim> q;
  detail::to_working(x, xt);
  orthonormalise(xt, L, q.data());
  std::copy(q.begin(), q.end(), x);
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
