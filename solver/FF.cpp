#include "solver/FF.h"

#include <fftw3.h>

#include <limits>
#include <memory>
#include <type_traits>

#include "solver/Eqq.h"
#include "solver/aux.h"

namespace ns48 {
namespace {

constexpr int kGrid = 256;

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
  return Plan(fftw_plan_dft_2d(16, 16, in.get(), out.get(), sign, FFTW_ESTIMATE));
}

// The planner is entered only here, once per direction and process; the
// initialisation of a function-local static is thread-safe.
fftw_plan plan_for(int sign) {
  static const Plan forward = make_plan(FFTW_FORWARD);
  static const Plan backward = make_plan(FFTW_BACKWARD);
  return sign == FFTW_FORWARD ? forward.get() : backward.get();
}

void transform(complex* V, complex* X, int sign) {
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

void FFT(complex* V, complex* X) { transform(V, X, FFTW_FORWARD); }

void TFF(complex* V, complex* X) { transform(V, X, FFTW_BACKWARD); }

double Massimo(complex** u, complex** F, int lyap) {
  complex** dudt = alloc_field();
  if (dudt == nullptr) return std::numeric_limits<double>::quiet_NaN();
  equazione(u, F, dudt, lyap);
  double f = 0.0;
  for (int k1 = -3; k1 <= 3; ++k1) {
    for (int k2 = -3; k2 <= 3; ++k2) {
      if (k1 == 0 && k2 == 0) continue;
      const double x = Cmod(dudt[k1 + 8][k2 + 8]);
      const double y = Cmod(u[k1 + 8][k2 + 8]);
      if (y != 0.0 && x / y > f) f = x / y;
    }
  }
  free_field(dudt);
  return f;
}

}  // namespace ns48
