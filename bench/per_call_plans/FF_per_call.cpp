// The transforms as a plain reading of their contract: a new FFTW_ESTIMATE
// plan on every call. Compiled with the time step and the vector field into
// the namespace ns48_per_call_plans, it gives the benchmark its slow baseline.
#include <fftw3.h>

#include "solver/FF.h"
#include "solver/detail/direct_transforms.h"

namespace ns48 {
namespace {

void planned_per_call(const complex* V, complex* X, int sign) {
  auto* in = fftw_alloc_complex(256);
  auto* out = fftw_alloc_complex(256);
  fftw_plan plan = fftw_plan_dft_2d(16, 16, in, out, sign, FFTW_ESTIMATE);
  for (int i = 0; i < 256; ++i) {
    in[i][0] = V[i].re;
    in[i][1] = V[i].im;
  }
  fftw_execute(plan);
  for (int i = 0; i < 256; ++i) X[i] = {out[i][0], out[i][1]};
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}

}  // namespace

void FFT(const complex* V, complex* X) { planned_per_call(V, X, FFTW_FORWARD); }
void TFF(const complex* V, complex* X) { planned_per_call(V, X, FFTW_BACKWARD); }

// No grid runs a plan of the library's: the vector field takes FFT and TFF.
bool transforms_directly(const complex*, const complex*) { return false; }
void detail::FFT_window(const complex* V, complex*, complex* X) { FFT(V, X); }
void detail::TFF_window(const complex* V, complex* X) { TFF(V, X); }
bool detail::transforms_pruned() { return false; }

}  // namespace ns48
