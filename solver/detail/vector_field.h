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
  // Clears the spectral grid and the stage grid, which every evaluation
  // keeps zero outside the mode window, and tests once that the transforms
  // run on the grids directly (they have the alignment for it).
  VectorField();

  // dudt <- the vector field of equazione on the mode window, mode (0, 0)
  // included (0 + 0i), bit for bit, a being the friction coefficient
  // friction_coefficient(u, F, lyap) of its mode; the entries of dudt outside
  // the window are not written. dudt is distinct from u and F.
  void evaluate(const complex* const* u, const complex* const* F, complex** dudt, double a);

  // The grids have the transforms' alignment, so every transform runs on
  // them directly, and the product reads the physical grids where the
  // forward transforms left them.
  struct Grids {
    // The spectral grid, input of the forward transforms, and the scratch of
    // their first stage.
    alignas(kGridAlignment) complex V[N0 * N0];
    alignas(kGridAlignment) complex stage[N0 * N0];
    // Real parts: the velocity U[p] and the vorticity gradient UU[p]; then
    // the product in U[0] and its spectrum in U[1].
    alignas(kGridAlignment) complex U[2][N0 * N0];
    alignas(kGridAlignment) complex UU[2][N0 * N0];
  };

  // FFT and TFF, or their forms for the mode window (direct_transforms.h):
  // forward(V, stage, X), backward(V, X).
  struct Transforms {
    void (*forward)(const complex* V, complex* stage, complex* X);
    void (*backward)(const complex* V, complex* X);
  };

 private:
  Grids g_;
  Transforms transforms_;
};

}  // namespace ns48::detail
