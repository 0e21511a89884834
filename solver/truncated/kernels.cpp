/*
 * Does vectorised arithmetic on double arrays owned by the caller: a matrix product, row-wise
 * Gram-Schmidt, Jacobian rows built from coupling runs, sums of complex triad products, and scaled
 * additions. The arithmetic keeps no state between calls; index tables passed in say where each
 * run or block reads and writes. The public functions split the work into vectors of eight doubles
 * and leave the inner loops to small helpers forced inline. Row strides and table offsets all
 * count doubles, not complex numbers or vectors.
 */
#include "solver/truncated/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ns48::truncated::detail {
namespace {

// The vectors never cross a call that is not inlined: the ABI notes GCC
// gives for passing them do not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

using Vec = double __attribute__((vector_size(8 * sizeof(double))));

#if defined(__x86_64__) && !defined(__clang__)
// One body is compiled for three instruction sets and the processor's best is bound when the
// program loads. The helpers must be inlined into it: compiled on their own they would get only
// the baseline set, and pass their vectors by another convention.
#define NS48_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define NS48_CLONES
#endif

// Copying through memcpy lets p have the alignment of a plain double; dereferencing a Vec pointer
// would promise 64 bytes.
[[gnu::always_inline]] inline Vec load(const double* p) {
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store(double* p, const Vec& v) { std::memcpy(p, &v, sizeof v); }

// R rows of out times C vectors of columns, starting at out: R x C running
// sums held in registers over the whole of c.
template <int R, int C>
[[gnu::always_inline]] inline void block(const double* W, int ld, const double* JT, int d,
                                         double* out) {
  Vec acc[R][C] = {};
  // out(r, j) is the sum over c of W(r, c) JT(c, j): row c of JT holds column c of the matrix
  // applied, so one load of it serves all R rows. Each entry is summed in order of c, whatever R
  // and C are.
  for (int c = 0; c < d; ++c) {
    Vec b[C];
    for (int j = 0; j < C; ++j) b[j] = load(JT + static_cast<long>(c) * ld + kLanes * j);
    for (int r = 0; r < R; ++r) {
      const double x = W[static_cast<long>(r) * ld + c];
      const Vec a = {x, x, x, x, x, x, x, x};
      for (int j = 0; j < C; ++j) acc[r][j] += a * b[j];
    }
  }
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < C; ++j) store(out + static_cast<long>(r) * ld + kLanes * j, acc[r][j]);
}

template <int R>
[[gnu::always_inline]] inline void row_block(const double* W, int ld, const double* JT, int d,
                                             double* out) {
  // The columns run to ld, not d, so the padding of each row is written too. ld must be a multiple
  // of the lanes: after the steps of six and three vectors only none, one or two whole vectors may
  // remain. For example, ld = 80 is ten vectors, taken as 6 + 3 + 1.
  int j = 0;
  for (; j + 6 * kLanes <= ld; j += 6 * kLanes) block<R, 6>(W, ld, JT + j, d, out + j);
  for (; j + 3 * kLanes <= ld; j += 3 * kLanes) block<R, 3>(W, ld, JT + j, d, out + j);
  if (ld - j == 2 * kLanes) block<R, 2>(W, ld, JT + j, d, out + j);
  if (ld - j == kLanes) block<R, 1>(W, ld, JT + j, d, out + j);
}

}  // namespace

// Replaces k rows of out by their products. out must not overlap W or JT, since a block is stored
// while later columns still read both. Four rows by six vectors need 24 sums, 6 loaded columns and
// one broadcast value, 31 of the 32 registers of AVX-512.
NS48_CLONES void multiply(const double* W, int k, int ld, const double* JT, int d, double* out) {
  int r = 0;
  for (; r + 4 <= k; r += 4) row_block<4>(W + static_cast<long>(r) * ld, ld, JT, d, out + static_cast<long>(r) * ld);
  const long rest = static_cast<long>(r) * ld;
  switch (k - r) {
    case 3: row_block<3>(W + rest, ld, JT, d, out + rest); break;
    case 2: row_block<2>(W + rest, ld, JT, d, out + rest); break;
    case 1: row_block<1>(W + rest, ld, JT, d, out + rest); break;
    default: break;
  }
}

// Sums eight interleaved partial sums, joins them pairwise in a fixed order, then adds the tail
// one by one. With d = 19, two vectors cover entries 0 to 15 and the tail 16 to 18. The rounding
// therefore differs from that of a plain left-to-right loop.
[[gnu::always_inline]] inline double dot_of(const double* a, const double* b, int d) {
  Vec acc = {};
  int i = 0;
  for (; i + kLanes <= d; i += kLanes) acc += load(a + i) * load(b + i);
  double sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < d; ++i) sum += a[i] * b[i];
  return sum;
}

[[gnu::always_inline]] inline void subtract_multiple_of(double* y, double s, const double* x, int d) {
  const Vec sv = {s, s, s, s, s, s, s, s};
  int i = 0;
  for (; i + kLanes <= d; i += kLanes) store(y + i, load(y + i) - sv * load(x + i));
  for (; i < d; ++i) y[i] -= s * x[i];
}

// Right-looking: once row i is normalised, its component is removed from
// every later row. Each row meets the rows before it in the same order, with
// the same values, as row by row; the later rows are independent, so the
// dot products overlap instead of waiting on each other.
NS48_CLONES int gram_schmidt(double* W, int k, int d, int ld, double* r) {
  for (int i = 0; i < k; ++i) {
    double* q = W + static_cast<long>(i) * ld;
    r[i] = std::sqrt(dot_of(q, q, d));
    // The negated test also catches NaN. On return rows 0 to i - 1 are orthonormal, row i has
    // their components removed but is not normalised, the later rows are partly reduced, and r is
    // written up to r[i].
    if (!(r[i] > 0.0) || !std::isfinite(r[i])) return i;
    const double inverse = 1.0 / r[i];
    for (int c = 0; c < d; ++c) q[c] = q[c] * inverse;
    for (int j = i + 1; j < k; ++j) {
      double* w = W + static_cast<long>(j) * ld;
      // The coefficient comes from w as already reduced by the earlier rows, not from the original
      // row; this is what makes the sweep modified Gram-Schmidt.
      subtract_multiple_of(w, dot_of(w, q, d), q, d);
    }
  }
  return -1;
}

// The real and imaginary doubles of each complex lane exchanged.
[[gnu::always_inline]] inline Vec swap_pairs(Vec v) { return __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6); }

// Fills two rows of JT per run with the response A z + conj(z) B to a change z of one complex
// variable: z = 1 gives A + B in row re, z = i gives i (A - B) in row im, ld further on. Entries
// are stored, not added, so runs writing the same place would overwrite each other.
NS48_CLONES void quadratic_jacobian(double* JT, int ld, const CouplingRun* runs, int count,
                                    const double* linear_gains, const double* conjugate_gains,
                                    const double* window) {
  // i (x + i y) = -y + i x: the lanes swapped, the first negated (exactly).
  const Vec sign = {-1, 1, -1, 1, -1, 1, -1, 1};
  for (int run = 0; run < count; ++run) {
    const CouplingRun& c = runs[run];
    double* re = JT + c.out;
    double* im = re + ld;
    const double* gl = linear_gains + c.gains;
    const double* gc = conjugate_gains + c.gains;
    const double* UL = window + c.linear;
    const double* UC = window + c.conjugate;
    int j = 0;
    for (; j + kLanes <= c.length; j += kLanes) {
      const Vec A = load(gl + j) * load(UL + j), B = load(gc + j) * load(UC + j);
      store(re + j, A + B);
      // For example, A - B = 3 + 4i lies in the lanes as (3, 4), is swapped to (4, 3) and becomes
      // (-4, 3), which is i (3 + 4i).
      store(im + j, sign * swap_pairs(A - B));
    }
    // The tail goes one complex number at a time, so c.length must be even.
    for (; j < c.length; j += 2) {
      const double ar = gl[j] * UL[j], ai = gl[j + 1] * UL[j + 1];
      const double br = gc[j] * UC[j], bi = gc[j + 1] * UC[j + 1];
      re[j] = ar + br;
      re[j + 1] = ai + bi;
      im[j] = -(ai - bi);
      im[j + 1] = ar - br;
    }
  }
}

namespace {

// For each of the tasks, (g U) (x + i y) added to the V vectors of acc as
// Re += a_re x - a_im y, Im += a_im x + a_re y with a = g U.
template <int V>
[[gnu::always_inline]] inline void add_tasks(Vec (&acc)[V], const TriadTask* tasks, int count, const double* gains,
                                             const double* window, const double* factors) {
  for (int i = 0; i < count; ++i) {
    const TriadTask& task = tasks[i];
    const double* g = gains + task.gains;
    const double* U = window + task.partner;
    const double* f = factors + task.factors;
    const double x = f[0];
    // x is broadcast from one double, but y is read as a whole vector that must already alternate
    // -y, y for the product to come out complex. With a = 1 + 2i and x + iy = 3 + 4i, ys is (-4,
    // 4, ...): Re = 3 - 8 = -5, Im = 6 + 4 = 10.
    const Vec xs = {x, x, x, x, x, x, x, x}, ys = load(f + kLanes);
    for (int v = 0; v < V; ++v) {
      const Vec a = load(g + kLanes * v) * load(U + kLanes * v);
      acc[v] += a * xs + swap_pairs(a) * ys;
    }
  }
}

template <int V>
[[gnu::always_inline]] inline void triad_block(double* n, const TriadTask* tasks, int linear, int all,
                                               const double* linear_gains, const double* conjugate_gains,
                                               const double* window, const double* factors) {
  // The sums stay in registers over both task lists and are stored once, replacing what n held; a
  // block without tasks gets zeros. The linear tasks must come first in the list, as position
  // alone decides which gain table a task uses.
  Vec acc[V] = {};
  add_tasks(acc, tasks, linear, linear_gains, window, factors);
  add_tasks(acc, tasks + linear, all - linear, conjugate_gains, window, factors);
  for (int v = 0; v < V; ++v) store(n + kLanes * v, acc[v]);
}

}  // namespace

NS48_CLONES void triad_sum(double* n, const TriadBlock* blocks, int count, const TriadTask* tasks,
                           const double* linear_gains, const double* conjugate_gains, const double* window,
                           const double* factors) {
  for (int b = 0; b < count; ++b) {
    const TriadBlock& block = blocks[b];
    const TriadTask* t = tasks + block.first_task;
    const int linear = block.linear_tasks, all = linear + block.conjugate_tasks;
    double* out = n + block.out;
    // The width is a template argument so that the number of sums is fixed at compile time. A
    // block of three vectors writes 24 doubles from block.out on.
    switch (block.vectors) {
      case 4: triad_block<4>(out, t, linear, all, linear_gains, conjugate_gains, window, factors); break;
      case 3: triad_block<3>(out, t, linear, all, linear_gains, conjugate_gains, window, factors); break;
      case 2: triad_block<2>(out, t, linear, all, linear_gains, conjugate_gains, window, factors); break;
      default: triad_block<1>(out, t, linear, all, linear_gains, conjugate_gains, window, factors); break;
    }
  }
}

// Subtracts g[c] x from row c over its first d entries, leaving the padding alone. x is read
// afresh for each row, so it must not lie in the rows being changed.
NS48_CLONES void subtract_outer(double* M, int rows, int ld, const double* g, const double* x,
                                int d) {
  for (int c = 0; c < rows; ++c) {
    double* row = M + static_cast<long>(c) * ld;
    const double s = g[c];
    const Vec sv = {s, s, s, s, s, s, s, s};
    int i = 0;
    for (; i + kLanes <= d; i += kLanes) store(row + i, load(row + i) - sv * load(x + i));
    for (; i < d; ++i) row[i] -= s * x[i];
  }
}

// out may be a or b itself, since each entry is read before the same entry is written; a shifted
// overlap would read changed values.
NS48_CLONES void add_multiple(double* out, const double* a, double s, const double* b, long n) {
  const Vec sv = {s, s, s, s, s, s, s, s};
  long i = 0;
  for (; i + kLanes <= n; i += kLanes) store(out + i, load(a + i) + sv * load(b + i));
  for (; i < n; ++i) out[i] = a[i] + s * b[i];
}

NS48_CLONES void add_twice_sum(double* out, const double* a, double s, const double* b,
                               const double* c, long n) {
  const Vec sv = {s, s, s, s, s, s, s, s}, two = {2, 2, 2, 2, 2, 2, 2, 2};
  long i = 0;
  for (; i + kLanes <= n; i += kLanes)
    store(out + i, load(a + i) + sv * (two * (load(b + i) + load(c + i))));
  // Grouped exactly as in the vector loop, so an entry is rounded alike in the tail and in a full
  // vector.
  for (; i < n; ++i) out[i] = a[i] + s * (2.0 * (b[i] + c[i]));
}

const char* kernel_instruction_set() {
#if defined(__x86_64__) && !defined(__clang__)
  // Makes the queries below valid even when called from a static initialiser, before the runtime
  // has detected the processor. They are asked widest first, the order in which the clones are
  // preferred.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return "avx512f";
  if (__builtin_cpu_supports("avx2")) return "avx2";
  return "x86-64 baseline";
#else
  return "generic vectors of the compiler";
#endif
}

}  // namespace ns48::truncated::detail
