// The tangent dynamics of the integrator, for the Lyapunov spectrum of the
// integrated flow by Benettin's method: propagate 48 tangent vectors with
// rk_tangent, re-orthonormalise them with qr_orthonormalise every few steps,
// and accumulate log r[j]; exponent j is that sum over the elapsed time.
//
// A tangent set is 48 vectors in the 48 real coordinates of J3.h (2s is
// Re u(k_s), 2s + 1 is Im u(k_s)), the rows of a row-major block of 2304
// doubles: component c of vector r at r*48 + c.
#pragma once

#include "solver/complessi.h"

namespace ns48 {

// The default number of steps between re-orthonormalisations: the QR then
// costs a few per cent of a step, and in between the lengths of the vectors
// drift apart by less than 1 % (max r / min r about 1.009 on the attractor),
// far from any loss of accuracy. The exponents do not depend on the choice
// beyond rounding: the logarithms of r telescope.
inline constexpr int QR_INTERVAL = 8;

// Advances u by one step exactly as rk(u, F, lyap, target) does, to the bit,
// and every row w of W by the exact linearisation of the Runge-Kutta step at u:
//   K1 = J(u) w, K2 = J(y2)(w + h/2 K1), K3 = J(y3)(w + h/2 K2),
//   K4 = J(y4)(w + h K3), w <- w + h/6 K1 + h/6 (2 (K2 + K3)) + h/6 K4,
// J being the Jacobian of jacobian at the stage states u, y2, y3, y4 of the
// step itself (formed once, shared with the state's stages).
// The rescaling that ends the step in modes 1 and 3 is not linearised. It
// only corrects the integrator's drift off the surface of constant enstrophy
// (energy), which the vector field of the mode conserves exactly; its
// derivative projects every vector onto that surface along u and would send
// the direction of u to zero, replacing the conserved quantity's zero
// exponent by minus infinity. The tangent map is the derivative of the
// unrescaled step, whose exponents are the flow's.
// F is never written; the entries of u outside the mode window are left as
// they are. About 160 KB of automatic storage.
void rk_tangent(complex** u, const complex* const* F, int lyap, double target, double* W);

// As rk_tangent(u, F, lyap, target, W), bit for bit, for a caller that holds
// the friction coefficient a = friction_coefficient(u, F, lyap) of u: the
// first stage applies a instead of forming it again.
void rk_tangent(complex** u, const complex* const* F, int lyap, double target, double* W, double a);

// Orthonormalises the 48 rows of W by modified Gram-Schmidt without pivoting,
// in row order 0 ... 47 (the QR factorisation W^T = Q R, the columns of Q
// replacing the rows of W), each sum in a fixed order, and writes
// r[j] = R(j, j) = the length of row j once its components along the new rows
// 0 ... j-1 are removed. Returns -1. If a length comes out zero or not
// finite, returns that row's index j instead and leaves W unchanged, r[0 ... j]
// holding the lengths up to the failing one. A row of finite entries too
// large or too small for its squared length (the largest beyond 2^500 or
// below 2^-500) is taken scaled by a power of two and its length scaled
// back: Q has the bits of the set's with that row scaled, r[j] is scaled
// exactly; a set of rows in that range is untouched. Never prints and never ends the
// process: the caller decides how to stop. Between re-orthonormalisations a
// few steps apart the rows stay close to orthogonal, where modified
// Gram-Schmidt is as accurate as Householder and cheaper.
int qr_orthonormalise(double* W, double* r);

}  // namespace ns48
