// Complex numbers as plain value records, and the free functions that do all
// arithmetic on spectral coefficients. Every function takes and returns
// `complex` by value and keeps no state; none checks its arguments except
// Cpow, so zero divisors and overflow give the IEEE results.
#pragma once

#include <cmath>

namespace ns48 {

struct complex {
  double re;
  double im;
};

// The small operations are inline: the vector field and the Runge-Kutta
// step call them for every mode of every stage.
inline complex RaC(double x) { return {x, 0.0}; }
inline complex RaI(double x) { return {0.0, x}; }
inline complex RIaC(double x, double y) { return {x, y}; }
inline complex Ceq(complex _b) { return _b; }
inline complex Cneg(complex _b) { return {-_b.re, -_b.im}; }
inline complex CoCo(complex _b) { return {_b.re, -_b.im}; }
inline complex Ccj(complex _z) { return {_z.re, -_z.im}; }
inline complex Cadd(complex _z, complex _v) { return {_z.re + _v.re, _z.im + _v.im}; }
inline complex Csub(complex _z, complex _v) { return {_z.re - _v.re, _z.im - _v.im}; }
inline complex Cmul(complex _z, complex _a) {
  return {_z.re * _a.re - _z.im * _a.im, _z.re * _a.im + _z.im * _a.re};
}
// No guard: a zero divisor gives infinities or NaN.
inline complex Cdiv(complex _z, complex _a) {
  const double d = _a.re * _a.re + _a.im * _a.im;
  return {(_z.re * _a.re + _z.im * _a.im) / d, (_z.im * _a.re - _z.re * _a.im) / d};
}
// Sum of squares formed directly, with no scaling against overflow.
inline double Cmod(complex _z) { return std::sqrt(_z.re * _z.re + _z.im * _z.im); }
inline complex Cfabs(complex _z) { return {Cmod(_z), 0.0}; }

complex CexpI(double _y);   // (cos y, sin y)
complex Cexp(complex _z);   // (e^re cos im, e^re sin im)

// Principal square root; a negative real number -x gives
// (sqrt(x) * cos(pi/2), sqrt(x)) whichever the sign of its zero imaginary part.
complex Csqrt(complex _z);

// Integer power by n successive products; n = -1 gives the reciprocal.
// A zero base with n <= 0 is fatal (fatal.h: the process ends, or
// ns48::Error is thrown) with
// "errore divisione per 0 in Cpow" and status 2. Exponents below -1 give the
// reciprocal of the power -n.
complex Cpow(complex _z, int n);

// C <- C * B for square matrices of order _s0 in row-pointer form.
// A receives _s0 newly allocated rows holding a second copy of the product;
// they belong to the caller, who releases each with free(). B may be C;
// A must be distinct from both. Nothing happens for _s0 <= 0.
void Cmatmul(complex** A, complex** C, const complex* const* B, int _s0);

// 1 * 2 * ... * _s in double precision; 1 for _s <= 0.
double fatt(int _s);

}  // namespace ns48
