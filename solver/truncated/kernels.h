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

// The output modes of one input mode in the quadratic part of the Jacobian,
// all of them in coordinate order: offsets of its first double in JT (the
// real row; the imaginary row follows at ld), in the gain tables and in the
// window for each partner, and its length in doubles (even).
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

// The direct triad sum works on blocks of up to kTriadBlock output doubles
// held in registers. A task is one input mode m and one partner (linear:
// u(s - m); conjugate: u(s + m)) reaching the block: offsets of the block's
// first double in a gain table and of its partner in the window, and of the
// factors of u(m) for that partner.
inline constexpr int kTriadBlock = 4 * kLanes;

struct TriadTask {
  long gains;
  long partner;
  long factors;
};

// The block at output double out, of vectors x kLanes doubles (vectors 1 to
// 4), reached by its tasks: first the linear ones, then the conjugate ones.
struct TriadBlock {
  long out;
  int vectors;
  int first_task;
  int linear_tasks;
  int conjugate_tasks;
};

// The factors of u(m) = 2 (x + i y) a task reads: x, then from double
// kLanes on, (-y, y) in every complex lane for the linear partner, (y, -y)
// for the conjugate one (its u(m) conjugated).
inline constexpr int kTriadFactors = 2 * kLanes;

// n(s) = sum over the tasks of block s, in their order, as complex numbers,
// of (g(s) U(s)) (x + i y), g the task's gains (0 where the partner is
// outside the window), U the partner's window entries and x + i y its
// factors: Re n += a_re x - a_im y, Im n += a_im x + a_re y with a = g U.
// The lanes are independent outputs, so every vector width gives the same
// bits.
void triad_sum(double* n, const TriadBlock* blocks, int count, const TriadTask* tasks,
               const double* linear_gains, const double* conjugate_gains, const double* window,
               const double* factors);

// M[c][i] -= g[c] * x[i] for c < rows, i < d; M has stride ld.
void subtract_outer(double* M, int rows, int ld, const double* g, const double* x, int d);

// out[i] = a[i] + s * b[i] for i < n; out may be a.
void add_multiple(double* out, const double* a, double s, const double* b, long n);

// out[i] = a[i] + s * (2 * (b[i] + c[i])) for i < n; out may be a.
void add_twice_sum(double* out, const double* a, double s, const double* b, const double* c, long n);

// The instruction set the kernels run with.
const char* kernel_instruction_set();

}  // namespace ns48::truncated::detail
