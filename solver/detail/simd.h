// The vector width of the library's own kernels, chosen at run time.
// Internal to the library: its sources, tests and benchmarks use it.
//
// A kernel is written once for vectors of W doubles, as a class with a
// static member template run<W>, and runs through dispatch<Kernel>(...): the
// width in use picks the instantiation, each compiled for the instruction
// set of its width (target attributes), so one build serves every x86-64
// processor. A kernel keeps each sum in its fixed order: the lanes of a
// vector hold independent sums, each lane rounded exactly as a scalar
// double, so every width gives the same bits. No width enables FMA, and
// -ffp-contract=off keeps every product and sum rounded as written.
#pragma once

#include <cstring>
#include <vector>

namespace ns48::detail {

#if defined(__x86_64__) || defined(__i386__)
#define NS48_SIMD_X86 1
#else
#define NS48_SIMD_X86 0
#endif

// The kernels' widths: the baseline (2 doubles: SSE2 on x86-64, NEON on
// AArch64), AVX2 (4) and AVX-512 (8). avx512_on_avx2 runs the 8-lane
// kernels compiled for AVX2, each operation of 8 lanes done as two of 4: the
// same operations lane by lane, so the bits AVX-512 gives, on a processor
// without it. Tests use it to check the 8-lane kernels anywhere; it is never
// chosen by default.
enum class Simd : int { baseline, avx2, avx512, avx512_on_avx2 };

// "sse2", "avx2", "avx512", "avx512_on_avx2" on x86; the baseline is "neon"
// on AArch64 and "generic" elsewhere.
const char* simd_name(Simd width);

// The widths this processor can run: the baseline, then the native widths
// narrowest first, then avx512_on_avx2 when AVX2 runs.
std::vector<Simd> supported_simd();

// The widest native width this processor runs (never avx512_on_avx2).
Simd widest_simd();

// The width the kernels use: the one NS48_SIMD names when it is set and not
// empty, otherwise widest_simd(). Read at the first call, and at each call
// after that until it has been read without a fatal condition.
Simd simd();

// Makes the kernels use `width` from now on (for tests and benchmarks);
// returns false, changing nothing, when the processor cannot run it.
bool use_simd(Simd width);

// Makes the next call of simd() read NS48_SIMD again, as at the start of
// the process (for tests of the setting).
void forget_simd();

// The width NS48_SIMD asks for, or widest_simd() when it is unset or empty.
// A name that is no width, or a width this processor cannot run, is fatal
// (fatal.h, ErrorKind::bad_setting) with status 2 and a message on standard
// error naming the supported widths.
Simd simd_from_environment();

// Every kernel helper and run<W> is inlined into the entry point of its
// width, so that it is compiled for that width's instruction set.
#define NS48_KERNEL [[gnu::always_inline]] inline

// W doubles side by side.
template <int W>
struct VectorOf {
  typedef double type __attribute__((vector_size(8 * W)));
};
template <int W>
using Vec = typename VectorOf<W>::type;

// Vectors go through references, never by value, so that no function of a
// width other than the baseline takes a vector argument. x: consecutive
// doubles, or complex numbers as pairs of doubles.
template <class V>
NS48_KERNEL void load(V& v, const void* x) {
  std::memcpy(&v, x, sizeof v);
}
template <class V>
NS48_KERNEL void store(void* x, const V& v) {
  std::memcpy(x, &v, sizeof v);
}

// out <- the Kronecker deltas of row i at columns j ... j + W - 1 of a 48 x 48
// block: 1 where j + l == i, 0 elsewhere.
template <int W>
NS48_KERNEL void deltas(Vec<W>& out, int i, int j) {
  // unit[47 + k] is 1 for k = 0 and 0 otherwise.
  static constexpr auto unit = [] {
    struct {
      double at[2 * 48 - 1] = {};
    } u;
    u.at[47] = 1.0;
    return u;
  }();
  load(out, &unit.at[47 + j - i]);
}

// out[l] <- lane l of in[0], ..., in[W - 1]: a W x W block transposed.
template <int W>
NS48_KERNEL void transpose(Vec<W> (&out)[W], const Vec<W> (&in)[W]) {
  if constexpr (W == 2) {
    out[0] = __builtin_shufflevector(in[0], in[1], 0, 2);
    out[1] = __builtin_shufflevector(in[0], in[1], 1, 3);
  }
  if constexpr (W == 4) {
    const Vec<4> t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 2, 6);
    const Vec<4> t1 = __builtin_shufflevector(in[0], in[1], 1, 5, 3, 7);
    const Vec<4> t2 = __builtin_shufflevector(in[2], in[3], 0, 4, 2, 6);
    const Vec<4> t3 = __builtin_shufflevector(in[2], in[3], 1, 5, 3, 7);
    out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    out[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    out[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  }
  if constexpr (W == 8) {
    Vec<8> a[8], b[8];
    for (int l = 0; l < 8; l += 2) {
      a[l] = __builtin_shufflevector(in[l], in[l + 1], 0, 8, 2, 10, 4, 12, 6, 14);
      a[l + 1] = __builtin_shufflevector(in[l], in[l + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
    for (int l = 0; l < 8; l += 4) {
      for (int m = 0; m < 2; ++m) {
        b[l + m] = __builtin_shufflevector(a[l + m], a[l + m + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        b[l + m + 2] = __builtin_shufflevector(a[l + m], a[l + m + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      }
    }
    for (int m = 0; m < 4; ++m) {
      out[m] = __builtin_shufflevector(b[m], b[m + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      out[m + 4] = __builtin_shufflevector(b[m], b[m + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
  }
}

// Complex numbers as pairs of lanes (re, im), W / 2 to a vector.

// out <- v with the lanes of each pair exchanged: (im, re).
template <int W>
NS48_KERNEL void swap_pairs(Vec<W>& out, const Vec<W>& v) {
  if constexpr (W == 2) out = __builtin_shufflevector(v, v, 1, 0);
  if constexpr (W == 4) out = __builtin_shufflevector(v, v, 1, 0, 3, 2);
  if constexpr (W == 8) out = __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
}

// out <- the first lane of each pair from a, the second from b.
template <int W>
NS48_KERNEL void first_second(Vec<W>& out, const Vec<W>& a, const Vec<W>& b) {
  if constexpr (W == 2) out = __builtin_shufflevector(a, b, 0, 3);
  if constexpr (W == 4) out = __builtin_shufflevector(a, b, 0, 5, 2, 7);
  if constexpr (W == 8) out = __builtin_shufflevector(a, b, 0, 9, 2, 11, 4, 13, 6, 15);
}

// The products of complessi.h by a real and by an imaginary number, lane by
// lane with their operations: Cmul(RaC(x), z) = (x re - 0 im, x im + 0 re)
// and Cmul(RaI(f), z) = (0 re - f im, 0 im + f re). x and f: a double, or a
// vector holding each factor in both lanes of its pair.
template <int W, class T>
NS48_KERNEL void times_real(Vec<W>& out, const Vec<W>& z, const T& x) {
  Vec<W> swapped;
  swap_pairs<W>(swapped, z);
  const Vec<W> p = x * z, q = 0.0 * swapped;
  first_second<W>(out, p - q, p + q);
}
template <int W, class T>
NS48_KERNEL void times_imaginary(Vec<W>& out, const Vec<W>& z, const T& f) {
  Vec<W> swapped;
  swap_pairs<W>(swapped, z);
  const Vec<W> p = 0.0 * z, q = f * swapped;
  first_second<W>(out, p - q, p + q);
}

// Kernel::chunk<V>(k, args...) over the complex entries k ... n - 1, V / 2 at
// a time, the widest V <= W first, the rest in narrower chunks.
template <int W, class Kernel, class... Args>
NS48_KERNEL void in_chunks(int k, int n, const Args&... args) {
  for (; k + W / 2 <= n; k += W / 2) Kernel::template chunk<W>(k, args...);
  if constexpr (W > 2) in_chunks<W / 2, Kernel>(k, n, args...);
}

#if NS48_SIMD_X86
template <class Kernel, class... Args>
[[gnu::target("avx2")]] decltype(auto) run_avx2(Args... args) {
  return Kernel::template run<4>(args...);
}
template <class Kernel, class... Args>
[[gnu::target("avx512f")]] decltype(auto) run_avx512(Args... args) {
  return Kernel::template run<8>(args...);
}
template <class Kernel, class... Args>
[[gnu::target("avx2")]] decltype(auto) run_avx512_on_avx2(Args... args) {
  return Kernel::template run<8>(args...);
}
#endif

// Kernel::run<W>(args...) at the width in use.
template <class Kernel, class... Args>
decltype(auto) dispatch(Args... args) {
#if NS48_SIMD_X86
  switch (simd()) {
    case Simd::avx512: return run_avx512<Kernel>(args...);
    case Simd::avx512_on_avx2: return run_avx512_on_avx2<Kernel>(args...);
    case Simd::avx2: return run_avx2<Kernel>(args...);
    case Simd::baseline: break;
  }
#endif
  return Kernel::template run<2>(args...);
}

}  // namespace ns48::detail
