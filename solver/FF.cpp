#include "solver/FF.h"

#include <fftw3.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <type_traits>

#include "solver/Eqq.h"
#include "solver/aux.h"
#include "solver/constants.h"
#include "solver/plan_text.h"
#include "solver/window.h"

namespace ns48 {
namespace {

constexpr int kGrid = N0 * N0;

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

void transform(const complex* V, complex* X, int sign) {
  const fftw_plan plan = plan_for(sign);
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

}  // namespace

void FFT(const complex* V, complex* X) { transform(V, X, FFTW_FORWARD); }

void TFF(const complex* V, complex* X) { transform(V, X, FFTW_BACKWARD); }

std::string plan_text(bool forward) {
  char* text = fftw_sprint_plan(plan_for(forward ? FFTW_FORWARD : FFTW_BACKWARD));
  std::string description = text != nullptr ? text : "";
  std::free(text);
  return description;
}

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
