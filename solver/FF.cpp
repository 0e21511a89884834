#include "solver/FF.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "solver/constants.h"
#include "solver/detail/direct_transforms.h"
#include "solver/detail/plan_text.h"

namespace ns48 {
namespace {

constexpr int kGrid = N0 * N0;

// The plans run on `complex` grids in place of fftw_complex arrays.
static_assert(std::is_standard_layout_v<complex> && sizeof(complex) == sizeof(fftw_complex) &&
              alignof(complex) == alignof(double));

struct PlanDeleter {
  void operator()(fftw_plan p) const { fftw_destroy_plan(p); }
};
using Plan = std::unique_ptr<std::remove_pointer_t<fftw_plan>, PlanDeleter>;

struct BufferDeleter {
  void operator()(fftw_complex* b) const { fftw_free(b); }
};
using Buffer = std::unique_ptr<fftw_complex[], BufferDeleter>;

Buffer make_buffer() { return Buffer(fftw_alloc_complex(kGrid)); }

// An out-of-place 16 x 16 FFTW_ESTIMATE plan, made on buffers of the same
// alignment as those of every call, so that it may be run on them with the
// new-array execute.
Plan make_plan(int sign) {
  Buffer in = make_buffer();
  Buffer out = make_buffer();
  return Plan(fftw_plan_dft_2d(N0, N0, in.get(), out.get(), sign, FFTW_ESTIMATE));
}

// The transforms of the vector field, from one-dimensional plans. The 2-D
// plan transforms each row i1 along i2 (stride 1), out of place, then each
// column i2 along i1 (stride 16) in place. The vector field's spectral grid
// is zero outside the rows i1 = 5 ... 11 of the mode window, and it reads
// back only the columns i2 = 5 ... 11: its forward transform needs the first
// stage on those rows only, the rest of that stage being transforms of
// zeros, and its backward one the second stage on those columns only. The
// stages take the 8 rows or columns 4 ... 11, so that they start at the
// alignment of the full stage, which runs its codelet on two transforms at
// a time.
constexpr int kStageFirst = 4, kStageCount = 8;

// howmany transforms of length 16 of element stride `stride`, transform m at
// m * distance, from transform `first` on; out of place, or in place.
Plan make_stage_plan(int sign, int stride, int distance, int first, int howmany, bool in_place) {
  Buffer in = make_buffer();
  Buffer out = make_buffer();
  fftw_complex* src = in.get() + first * distance;
  fftw_complex* dst = (in_place ? in.get() : out.get()) + first * distance;
  int n = N0;
  return Plan(fftw_plan_many_dft(1, &n, howmany, src, nullptr, stride, distance, dst, nullptr, stride,
                                 distance, sign, FFTW_ESTIMATE));
}

struct StagePlans {
  Plan forward_rows = make_stage_plan(FFTW_FORWARD, 1, N0, kStageFirst, kStageCount, false);
  Plan forward_columns = make_stage_plan(FFTW_FORWARD, N0, 1, 0, N0, false);
  Plan backward_rows = make_stage_plan(FFTW_BACKWARD, 1, N0, 0, N0, false);
  Plan backward_columns = make_stage_plan(FFTW_BACKWARD, N0, 1, kStageFirst, kStageCount, true);
};

bool pruned_stages_agree(const Plan& forward, const Plan& backward, const StagePlans& stages);

// Every plan of the process. The planner is entered only here, once per
// process: the initialisation of a function-local static is thread-safe,
// and one static for all plans keeps two threads from planning at once.
struct Plans {
  Plan forward = make_plan(FFTW_FORWARD);
  Plan backward = make_plan(FFTW_BACKWARD);
  StagePlans stages;
  // Whether the vector field's transforms run on the stages: only when they
  // give the 2-D plans' bits.
  bool pruned = pruned_stages_agree(forward, backward, stages);
};

const Plans& plans() {
  static const Plans all;
  return all;
}

fftw_plan plan_for(int sign) { return sign == FFTW_FORWARD ? plans().forward.get() : plans().backward.get(); }

fftw_complex* as_fftw(const complex* p) { return reinterpret_cast<fftw_complex*>(const_cast<complex*>(p)); }

// The first stage on the rows 4 ... 11 into S, whose other rows hold +0,
// what the first stage makes of a row of zeros (pruned_stages_agree checks
// it); the second stage from S into X.
void forward_pruned(const StagePlans& p, const complex* V, complex* S, complex* X) {
  const int kept = N0 * kStageFirst;
  fftw_execute_dft(p.forward_rows.get(), as_fftw(V + kept), as_fftw(S + kept));
  fftw_execute_dft(p.forward_columns.get(), as_fftw(S), as_fftw(X));
}

// Columns 4 ... 11 of X get the transform; the others keep the first stage.
void backward_pruned(const StagePlans& p, const complex* V, complex* X) {
  fftw_execute_dft(p.backward_rows.get(), as_fftw(V), as_fftw(X));
  const complex* columns = X + kStageFirst;
  fftw_execute_dft(p.backward_columns.get(), as_fftw(columns), as_fftw(columns));
}

// Test grids of the checks, the same in every process: values of all signs
// over 41 binades (splitmix64), not drawn from rand(), whose state belongs to
// the caller.
class TestValues {
 public:
  double next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const double unit = static_cast<double>(z >> 11) * 0x1p-53;  // [0, 1)
    return std::ldexp(2.0 * unit - 1.0, static_cast<int>(z % 41) - 20);
  }

 private:
  std::uint64_t state_ = 0;
};

// Whether a and b have the same bits in the columns first ... first + count - 1.
bool same_bits(const fftw_complex* a, const fftw_complex* b, int first, int count) {
  for (int i1 = 0; i1 < N0; ++i1)
    if (std::memcmp(a + N0 * i1 + first, b + N0 * i1 + first, count * sizeof(fftw_complex)) != 0)
      return false;
  return true;
}

// The stages give the 2-D plans' bits: the forward transform of grids zero
// outside the rows 4 ... 11, the zero grid among them, and the columns
// 4 ... 11 of the backward transform of full grids; and a row of zeros comes
// out +0. The same codelets on the same data give the same bits whatever
// the data, so a few grids tell stages that match from stages that do not.
bool pruned_stages_agree(const Plan& forward, const Plan& backward, const StagePlans& stages) {
  if (!forward || !backward || !stages.forward_rows || !stages.forward_columns || !stages.backward_rows ||
      !stages.backward_columns)
    return false;
  Buffer V = make_buffer(), full = make_buffer(), pruned = make_buffer(), stage = make_buffer();
  auto* v = reinterpret_cast<complex*>(V.get());
  auto* x = reinterpret_cast<complex*>(pruned.get());
  auto* s = reinterpret_cast<complex*>(stage.get());
  std::fill(s, s + kGrid, RaC(0.0));
  TestValues values;
  constexpr int kGrids = 4;
  for (int g = 0; g < kGrids; ++g) {
    for (int i = 0; i < kGrid; ++i) {
      const int i1 = i / N0;
      const bool kept = g > 0 && kStageFirst <= i1 && i1 < kStageFirst + kStageCount;
      v[i] = kept ? complex{values.next(), values.next()} : RaC(0.0);
    }
    fftw_execute_dft(forward.get(), V.get(), full.get());
    forward_pruned(stages, v, s, x);
    if (!same_bits(full.get(), pruned.get(), 0, N0)) return false;
  }
  for (int g = 0; g < kGrids; ++g) {
    for (int i = 0; i < kGrid; ++i) v[i] = {values.next(), values.next()};
    fftw_execute_dft(backward.get(), V.get(), full.get());
    backward_pruned(stages, v, x);
    if (!same_bits(full.get(), pruned.get(), kStageFirst, kStageCount)) return false;
  }
  Buffer zeros = make_buffer(), transformed = make_buffer();
  std::memset(zeros.get(), 0, kGrid * sizeof(fftw_complex));
  std::memset(transformed.get(), 0xff, kGrid * sizeof(fftw_complex));
  const int kept = N0 * kStageFirst;
  fftw_execute_dft(stages.forward_rows.get(), zeros.get() + kept, transformed.get() + kept);
  return std::memcmp(zeros.get() + kept, transformed.get() + kept, N0 * kStageCount * sizeof(fftw_complex)) == 0;
}

int alignment_of(const void* p) {
  return fftw_alignment_of(static_cast<double*>(const_cast<void*>(p)));
}

// The FFTW alignment of the planning buffers: fftw_malloc gives every buffer
// the same one.
int plan_alignment() {
  static const int alignment = alignment_of(make_buffer().get());
  return alignment;
}

bool disjoint(const complex* V, const complex* X) {
  const auto v = reinterpret_cast<std::uintptr_t>(V);
  const auto x = reinterpret_cast<std::uintptr_t>(X);
  constexpr std::uintptr_t bytes = kGrid * sizeof(complex);
  return v + bytes <= x || x + bytes <= v;
}

// The new-array execute may run a plan on other arrays only when they are
// out of place like the plan's own and have their alignment. It is the same
// plan with the same codelets, so the bits are those of a run on its buffers.
bool runs_directly(const complex* V, const complex* X) {
  return disjoint(V, X) && alignment_of(V) == plan_alignment() && alignment_of(X) == plan_alignment();
}

// Through FFTW buffers: the input is copied out before X is written, so V and
// X may be the same grid, overlap, or have any alignment.
void transform_through_buffers(fftw_plan plan, const complex* V, complex* X) {
  // One block for both buffers: half the allocator traffic of two. The
  // output starts 4096 bytes in, so it keeps the block's alignment.
  Buffer block(fftw_alloc_complex(2 * kGrid));
  fftw_complex* in = block.get();
  fftw_complex* out = block.get() + kGrid;
  for (int i = 0; i < kGrid; ++i) {
    in[i][0] = V[i].re;
    in[i][1] = V[i].im;
  }
  fftw_execute_dft(plan, in, out);
  for (int i = 0; i < kGrid; ++i) X[i] = {out[i][0], out[i][1]};
}

// Out of place FFTW preserves the input: V is only read.
void transform_directly(const complex* V, complex* X, int sign) {
  fftw_execute_dft(plan_for(sign), as_fftw(V), as_fftw(X));
}

void transform(const complex* V, complex* X, int sign) {
  if (runs_directly(V, X))
    transform_directly(V, X, sign);
  else
    transform_through_buffers(plan_for(sign), V, X);
}

}  // namespace

void FFT(const complex* V, complex* X) { transform(V, X, FFTW_FORWARD); }

void TFF(const complex* V, complex* X) { transform(V, X, FFTW_BACKWARD); }

void detail::FFT_window(const complex* V, complex* S, complex* X) {
  const Plans& p = plans();
  if (p.pruned)
    forward_pruned(p.stages, V, S, X);
  else
    transform_directly(V, X, FFTW_FORWARD);
}

void detail::TFF_window(const complex* V, complex* X) {
  const Plans& p = plans();
  if (p.pruned)
    backward_pruned(p.stages, V, X);
  else
    transform_directly(V, X, FFTW_BACKWARD);
}

bool detail::transforms_pruned() { return plans().pruned; }

std::string plan_text(bool forward) {
  char* text = fftw_sprint_plan(plan_for(forward ? FFTW_FORWARD : FFTW_BACKWARD));
  std::string description = text != nullptr ? text : "";
  std::free(text);
  return description;
}

bool transforms_directly(const complex* V, const complex* X) { return runs_directly(V, X); }

}  // namespace ns48
