#include "solver/J3.h"

#include <algorithm>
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
#include "solver/detail/friction_gradient.h"
#include "solver/detail/quadratic_part.h"
#include "solver/detail/simd.h"
#include "solver/detail/window.h"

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

// The four entries of JN that the terms of one (s, t) feed, and the term
// added to them: xr1 = eu1 Re p, ..., each as the entry-by-entry sum adds it.
// T is a double or a vector of the groups side by side.
template <class T>
[[gnu::always_inline]] inline void add_term(T& rr, T& ri, T& ir, T& ii, const T& eu1, const T& eu2,
                                            const T& t1, const T& t2, const T& pre, const T& pim,
                                            const T& qre, const T& qim) {
  const T xr1 = eu1 * pre, xi1 = eu1 * pim;
  const T xr2 = eu2 * qre, xi2 = eu2 * qim;
  rr += xr1 + xr2;
  ri -= t1 * t2 * (xi1 + xi2);
  ir += t2 * xi1 + t1 * xi2;
  ii += t1 * xr1 + t2 * xr2;
}

// The groups of n terms, kLanes groups side by side in blocks: lane l of
// block k is one (s, t), at [k kLanes + l] of s and t; its term m is at
// [(k n + m) kLanes + l] of the other arrays, p and q being the partners'
// entries 16 row + col of the grid. Groups that fill no whole block are
// left in `rest`.
constexpr int kLanes = 8;
struct TriadLanes {
  std::vector<int> s, t;
  std::vector<double> eu1, eu2, t1, t2;
  std::vector<int> p, q;
  int blocks() const { return static_cast<int>(s.size()) / kLanes; }
};
struct TriadTable {
  std::array<TriadLanes, 4> lanes;  // lanes[n - 1]: groups of n terms
  TriadGroups rest;
};

TriadTable build_triad_table() {
  const TriadGroups groups = build_triad_groups();
  TriadTable table;
  for (int n = 1; n <= 4; ++n) {
    const std::vector<TriadTerm>& terms = groups[n - 1];
    TriadLanes& g = table.lanes[n - 1];
    const std::size_t whole = terms.size() / (n * kLanes) * (n * kLanes);
    for (std::size_t k = 0; k < whole; k += n * kLanes) {
      for (int l = 0; l < kLanes; ++l) {
        g.s.push_back(terms[k + n * l].s);
        g.t.push_back(terms[k + n * l].t);
      }
      for (int m = 0; m < n; ++m) {
        for (int l = 0; l < kLanes; ++l) {
          const TriadTerm& e = terms[k + n * l + m];
          g.eu1.push_back(e.eu1);
          g.eu2.push_back(e.eu2);
          g.t1.push_back(e.t1);
          g.t2.push_back(e.t2);
          g.p.push_back(N0 * e.row1 + e.col1);
          g.q.push_back(N0 * e.row2 + e.col2);
        }
      }
    }
    table.rest[n - 1].assign(terms.begin() + static_cast<std::ptrdiff_t>(whole), terms.end());
  }
  return table;
}

// The coefficients depend on the mode numbering alone: built once, on first use.
const TriadTable& triad_table() {
  static const TriadTable table = build_triad_table();
  return table;
}

// Where the sums of a group go. Adding (NTR): they start from the entries
// of JN and replace them. Subtracting (jacobian): they start from +0, as on
// a cleared block, and are subtracted from the entries.
enum class Sums { add, subtract };

template <Sums kind>
[[gnu::always_inline]] inline double sum_start(double entry) {
  return kind == Sums::add ? entry : 0.0;
}

template <Sums kind>
[[gnu::always_inline]] inline double sum_end(double entry, double sum) {
  return kind == Sums::add ? sum : entry - sum;
}

// The groups of n terms: each entry is read once, takes its terms in group
// order and is written once, the additions of an entry-by-entry sum in
// memory. A fixed n leaves no branch on the size of a group to mispredict.
template <int n, Sums kind>
void add_triad_groups(const std::vector<TriadTerm>& terms, const complex* u, double** JN) {
  for (std::size_t k = 0; k < terms.size(); k += n) {
    const int s = terms[k].s, t = terms[k].t;
    double* re_row = JN[2 * s];
    double* im_row = JN[2 * s + 1];
    double rr = sum_start<kind>(re_row[2 * t]), ri = sum_start<kind>(re_row[2 * t + 1]),
           ir = sum_start<kind>(im_row[2 * t]), ii = sum_start<kind>(im_row[2 * t + 1]);
    for (int m = 0; m < n; ++m) {
      const TriadTerm& e = terms[k + m];
      const complex p = u[N0 * e.row1 + e.col1], q = u[N0 * e.row2 + e.col2];
      add_term(rr, ri, ir, ii, e.eu1, e.eu2, e.t1, e.t2, p.re, p.im, q.re, q.im);
    }
    re_row[2 * t] = sum_end<kind>(re_row[2 * t], rr);
    re_row[2 * t + 1] = sum_end<kind>(re_row[2 * t + 1], ri);
    im_row[2 * t] = sum_end<kind>(im_row[2 * t], ir);
    im_row[2 * t + 1] = sum_end<kind>(im_row[2 * t + 1], ii);
  }
}

// The same sums for the blocks of groups of n terms, W groups at a time, a
// group to a lane: each lane adds the terms of its group in their order. The
// entries and the partners go straight into the lanes of a vector, not
// through memory, whose narrow stores a wide load could not take up at once.
template <int n, Sums kind>
struct TriadBlocks {
  template <int W>
  NS48_KERNEL static void run(const TriadLanes* g, const complex* u, double** JN) {
    for (int k = 0; k < g->blocks(); ++k) {
      for (int l0 = 0; l0 < kLanes; l0 += W) {
        const int* s = &g->s[k * kLanes + l0];
        const int* t = &g->t[k * kLanes + l0];
        detail::Vec<W> rr = {}, ri = {}, ir = {}, ii = {};
        for (int l = 0; l < W && kind == Sums::add; ++l) {
          const double* re_row = JN[2 * s[l]] + 2 * t[l];
          const double* im_row = JN[2 * s[l] + 1] + 2 * t[l];
          rr[l] = re_row[0];
          ri[l] = re_row[1];
          ir[l] = im_row[0];
          ii[l] = im_row[1];
        }
#pragma GCC unroll 4
        for (int m = 0; m < n; ++m) {
          const int e = (k * n + m) * kLanes + l0;
          detail::Vec<W> eu1, eu2, t1, t2, pre, pim, qre, qim;
          detail::load(eu1, &g->eu1[e]);
          detail::load(eu2, &g->eu2[e]);
          detail::load(t1, &g->t1[e]);
          detail::load(t2, &g->t2[e]);
          for (int l = 0; l < W; ++l) {
            const complex p = u[g->p[e + l]], q = u[g->q[e + l]];
            pre[l] = p.re;
            pim[l] = p.im;
            qre[l] = q.re;
            qim[l] = q.im;
          }
          add_term(rr, ri, ir, ii, eu1, eu2, t1, t2, pre, pim, qre, qim);
        }
        for (int l = 0; l < W; ++l) {
          double* re_row = JN[2 * s[l]] + 2 * t[l];
          double* im_row = JN[2 * s[l] + 1] + 2 * t[l];
          re_row[0] = sum_end<kind>(re_row[0], rr[l]);
          re_row[1] = sum_end<kind>(re_row[1], ri[l]);
          im_row[0] = sum_end<kind>(im_row[0], ir[l]);
          im_row[1] = sum_end<kind>(im_row[1], ii[l]);
        }
      }
    }
  }
};

// The partners are read from a grid in one block, so that the lanes of a
// vector gather them by index.
template <Sums kind>
void triad_sums(const complex* grid, double** JN) {
  const TriadTable& table = triad_table();
  detail::dispatch<TriadBlocks<1, kind>>(&table.lanes[0], grid, JN);
  detail::dispatch<TriadBlocks<2, kind>>(&table.lanes[1], grid, JN);
  detail::dispatch<TriadBlocks<3, kind>>(&table.lanes[2], grid, JN);
  detail::dispatch<TriadBlocks<4, kind>>(&table.lanes[3], grid, JN);
  add_triad_groups<1, kind>(table.rest[0], grid, JN);
  add_triad_groups<2, kind>(table.rest[1], grid, JN);
  add_triad_groups<3, kind>(table.rest[2], grid, JN);
  add_triad_groups<4, kind>(table.rest[3], grid, JN);
}

}  // namespace

void SNUM(int a, int b, int* s) {
  const int nn = N;
  if (std::abs(a) > nn || std::abs(b) > nn) fatal(ErrorKind::mode_outside_window, "Errore SNUM", 1);
  if (a == 0 && b > 0)
    *s = b - 1;
  else if (a > 0)
    *s = (2 * nn + 1) * a + b - 1;
  else
    *s = 0;
}

void NUMS(int* a, int* b, int s) {
  const int nn = N;
  if (s >= kModes) fatal(ErrorKind::mode_number_too_large, "errore: s>=" + std::to_string(kModes), 1);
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

void ATR(complex** u, const complex* const* F, double** JA, int ly) {
  detail::clear_outside_window(u);
  const detail::FrictionGradient g = detail::friction_gradient(u, F, ly, friction_coefficient(u, F, ly));
  for (int i = 0; i < kDim; ++i)
    for (int j = 0; j < kDim; ++j) JA[i][j] = detail::friction_derivative(g, i, j);
}

void NTR(const complex* const* u, double** JN) {
  std::array<complex, N0 * N0> grid;
  for (int r = 0; r < N0; ++r) std::copy(u[r], u[r] + N0, &grid[N0 * r]);
  triad_sums<Sums::add>(grid.data(), JN);
}

void detail::subtract_quadratic_part(const complex* grid, double** J) { triad_sums<Sums::subtract>(grid, J); }

}  // namespace ns48
