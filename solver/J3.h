// Real-mode numbering, triad coefficients and the two parts of the vector
// field's Jacobian; the one-step tangent matrix jacob is in jacobian.h.
//
// Mode number s = 0 ... 23 numbers the upper half plane (k1 = 0, k2 = 1..3,
// or k1 = 1..3, k2 = -3..3), k1 ascending then k2 ascending. Real coordinate
// 2s is Re u(k_s), 2s + 1 is Im u(k_s). Matrix entry (i, j) = dx'(i)/dx(j).
#pragma once

#include "solver/complessi.h"

namespace ns48 {

// *s <- the mode number of (a, b); 0 for (0, 0) and the lower half plane.
// |a| > 3 or |b| > 3 is fatal (fatal.h: the process ends, or ns48::Error
// is thrown) with "Errore SNUM" and status 1.
void SNUM(int a, int b, int* s);
// (*a, *b) <- the mode of number s; s > 23 is fatal (fatal.h) with
// "errore: s>=24" and status 1.
void NUMS(int* a, int* b, int s);
// Triad coefficient (h_perp . p)(|p|^2 - |h|^2) / (2 |h| |p| |h + p|), 0 when
// h, p or h + p is zero or lies outside the window.
double EU(int h1, int h2, int p1, int p2);

// JA <- derivative of the friction term -al(x) |k|^2 x (48 x 48, row pointers),
// al being alfa (ly 1), alfak (ly 3), 2^-11 (ly 0, 2) or 0; for a forcing
// with the reality condition the gradient of al is exact. Sets the entries of u
// outside the mode window to 0.
void ATR(complex** u, const complex* const* F, double** JA, int ly);
// JN += derivative of the quadratic term Q(k) = sum EU(h, p) u(h) u(p), whose
// value depends on the upper half plane of u only (the rest taken as its mirror).
void NTR(const complex* const* u, double** JN);

}  // namespace ns48
