#include "solver/FF.h"

#include <fftw3.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <type_traits>

#include "solver/Eqq.h"
#include "solver/aux.h"
#include "solver/constants.h"
#include "solver/direct_transforms.h"
#include "solver/plan_text.h"
#include "solver/window.h"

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

// The planner is entered only here, once per direction and process; the
// initialisation of a function-local static is thread-safe.
fftw_plan plan_for(int sign) {
  static const Plan forward = make_plan(FFTW_FORWARD);
  static const Plan backward = make_plan(FFTW_BACKWARD);
  return sign == FFTW_FORWARD ? forward.get() : backward.get();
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

fftw_complex* as_fftw(complex* p) { return reinterpret_cast<fftw_complex*>(p); }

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
  fftw_execute_dft(plan_for(sign), as_fftw(const_cast<complex*>(V)), as_fftw(X));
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

void detail::FFT_direct(const complex* V, complex* X) { transform_directly(V, X, FFTW_FORWARD); }

void detail::TFF_direct(const complex* V, complex* X) { transform_directly(V, X, FFTW_BACKWARD); }

std::string plan_text(bool forward) {
  char* text = fftw_sprint_plan(plan_for(forward ? FFTW_FORWARD : FFTW_BACKWARD));
  std::string description = text != nullptr ? text : "";
  std::free(text);
  return description;
}

bool transforms_directly(const complex* V, const complex* X) { return runs_directly(V, X); }

double Massimo(const complex* const* u, const complex* const* F, int lyap) {
  complex** dudt = alloc_field();
  if (dudt == nullptr) return std::numeric_limits<double>::quiet_NaN();
  equazione(u, F, dudt, lyap);
  double f = 0.0;
  for_each_window_mode([&](int k1, int k2) {
    const double x = Cmod(at(dudt, k1, k2));
    const double y = Cmod(at(u, k1, k2));
    if (y != 0.0 && x / y > f) f = x / y;
  });
  free_field(dudt);
  return f;
}

}  // namespace ns48
