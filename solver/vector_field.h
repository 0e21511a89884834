// The vector field of equazione with a scratch that lasts over several
// evaluations, for the stages of rk. Internal to the library: drivers use
// Eqq.h.
#pragma once

#include "solver/FF.h"
#include "solver/complessi.h"
#include "solver/constants.h"

namespace ns48::detail {

class VectorField {
 public:
  // Clears the spectral grid, which every evaluation keeps zero outside the
  // mode window, and tests once that the transforms run on the grids
  // directly (they have the alignment for it).
  VectorField();

  // dudt <- the vector field of equazione on the mode window, mode (0, 0)
  // included (0 + 0i), bit for bit; the entries of dudt outside the window
  // are not written. dudt is distinct from u and F.
  void evaluate(const complex* const* u, const complex* const* F, complex** dudt, int lyap);

  // The grids have the transforms' alignment, so every transform runs on
  // them directly, and the product reads the physical grids where the
  // forward transforms left them.
  struct Grids {
    // The spectral grid, input of the forward transforms.
    alignas(kGridAlignment) complex V[N0 * N0];
    // Real parts: the velocity U[p] and the vorticity gradient UU[p]; then
    // the product in U[0] and its spectrum in U[1].
    alignas(kGridAlignment) complex U[2][N0 * N0];
    alignas(kGridAlignment) complex UU[2][N0 * N0];
  };

  // FFT and TFF, or their forms for the mode window (direct_transforms.h).
  using Transform = void (*)(const complex* V, complex* X);
  struct Transforms {
    Transform forward, backward;
  };

 private:
  Grids g_;
  Transforms transforms_;
};

}  // namespace ns48::detail
