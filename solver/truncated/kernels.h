// The blocked kernels of the truncated path. Internal: truncated.cpp uses
// them, drivers do not see them.
//
// Each is compiled for AVX-512, AVX2 and the baseline (target_clones, chosen
// by the processor at load time). Their bits do not depend on the choice:
// the lanes of a vector hold independent results, every sum is taken in
// index order (a dot product in eight running lanes, added in a fixed tree),
// and nothing is contracted into a fused multiply-add.
#pragma once

namespace ns48::truncated::detail {

inline constexpr int kLanes = 8;  // every padded stride is a multiple of this

// out[r][i] = sum over c = 0 ... d-1, in that order, of W[r][c] * JT[c][i],
// for the k rows r and the ld columns i; W, JT and out have stride ld, a
// multiple of kLanes.
void multiply(const double* W, int k, int ld, const double* JT, int d, double* out);

// Modified Gram-Schmidt without pivoting of the k rows of W (stride ld, d
// entries), in row order, as truncated::qr_orthonormalise documents it. Each dot product runs in eight lanes, lane j
// taking the terms i = j mod 8 in order, the lanes then added as
// ((0+1)+(2+3))+((4+5)+(6+7)), then the terms past the last full vector.
int gram_schmidt(double* W, int k, int d, int ld, double* r);

// A run of consecutive output modes of one input mode in the quadratic part
// of the Jacobian: offsets of its first double in JT (the real row; the
// imaginary row follows at ld), in the gain tables and in the window for
// each partner, and its length in doubles (even).
struct CouplingRun {
  long out;
  long gains;
  long linear;
  long conjugate;
  int length;
};

// The real 2 x 2 blocks of the runs: for each pair of doubles j, j + 1 (one
// output mode), A = gl[j] (UL[j], UL[j + 1]) and B = gc[j] (UC[j], UC[j + 1])
// as complex numbers, and re[j, j + 1] = A + B, im[j, j + 1] = i (A - B).
void quadratic_jacobian(double* JT, int ld, const CouplingRun* runs, int count,
                        const double* linear_gains, const double* conjugate_gains,
                        const double* window);

// M[c][i] -= g[c] * x[i] for c < rows, i < d; M has stride ld.
void subtract_outer(double* M, int rows, int ld, const double* g, const double* x, int d);

// out[i] = a[i] + s * b[i] for i < n; out may be a.
void add_multiple(double* out, const double* a, double s, const double* b, long n);

// out[i] = a[i] + s * (2 * (b[i] + c[i])) for i < n; out may be a.
void add_twice_sum(double* out, const double* a, double s, const double* b, const double* c, long n);

// The instruction set the kernels run with.
const char* kernel_instruction_set();

}  // namespace ns48::truncated::detail
