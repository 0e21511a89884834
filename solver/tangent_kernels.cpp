#include "solver/detail/tangent_kernels.h"

#include <cmath>

#include "solver/detail/simd.h"

namespace ns48::detail {
namespace {

// The kernels run at every width of simd.h. Each keeps, lane by lane, the
// operations of the row-by-row formulas in their order; a width only decides
// how many lanes go together. Several blocks or rows are taken at once where
// that gives a processor enough independent sums to keep its adders busy
// (registers allowing: 16 vectors below AVX-512, 32 with it).

// Vectors of one Gram-Schmidt sweep taken at once, by width: a sum of
// coefficients needs one register, an update two (its coefficient and its sum
// of squares).
template <int W>
inline constexpr int kCoefficientVectors = W == 8 ? 6 : W == 4 ? 12 : 4;
template <int W>
inline constexpr int kUpdateVectors = W == 8 ? 6 : W == 4 ? 6 : 4;

// Rows of M taken at once by apply_matrix, kBlock / W vectors of sums each:
// 8 vectors below AVX2 and at AVX-512, 12 at AVX2 (16 registers).
template <int W>
inline constexpr int kProductRows = W == 4 ? 6 : W;

// s[r] <- squared length of vector r, for every vector: as many vectors at
// once as a sweep sums coefficients, so that their sums overlap.
template <int W>
NS48_KERNEL void squared_lengths(const double* x, double* s) {
  constexpr int L = kCoefficientVectors<W>;
  static_assert(kDim % (L * W) == 0);
  for (int r0 = 0; r0 < kDim; r0 += L * W) {
    Vec<W> acc[L] = {};
    for (int c = 0; c < kDim; ++c) {
      for (int l = 0; l < L; ++l) {
        Vec<W> y;
        load(y, &x[c * kStride + r0 + W * l]);
        acc[l] += y * y;
      }
    }
    for (int l = 0; l < L; ++l) store(&s[r0 + W * l], acc[l]);
  }
}

// The first vector with the largest squared length among j ... 47; a NaN never wins.
NS48_KERNEL int pivot(const double* s, int j) {
  int h = j;
  double z = s[j];
  for (int m = j + 1; m < kDim; ++m) {
    if (s[m] > z) {
      z = s[m];
      h = m;
    }
  }
  return h;
}

// q <- vector h divided by its length; vector j moves into place h (h >= j).
// The components go straight into the lanes of a vector, not through memory,
// whose narrow stores a wide load could not take up at once.
template <int W>
NS48_KERNEL void take_vector(double* x, int j, int h, double length, double* q) {
  for (int c = 0; c < kDim; c += W) {
    Vec<W> y;
    for (int l = 0; l < W; ++l) {
      double* component = &x[(c + l) * kStride];
      y[l] = component[h];
      component[h] = component[j];
    }
    y = y / length;
    store(&q[c], y);
  }
}

// The two passes of a sweep, each over the L vectors of W lanes from lane r0
// on, t[r0 / W + l] holding the coefficient of vector l: all coefficients
// are formed before any vector changes. Apart, each pass takes as many
// vectors as its registers hold, so that its sums overlap.
struct Coefficients {
  // t <- the coefficients on the unit vector xj.
  template <int W, int L>
  NS48_KERNEL static void run(double* x, const double* xj, int r0, Vec<W>* t, double*) {
    Vec<W> sum[L] = {};
    for (int c = 0; c < kDim; ++c) {
      for (int l = 0; l < L; ++l) {
        Vec<W> y;
        load(y, &x[c * kStride + r0 + W * l]);
        sum[l] += xj[c] * y;
      }
    }
    for (int l = 0; l < L; ++l) t[r0 / W + l] = sum[l];
  }
};

struct RemoveProjections {
  // Removes the projections t xj and leaves the new squared lengths in s.
  template <int W, int L>
  NS48_KERNEL static void run(double* x, const double* xj, int r0, Vec<W>* t, double* s) {
    Vec<W> coefficient[L], acc[L] = {};
    for (int l = 0; l < L; ++l) coefficient[l] = t[r0 / W + l];
    for (int c = 0; c < kDim; ++c) {
      // Read once: the stores below could alias xj for all the compiler knows.
      const double a = xj[c];
      for (int l = 0; l < L; ++l) {
        double* p = &x[c * kStride + r0 + W * l];
        Vec<W> y;
        load(y, p);
        y = y - coefficient[l] * a;
        store(p, y);
        acc[l] += y * y;
      }
    }
    for (int l = 0; l < L; ++l) store(&s[r0 + W * l], acc[l]);
  }
};

// Pass::run over `vectors` vectors of W lanes from lane r0 on, L at a time,
// then what is left at once.
template <class Pass, int L, int W>
NS48_KERNEL void in_steps(int r0, int vectors, double* x, const double* xj, Vec<W>* t, double* s) {
  for (; vectors >= L; vectors -= L, r0 += L * W) Pass::template run<W, L>(x, xj, r0, t, s);
  if constexpr (L > 1)
    if (vectors > 0) in_steps<Pass, L - 1, W>(r0, vectors, x, xj, t, s);
}

// The sweep of step j: the vectors j + 1 ... 47, W lanes at a time in
// vectors aligned to W lanes. The lanes before j + 1 in the first vector
// belong to vectors taken: whatever they come to is never read.
template <int W>
NS48_KERNEL void project_out(double* x, int j, const double* xj, double* s) {
  const int r0 = (j + 1) / W * W;
  const int vectors = (kDim - r0) / W;
  Vec<W> t[kDim / W];
  in_steps<Coefficients, kCoefficientVectors<W>, W>(r0, vectors, x, xj, t, s);
  in_steps<RemoveProjections, kUpdateVectors<W>, W>(r0, vectors, x, xj, t, s);
}

// A vector taken is final: it goes straight into its row of Q, and only the
// vectors left stay in working form.
template <bool kPivoted>
struct GramSchmidt {
  template <int W>
  NS48_KERNEL static int run(double* x, double* length, double* Q) {
    double s[kStride] = {};
    squared_lengths<W>(x, s);
    for (int j = 0; j < kDim; ++j) {
      const int h = kPivoted ? pivot(s, j) : j;
      length[j] = std::sqrt(s[h]);
      if (kPivoted ? length[j] == 0 : !(length[j] > 0 && std::isfinite(length[j]))) return j;
      double* q = &Q[j * kDim];
      take_vector<W>(x, j, h, length[j], q);
      project_out<W>(x, j, q, s);
    }
    return -1;
  }
};

// An ImageUpdate in raw storage: entry e of the image K goes into entry e of y.
struct UpdateOf {
  double* y;
  const double* a;
  double scale;
  const double* p;

  explicit UpdateOf(const ImageUpdate& u)
      : y(u.y ? u.y->data() : nullptr), a(u.a ? u.a->data() : nullptr), scale(u.scale),
        p(u.p ? u.p->data() : nullptr) {}

  template <int W>
  NS48_KERNEL void take(int e, const Vec<W>& K) const {
    if (y == nullptr) return;
    Vec<W> va, vy;
    load(va, &a[e]);
    if (p != nullptr) {
      Vec<W> vp;
      load(vp, &p[e]);
      vy = va + scale * (2.0 * (vp + K));
    } else {
      vy = va + scale * K;
    }
    store(&y[e], vy);
  }
};

// Where the entries of an image go as they are formed.
struct ImageOf {
  double* keep;
  UpdateOf first, second;

  template <int W>
  NS48_KERNEL void take(int e, const Vec<W>& K) const {
    if (keep != nullptr) store(&keep[e], K);
    first.take<W>(e, K);
    second.take<W>(e, K);
  }
};

// One block of vectors at a time, so that it stays in the first-level cache
// while every row of M passes over it; R rows at once, so that every load of
// the block serves R sums.
struct ApplyMatrix {
  template <int W>
  NS48_KERNEL static void run(const double* M, const double* v, const ImageOf* out) {
    constexpr int R = kProductRows<W>;
    constexpr int L = kBlock / W;
    for (int r0 = 0; r0 < kDim; r0 += kBlock) {
      for (int i = 0; i < kDim; i += R) {
        Vec<W> acc[R][L] = {};
        for (int c = 0; c < kDim; ++c) {
          Vec<W> y[L];
          for (int l = 0; l < L; ++l) load(y[l], &v[c * kStride + r0 + W * l]);
          for (int q = 0; q < R; ++q) {
            const double m = M[(i + q) * kDim + c];
            for (int l = 0; l < L; ++l) acc[q][l] += m * y[l];
          }
        }
#pragma GCC unroll 8
        for (int q = 0; q < R; ++q)
          for (int l = 0; l < L; ++l) out->take<W>((i + q) * kStride + r0 + W * l, acc[q][l]);
      }
    }
  }
};

// Running maxima of kBlock entries side by side give the value of one
// running maximum, since a maximum is exact. a < 0 ? -a : a is |a| but for
// -0 and NaN, which lose against a maximum of at least +0 as |a| would.
struct LargestMagnitude {
  template <int W>
  NS48_KERNEL static double run(const double* M) {
    constexpr int L = kBlock / W;
    Vec<W> z[L] = {};
    for (int i = 0; i < kDim * kDim; i += kBlock) {
      for (int l = 0; l < L; ++l) {
        Vec<W> a;
        load(a, &M[i + W * l]);
        a = a < 0 ? -a : a;
        z[l] = a > z[l] ? a : z[l];
      }
    }
    double largest = 0;
    for (int l = 0; l < L; ++l)
      for (int k = 0; k < W; ++k) largest = z[l][k] > largest ? z[l][k] : largest;
    return largest;
  }
};

// out <- in transposed, W x W blocks at a time: in(r, c) at r * in_stride + c,
// out(c, r) at c * out_stride + r, r and c below 48.
template <int W>
NS48_KERNEL void transpose_set(const double* in, int in_stride, double* out, int out_stride) {
  for (int r0 = 0; r0 < kDim; r0 += W) {
    for (int c0 = 0; c0 < kDim; c0 += W) {
      // Unrolled, so that the blocks stay in registers.
      Vec<W> rows[W], columns[W];
#pragma GCC unroll 8
      for (int l = 0; l < W; ++l) load(rows[l], &in[(r0 + l) * in_stride + c0]);
      transpose<W>(columns, rows);
#pragma GCC unroll 8
      for (int l = 0; l < W; ++l) store(&out[(c0 + l) * out_stride + r0], columns[l]);
    }
  }
}

struct ToWorking {
  template <int W>
  NS48_KERNEL static void run(const double* x, double* t) {
    transpose_set<W>(x, kDim, t, kStride);
  }
};

struct FromWorking {
  template <int W>
  NS48_KERNEL static void run(const double* t, double* x) {
    transpose_set<W>(t, kStride, x, kDim);
  }
};

}  // namespace

void to_working(const double* x, TangentSet& t) { dispatch<ToWorking>(x, t.data()); }

void from_working(const TangentSet& t, double* x) { dispatch<FromWorking>(t.data(), x); }

void apply_matrix(const double* M, const TangentSet& v, TangentSet& out) {
  apply_matrix(M, v, &out, {});
}

void apply_matrix(const double* M, const TangentSet& v, TangentSet* keep, const ImageUpdate& first,
                  const ImageUpdate& second) {
  const ImageOf image{keep ? keep->data() : nullptr, UpdateOf(first), UpdateOf(second)};
  dispatch<ApplyMatrix>(M, v.data(), &image);
}

double largest_magnitude(const double* M) { return dispatch<LargestMagnitude>(M); }

int gram_schmidt_pivoted(TangentSet& t, double* length, double* Q) {
  return dispatch<GramSchmidt<true>>(t.data(), length, Q);
}

int gram_schmidt_in_order(TangentSet& t, double* length, double* Q) {
  return dispatch<GramSchmidt<false>>(t.data(), length, Q);
}

}  // namespace ns48::detail
