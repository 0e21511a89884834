#include "solver/J3.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "solver/aux.h"
#include "solver/constants.h"
#include "solver/fatal.h"
#include "solver/friction.h"
#include "solver/friction_gradient.h"
#include "solver/jacobian.h"
#include "solver/simd.h"
#include "solver/window.h"

namespace ns48 {

namespace {

// One (t1, t2) step of the quadratic-term derivative for the row mode s and
// the column mode t: the two triad coefficients and the field entries of the
// partners they weight. Steps whose coefficients are both zero add only
// zeros and are left out of the table.
struct TriadTerm {
  int s, t;
  double t1, t2;
  double eu1, eu2;
  int row1, col1;  // partner t2 * p of the first factor
  int row2, col2;  // partner t1 * q of the second factor
};

// A partner p of the column mode is read from its representative sign * p,
// and counts only when that lies in the upper half plane.
bool partner_counts(int p1, int p2, int sign) {
  return in_window(p1, p2) && in_upper_half(sign * p1, sign * p2);
}

// The terms of one (s, t) feed the same four entries of JN. They are kept
// together, in the order of the (t1, t2) loops, in the list of the groups of
// their size: groups[n - 1] holds the groups of n terms, one after another.
using TriadGroups = std::array<std::vector<TriadTerm>, 4>;

TriadGroups build_triad_groups() {
  TriadGroups groups;
  for (int s = 0; s < kModes; ++s) {
    int kk1, kk2;
    NUMS(&kk1, &kk2, s);
    for (int t = 0; t < kModes; ++t) {
      int hh1, hh2;
      NUMS(&hh1, &hh2, t);
      std::vector<TriadTerm> group;
      for (int t1 = -1; t1 <= 1; t1 += 2) {
        for (int t2 = -1; t2 <= 1; t2 += 2) {
          const int pp1 = kk1 - t1 * hh1, pp2 = kk2 - t1 * hh2;
          const int pq1 = kk1 - t2 * hh1, pq2 = kk2 - t2 * hh2;
          const double eu1 =
              partner_counts(pp1, pp2, t2) ? EU(t1 * hh1, t1 * hh2, pp1, pp2) : 0.0;
          const double eu2 =
              partner_counts(pq1, pq2, t1) ? EU(pq1, pq2, t2 * hh1, t2 * hh2) : 0.0;
          if (eu1 == 0.0 && eu2 == 0.0) continue;
          group.push_back({s, t, double(t1), double(t2), eu1, eu2, t2 * pp1 + kCentre,
                           t2 * pp2 + kCentre, t1 * pq1 + kCentre, t1 * pq2 + kCentre});
        }
      }
      if (!group.empty()) {
        std::vector<TriadTerm>& list = groups[group.size() - 1];
        list.insert(list.end(), group.begin(), group.end());
      }
    }
  }
  return groups;
}

// The coefficients depend on the mode numbering alone: built once, on first use.
const TriadGroups& triad_groups() {
  static const TriadGroups groups = build_triad_groups();
  return groups;
}

// JN += the groups of n terms: each entry is read once, takes its terms in
// group order and is written once, the additions of an entry-by-entry sum in
// memory. A fixed n leaves no branch on the size of a group to mispredict.
template <int n>
void add_triad_groups(const std::vector<TriadTerm>& terms, const complex* const* u, double** JN) {
  for (std::size_t k = 0; k < terms.size(); k += n) {
    const int s = terms[k].s, t = terms[k].t;
    double* re_row = JN[2 * s];
    double* im_row = JN[2 * s + 1];
    double rr = re_row[2 * t], ri = re_row[2 * t + 1], ir = im_row[2 * t], ii = im_row[2 * t + 1];
    for (int m = 0; m < n; ++m) {
      const TriadTerm& e = terms[k + m];
      const complex p = u[e.row1][e.col1], q = u[e.row2][e.col2];
      const double xr1 = e.eu1 * p.re, xi1 = e.eu1 * p.im;
      const double xr2 = e.eu2 * q.re, xi2 = e.eu2 * q.im;
      rr += xr1 + xr2;
      ri -= e.t1 * e.t2 * (xi1 + xi2);
      ir += e.t2 * xi1 + e.t1 * xi2;
      ii += e.t1 * xr1 + e.t2 * xr2;
    }
    re_row[2 * t] = rr;
    re_row[2 * t + 1] = ri;
    im_row[2 * t] = ir;
    im_row[2 * t + 1] = ii;
  }
}

void clear_outside_window(complex** u) {
  for (int row = 0; row < N0; ++row)
    for (int col = 0; col < N0; ++col)
      if (!in_window(row - kCentre, col - kCentre)) u[row][col] = RaC(0);
}

// J1(i, t) <- delta(i, t) + ((J(t, i) + J(i, t)) h) / 2 with h = 2^-13, W x W
// tiles at a time: tile (i0, t0) of J and tile (t0, i0) transposed.
struct OneStepMatrix {
  template <int W>
  NS48_KERNEL static void run(const double* J, double* J1) {
    for (int i0 = 0; i0 < kDim; i0 += W) {
      for (int t0 = 0; t0 < kDim; t0 += W) {
        detail::Vec<W> mirror[W], mirrored[W];
#pragma GCC unroll 8
        for (int l = 0; l < W; ++l) detail::load(mirror[l], &J[(t0 + l) * kDim + i0]);
        detail::transpose<W>(mirrored, mirror);
#pragma GCC unroll 8
        for (int l = 0; l < W; ++l) {
          detail::Vec<W> direct, delta;
          detail::load(direct, &J[(i0 + l) * kDim + t0]);
          detail::deltas<W>(delta, i0 + l, t0);
          const detail::Vec<W> entry = delta + ((mirrored[l] + direct) * kTimeStep) * 0.5;
          detail::store(&J1[(i0 + l) * kDim + t0], entry);
        }
      }
    }
  }
};

}  // namespace

void SNUM(int a, int b, int* s) {
  const int nn = N;
  if (std::abs(a) > nn || std::abs(b) > nn) fatal("Errore SNUM", 1);
  if (a == 0 && b > 0)
    *s = b - 1;
  else if (a > 0)
    *s = (2 * nn + 1) * a + b - 1;
  else
    *s = 0;
}

void NUMS(int* a, int* b, int s) {
  const int nn = N;
  if (s >= kModes) fatal("errore: s>=" + std::to_string(kModes), 1);
  if (s < nn) {
    *a = 0;
    *b = s + 1;
  } else {
    *a = (s - nn) / (2 * nn + 1) + 1;
    *b = (s - nn) % (2 * nn + 1) - nn;
  }
}

double EU(int h1, int h2, int p1, int p2) {
  if (!in_window(h1, h2) || !in_window(p1, p2)) return 0.0;
  if (!in_window(h1 + p1, h2 + p2)) return 0.0;
  const int hp2 = norm2(h1, h2), pp2 = norm2(p1, p2);
  const int D = norm2(h1 + p1, h2 + p2) * hp2 * pp2;
  if (D == 0) return 0.0;
  const int numerator = (pp2 - hp2) * (h2 * p1 - h1 * p2);
  return double(numerator) / (2.0 * std::sqrt(double(D)));
}

// The sums run over the mode window in the order in which ATR once summed
// the whole field after clearing it: the entries outside added only exact
// zeros, so the bits are the same.
detail::FrictionGradient detail::friction_gradient(const complex* const* u,
                                                   const complex* const* F, int ly, double al) {
  FrictionGradient g{};
  std::array<double, kDim> fr{};
  for_each_upper_half_mode([&](int k1, int k2) {
    int s;
    SNUM(k1, k2, &s);
    const complex z = at(u, k1, k2), f = at(F, k1, k2);
    g.x[2 * s] = z.re;
    g.x[2 * s + 1] = z.im;
    fr[2 * s] = f.re;
    fr[2 * s + 1] = f.im;
    g.w[2 * s] = g.w[2 * s + 1] = norm2(k1, k2);
  });
  g.al = al;
  if (ly != kConstantEnstrophy && ly != kConstantEnergy) return g;

  double E4 = 0, E2 = 0;
  for_each_window_entry([&](int k1, int k2) {
    const double wk = norm2(k1, k2);
    const double m = Cmod(at(u, k1, k2));
    E4 += 0.5 * ((m * wk) * (m * wk));
    E2 += 0.5 * (m * m) * wk;
  });
  // With the reality condition al = sum over the upper half plane of
  // w^n (fr x) / E, n = 1 and E = E4 for alfa, n = 0 and E = E2 for alfak;
  // A is its gradient. Both parts of the forcing enter with sign +1.
  for (int c = 0; c < kDim; ++c) {
    const double wk = g.w[c];
    g.A[c] = ly == kConstantEnstrophy ? (wk * fr[c] - 2 * g.al * (wk * wk) * g.x[c]) / E4
                                      : (fr[c] - 2 * g.al * wk * g.x[c]) / E2;
  }
  return g;
}

void ATR(complex** u, const complex* const* F, double** JA, int ly) {
  clear_outside_window(u);
  const detail::FrictionGradient g = detail::friction_gradient(u, F, ly, friction_coefficient(u, F, ly));
  for (int i = 0; i < kDim; ++i)
    for (int j = 0; j < kDim; ++j) JA[i][j] = detail::friction_derivative(g, i, j);
}

void NTR(const complex* const* u, double** JN) {
  const TriadGroups& groups = triad_groups();
  add_triad_groups<1>(groups[0], u, JN);
  add_triad_groups<2>(groups[1], u, JN);
  add_triad_groups<3>(groups[2], u, JN);
  add_triad_groups<4>(groups[3], u, JN);
}

void jacob(complex** u, const complex* const* F, double* J1, int ly) {
  clear_outside_window(u);
  std::array<double, kDim * kDim> J;
  jacobian(u, F, J.data(), ly);
  detail::dispatch<OneStepMatrix>(static_cast<const double*>(J.data()), J1);
}

}  // namespace ns48
