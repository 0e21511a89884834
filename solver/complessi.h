// Complex numbers as plain value records, and the free functions that do all
// arithmetic on spectral coefficients. Every function takes and returns
// `complex` by value and keeps no state; none checks its arguments, so zero
// divisors and overflow give the IEEE results. The further complex functions
// (exponentials, roots, powers, the matrix product) are in interface.h.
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

}  // namespace ns48
