// Propagation and re-orthonormalisation of 48 tangent vectors; the check
// `prova` of a vector set is in interface.h.
//
// A vector set is 48 vectors of 48 doubles, the rows of one row-major block
// of 2304 doubles. A tangent matrix M is 2304 doubles, entry (i, c) at
// i*48 + c, acting as (Mv)(i) = sum_c M(i, c) v(c).
#pragma once

namespace ns48 {

// w <- M applied to w (g != 0) or to a random orthonormal set from Ortobase
// (g == 0), then orthonormalised by mx; Ly <- the 48 growth factors.
// Returns the largest absolute entry of M.
double ogs(const double* M, double* Ly, double* w, int g);
// Modified Gram-Schmidt with pivoting on the largest remaining norm;
// L[j] <- the length of the j-th vector taken. A zero length is fatal
// (fatal.h: the process ends, or ns48::Error is thrown, x untouched) with
// " 0 !!" and status 1.
void mx(double* x, double* L);
// e <- d random orthonormal rows, drawing exactly d*d numbers from rand().
void Ortobase(double* e, int d);

}  // namespace ns48
