#include "solver/J3.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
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

// The quadratic-term derivative JN(s, t) adds, for each (t1, t2) step of the
// loops, one term of two triad coefficients and the field entries of the
// partners they weight; steps whose coefficients are both zero add nothing
// and are left out. The steps run m = 0 ... 3 in the order of the loops:
// t1 = -1, -1, 1, 1 and t2 = -1, 1, -1, 1.
constexpr int kSteps = 4;
constexpr double step_t1(int m) { return m < 2 ? -1.0 : 1.0; }
constexpr double step_t2(int m) { return m % 2 == 0 ? -1.0 : 1.0; }

// A partner p of the column mode is read from its representative sign * p,
// and counts only when that lies in the upper half plane.
bool partner_counts(int p1, int p2, int sign) {
  return in_window(p1, p2) && in_upper_half(sign * p1, sign * p2);
}

// The column modes t, kLanes at a time, in runs of consecutive numbers that
// share h1: lane l of the run of h1 is the mode (h1, first_h2 + l), number
// first_t + l. Consecutive lanes then read consecutive entries of the grid,
// and write consecutive entries of a row of JN. A lane that is no mode of
// the run (h2 past the window) has no terms and leaves its entries as they
// are. The run of h1 = N starts a lane early, so that every run lies inside
// the 48 columns.
constexpr int kLanes = 8;
struct ColumnRun {
  int first_h2, first_t;
};
constexpr ColumnRun kColumnRuns[N + 1] = {{1, 0}, {-N, 3}, {-N, 10}, {-N - 1, 16}};

// The terms of one step m for a row mode s and the column modes of a run: in
// each lane its triad coefficients and whether it has a term (all bits set)
// or not (0, and both coefficients 0); and the partners' grid entries 16 row
// + col. Those of lane l are p + l and q + l, or p - l and q - l for the
// steps with t1 = t2.
struct TriadStep {
  double eu1[kLanes], eu2[kLanes];
  std::int64_t has[kLanes];
  int p, q;
};
constexpr bool reversed_step(int m) { return m == 0 || m == 3; }

// The sums of one row mode s over the column modes of a run. The steps that
// have terms (bit m of the chunk's pattern for step m) are at first_step,
// first_step + 1, ... of TriadTable::steps, in step order. The chunks of one
// pattern are kept together, so that a loop over them has no branch on which
// steps there are; a lane that is no mode of its run keeps its entries, so
// chunks can go in any order. Chunks without terms (pattern 0) are left out.
constexpr int kPatterns = 1 << kSteps;
struct TriadChunk {
  int s, first_t, first_step;
};
struct TriadTable {
  std::array<std::vector<TriadChunk>, kPatterns> chunks;  // by pattern
  std::vector<TriadStep> steps;
};

TriadTable build_triad_table() {
  TriadTable table;
  for (int h1 = 0; h1 <= N; ++h1) {
    const ColumnRun run = kColumnRuns[h1];
    for (int s = 0; s < kModes; ++s) {
      int kk1, kk2;
      NUMS(&kk1, &kk2, s);
      const TriadChunk chunk{s, run.first_t, static_cast<int>(table.steps.size())};
      int pattern = 0;
      for (int m = 0; m < kSteps; ++m) {
        const int t1 = int(step_t1(m)), t2 = int(step_t2(m));
        TriadStep step{};
        bool any = false;
        for (int l = 0; l < kLanes; ++l) {
          const int hh1 = h1, hh2 = run.first_h2 + l;
          const int pp1 = kk1 - t1 * hh1, pp2 = kk2 - t1 * hh2;
          const int pq1 = kk1 - t2 * hh1, pq2 = kk2 - t2 * hh2;
          if (l == 0) {
            step.p = N0 * (t2 * pp1 + kCentre) + t2 * pp2 + kCentre;
            step.q = N0 * (t1 * pq1 + kCentre) + t1 * pq2 + kCentre;
          }
          if (!in_window(hh1, hh2) || !in_upper_half(hh1, hh2)) continue;
          step.eu1[l] = partner_counts(pp1, pp2, t2) ? EU(t1 * hh1, t1 * hh2, pp1, pp2) : 0.0;
          step.eu2[l] = partner_counts(pq1, pq2, t1) ? EU(pq1, pq2, t2 * hh1, t2 * hh2) : 0.0;
          step.has[l] = step.eu1[l] != 0.0 || step.eu2[l] != 0.0 ? -1 : 0;
          any = any || step.has[l] != 0;
        }
        if (!any) continue;
        pattern |= 1 << m;
        table.steps.push_back(step);
      }
      if (pattern != 0) table.chunks[pattern].push_back(chunk);
    }
  }
  return table;
}

// The coefficients depend on the mode numbering alone: built once, on first use.
const TriadTable& triad_table() {
  static const TriadTable table = build_triad_table();
  return table;
}

// The four entries of JN that the terms of one (s, t) feed, and the term
// added to them: xr1 = eu1 Re p, ..., each as the entry-by-entry sum adds it.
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

// a, b <- the first and the second of W pairs of doubles at x, lane l from
// pair l, or from pair W - 1 - l when reversed.
template <int W, bool reversed>
NS48_KERNEL void load_pairs(detail::Vec<W>& a, detail::Vec<W>& b, const void* x) {
  detail::Vec<W> lo, hi;
  detail::load(lo, x);
  detail::load(hi, static_cast<const double*>(x) + W);
  if constexpr (W == 2 && !reversed) {
    a = __builtin_shufflevector(lo, hi, 0, 2);
    b = __builtin_shufflevector(lo, hi, 1, 3);
  }
  if constexpr (W == 2 && reversed) {
    a = __builtin_shufflevector(lo, hi, 2, 0);
    b = __builtin_shufflevector(lo, hi, 3, 1);
  }
  if constexpr (W == 4 && !reversed) {
    a = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
    b = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
  }
  if constexpr (W == 4 && reversed) {
    a = __builtin_shufflevector(lo, hi, 6, 4, 2, 0);
    b = __builtin_shufflevector(lo, hi, 7, 5, 3, 1);
  }
  if constexpr (W == 8 && !reversed) {
    a = __builtin_shufflevector(lo, hi, 0, 2, 4, 6, 8, 10, 12, 14);
    b = __builtin_shufflevector(lo, hi, 1, 3, 5, 7, 9, 11, 13, 15);
  }
  if constexpr (W == 8 && reversed) {
    a = __builtin_shufflevector(lo, hi, 14, 12, 10, 8, 6, 4, 2, 0);
    b = __builtin_shufflevector(lo, hi, 15, 13, 11, 9, 7, 5, 3, 1);
  }
}

// x <- W pairs (a[l], b[l]).
template <int W>
NS48_KERNEL void store_pairs(void* x, const detail::Vec<W>& a, const detail::Vec<W>& b) {
  detail::Vec<W> lo, hi;
  if constexpr (W == 2) {
    lo = __builtin_shufflevector(a, b, 0, 2);
    hi = __builtin_shufflevector(a, b, 1, 3);
  }
  if constexpr (W == 4) {
    lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  }
  if constexpr (W == 8) {
    lo = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
    hi = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
  }
  detail::store(x, lo);
  detail::store(static_cast<double*>(x) + W, hi);
}

// Where the sums of a chunk go. Adding (NTR): they start from the entries
// of JN and replace them. Subtracting (jacobian): they start from +0, as on
// a cleared block, and are subtracted from the entries that have terms.
// Subtracting from a grid of finite numbers only: a lane without a term then
// adds +0 times a finite entry, a zero, to a sum that starts at +0 and so is
// never -0, which leaves it as it is; and an entry less +0 is the entry. No
// lane needs its terms masked.
enum class Sums { add, subtract, subtract_finite };

// The four sums of W lanes from lane l0 of a chunk, and which lanes have
// terms so far.
template <int W>
struct LaneMaskOf {
  typedef std::int64_t type __attribute__((vector_size(8 * W)));
};
template <int W>
using LaneMask = typename LaneMaskOf<W>::type;
template <int W>
struct LaneSums {
  detail::Vec<W> rr, ri, ir, ii;
  LaneMask<W> has;
};

// x <- a where the mask is set, b elsewhere, bit for bit.
template <int W>
NS48_KERNEL void select(detail::Vec<W>& x, const LaneMask<W>& mask, const detail::Vec<W>& a,
                        const detail::Vec<W>& b) {
  x = (detail::Vec<W>)((mask & (LaneMask<W>)a) | (~mask & (LaneMask<W>)b));
}

// Adds the terms of step m to the lanes that have one; the others keep their
// sums as they are, whatever the entries read for them hold.
template <Sums kind, int W, int pattern, int m>
NS48_KERNEL void add_step(LaneSums<W>& x, const TriadStep* steps, const TriadChunk& chunk, int l0,
                          const complex* grid) {
  if constexpr ((pattern >> m & 1) == 0) return;
  const TriadStep& e = steps[chunk.first_step + std::popcount(unsigned(pattern) & ((1u << m) - 1))];
  detail::Vec<W> eu1, eu2, pre, pim, qre, qim;
  detail::load(eu1, &e.eu1[l0]);
  detail::load(eu2, &e.eu2[l0]);
  if constexpr (reversed_step(m)) {
    load_pairs<W, true>(pre, pim, grid + e.p - l0 - (W - 1));
    load_pairs<W, true>(qre, qim, grid + e.q - l0 - (W - 1));
  } else {
    load_pairs<W, false>(pre, pim, grid + e.p + l0);
    load_pairs<W, false>(qre, qim, grid + e.q + l0);
  }
  const detail::Vec<W> t1 = detail::Vec<W>{} + step_t1(m), t2 = detail::Vec<W>{} + step_t2(m);
  if constexpr (kind == Sums::subtract_finite) {
    add_term(x.rr, x.ri, x.ir, x.ii, eu1, eu2, t1, t2, pre, pim, qre, qim);
    return;
  }
  detail::Vec<W> rr = x.rr, ri = x.ri, ir = x.ir, ii = x.ii;
  add_term(rr, ri, ir, ii, eu1, eu2, t1, t2, pre, pim, qre, qim);
  LaneMask<W> has;
  detail::load(has, &e.has[l0]);
  select<W>(x.rr, has, rr, x.rr);
  select<W>(x.ri, has, ri, x.ri);
  select<W>(x.ir, has, ir, x.ir);
  select<W>(x.ii, has, ii, x.ii);
  x.has = x.has | has;
}

// The sums of the chunks of one pattern and then of the patterns after it,
// W lanes at a time: each lane takes the terms of its (s, t) in step order,
// and each entry is read once and written once.
template <Sums kind, int W, int pattern = 1>
NS48_KERNEL void chunk_sums(const TriadTable& table, const complex* grid, double** JN) {
  const TriadStep* steps = table.steps.data();
  for (const TriadChunk& chunk : table.chunks[pattern]) {
    double* re_row = JN[2 * chunk.s] + 2 * chunk.first_t;
    double* im_row = JN[2 * chunk.s + 1] + 2 * chunk.first_t;
    for (int l0 = 0; l0 < kLanes; l0 += W) {
      detail::Vec<W> re_re, re_im, im_re, im_im;  // the entries, by row and column part
      load_pairs<W, false>(re_re, re_im, re_row + 2 * l0);
      load_pairs<W, false>(im_re, im_im, im_row + 2 * l0);
      LaneSums<W> x{};
      if constexpr (kind == Sums::add) {
        x.rr = re_re;
        x.ri = re_im;
        x.ir = im_re;
        x.ii = im_im;
      }
      add_step<kind, W, pattern, 0>(x, steps, chunk, l0, grid);
      add_step<kind, W, pattern, 1>(x, steps, chunk, l0, grid);
      add_step<kind, W, pattern, 2>(x, steps, chunk, l0, grid);
      add_step<kind, W, pattern, 3>(x, steps, chunk, l0, grid);
      if constexpr (kind == Sums::subtract_finite) {
        x.rr = re_re - x.rr;
        x.ri = re_im - x.ri;
        x.ir = im_re - x.ir;
        x.ii = im_im - x.ii;
      }
      if constexpr (kind == Sums::subtract) {
        select<W>(x.rr, x.has, re_re - x.rr, re_re);
        select<W>(x.ri, x.has, re_im - x.ri, re_im);
        select<W>(x.ir, x.has, im_re - x.ir, im_re);
        select<W>(x.ii, x.has, im_im - x.ii, im_im);
      }
      store_pairs<W>(re_row + 2 * l0, x.rr, x.ri);
      store_pairs<W>(im_row + 2 * l0, x.ir, x.ii);
    }
  }
  if constexpr (pattern + 1 < kPatterns) chunk_sums<kind, W, pattern + 1>(table, grid, JN);
}

template <Sums kind>
struct TriadChunks {
  template <int W>
  NS48_KERNEL static void run(const TriadTable* table, const complex* grid, double** JN) {
    chunk_sums<kind, W>(*table, grid, JN);
  }
};

// The partners are read from a grid in one block, consecutive lanes from
// consecutive entries.
template <Sums kind>
void triad_sums(const complex* grid, double** JN) {
  detail::dispatch<TriadChunks<kind>>(&triad_table(), grid, JN);
}

// Whether the 16 x 16 grid holds finite numbers only: x - x is +0 for those
// and NaN for infinities and NaNs, and a NaN stays in a sum in any order.
struct AllFinite {
  template <int W>
  NS48_KERNEL static bool run(const complex* grid) {
    constexpr int kSums = 4;
    const auto* x = reinterpret_cast<const unsigned char*>(grid);
    detail::Vec<W> sum[kSums] = {};
    for (int i = 0; i < 2 * N0 * N0; i += kSums * W) {
      for (int k = 0; k < kSums; ++k) {
        detail::Vec<W> v;
        detail::load(v, x + sizeof(double) * (i + k * W));
        sum[k] += v - v;
      }
    }
    const detail::Vec<W> all = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    for (int l = 0; l < W; ++l)
      if (all[l] != 0.0) return false;
    return true;
  }
};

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

void detail::subtract_quadratic_part(const complex* grid, double** J) {
  if (detail::dispatch<AllFinite>(grid))
    triad_sums<Sums::subtract_finite>(grid, J);
  else
    triad_sums<Sums::subtract>(grid, J);
}

}  // namespace ns48
