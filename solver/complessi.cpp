#include "solver/complessi.h"

#include <cstdlib>

#include "solver/fatal.h"

namespace ns48 {

complex CexpI(double _y) { return {std::cos(_y), std::sin(_y)}; }

complex Cexp(complex _z) {
  const double m = std::exp(_z.re);
  return {m * std::cos(_z.im), m * std::sin(_z.im)};
}

complex Csqrt(complex _z) {
  // The double nearest -pi/2, and the double cosine of the double nearest pi/2.
  constexpr double minus_half_pi = -1.5707963267948966;
  constexpr double cos_half_pi = 6.123233995736766e-17;
  const double r = std::sqrt(std::sqrt(_z.re * _z.re + _z.im * _z.im));
  const double half = std::atan2(_z.im, _z.re) * 0.5;
  // atan2 gives -pi on the negative real axis with a negative zero imaginary
  // part; take the root on the positive imaginary axis, as for +0.
  if (half == minus_half_pi) return {r * cos_half_pi, r};
  return {r * std::cos(half), r * std::sin(half)};
}

namespace {

// n successive products, not repeated squaring.
complex successive_power(complex _z, unsigned long n) {
  complex x{1.0, 0.0};
  for (unsigned long i = 0; i < n; ++i)
    x = {_z.re * x.re - _z.im * x.im, x.im * _z.re + x.re * _z.im};
  return x;
}

}  // namespace

complex Cpow(complex _z, int n) {
  if (_z.re == 0.0 && _z.im == 0.0 && n <= 0) fatal(ErrorKind::division_by_zero, "errore divisione per 0 in Cpow", 2);
  if (n == -1) return Cdiv(RaC(1.0), _z);
  if (n < -1) return Cdiv(RaC(1.0), successive_power(_z, -static_cast<long>(n)));
  return successive_power(_z, static_cast<unsigned long>(n));
}

void Cmatmul(complex** A, complex** C, const complex* const* B, int _s0) {
  if (_s0 <= 0) return;
  for (int i = 0; i < _s0; ++i)
    A[i] = static_cast<complex*>(std::calloc(static_cast<size_t>(_s0), sizeof(complex)));
  for (int s1 = 0; s1 < _s0; ++s1) {
    for (int s2 = 0; s2 < _s0; ++s2) {
      double re = 0.0;
      double im = 0.0;
      for (int s = 0; s < _s0; ++s) {
        const complex c = C[s1][s];
        const complex b = B[s][s2];
        re += c.re * b.re - c.im * b.im;
        im += c.re * b.im + c.im * b.re;
      }
      A[s1][s2] = {re, im};
    }
  }
  // The product is complete before C is written, so B may be C.
  for (int i = 0; i < _s0; ++i)
    for (int j = 0; j < _s0; ++j) C[i][j] = A[i][j];
}

double fatt(int _s) {
  double f = 1.0;
  for (int i = 1; i <= _s; ++i) f *= i;
  return f;
}

}  // namespace ns48
