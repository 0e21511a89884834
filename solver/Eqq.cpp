#include "solver/Eqq.h"

#include <cstring>

#include "solver/FF.h"
#include "solver/aux.h"
#include "solver/constants.h"
#include "solver/friction.h"
#include "solver/window.h"

namespace ns48 {
namespace {

// The scratch of one evaluation, in automatic storage (20 KB). The grids have
// the transforms' alignment, so every transform runs on them directly, and
// the product reads the physical grids where the forward transforms left them.
struct Grids {
  // The spectral grid: input of the forward transforms, output of the backward one.
  alignas(kGridAlignment) complex V[N0 * N0];
  // Real parts: the velocity U[p] and the vorticity gradient UU[p].
  alignas(kGridAlignment) complex U[2][N0 * N0];
  alignas(kGridAlignment) complex UU[2][N0 * N0];
};

int element(int k1, int k2) { return N0 * (k1 + kCentre) + (k2 + kCentre); }

// Per-mode tables of the window, indexed [k1 + N][k2 + N].
constexpr int kSide = 2 * N + 1;
using WindowTable = double[kSide][kSide];

// The factors that turn u(k) into i * factor * u(k) on the spectral grids:
// n[p] / |k| with n = (k2, -k1) for the velocity, n[p] * |k| with n = (k1, k2)
// for the vorticity gradient. They depend on k only, so they are formed once.
struct ModeFactors {
  WindowTable velocity[2];
  WindowTable gradient[2];
  WindowTable scale;  // -1 / (|k| * 256), the normalisation of the product

  ModeFactors() {
    for_each_window_entry([&](int k1, int k2) {
      const double k = std::sqrt(static_cast<double>(norm2(k1, k2)));
      const double nv[2] = {static_cast<double>(k2), static_cast<double>(-k1)};
      const double ng[2] = {static_cast<double>(k1), static_cast<double>(k2)};
      for (int p = 0; p < 2; ++p) {
        velocity[p][k1 + N][k2 + N] = nv[p] / k;
        gradient[p][k1 + N][k2 + N] = ng[p] * k;
      }
      scale[k1 + N][k2 + N] = -1.0 / (k * 256.0);
    });
  }
};

const ModeFactors& mode_factors() {
  static const ModeFactors factors;
  return factors;
}

// plane <- FFT of the spectral grid i * factor(k) * u(k). The entries of V
// outside the mode window stay zero from the caller's clearing, since FFT
// does not write its input.
void physical_plane(const complex* const* u, Grids& g, const WindowTable& factor, complex* plane) {
  g.V[element(0, 0)] = RaC(0.0);
  for_each_window_mode([&](int k1, int k2) {
    g.V[element(k1, k2)] = Cmul(RaI(factor[k1 + N][k2 + N]), at(u, k1, k2));
  });
  FFT(g.V, plane);
}

void velocity_and_gradient(const complex* const* u, Grids& g) {
  const ModeFactors& f = mode_factors();
  std::memset(g.V, 0, sizeof g.V);  // all bits zero: 0 + 0i
  for (int p = 0; p < 2; ++p) physical_plane(u, g, f.velocity[p], g.U[p]);
  for (int p = 0; p < 2; ++p) physical_plane(u, g, f.gradient[p], g.UU[p]);
}

// V <- TFF of the advection product u . grad(omega), with the sign
// (-1)^(x1+x2) that returns mode k at entry k + 8. The product of a point
// replaces U[0] there once the four factors are read, and TFF writes V whole,
// so nothing needs clearing first.
void advection_spectrum(Grids& g) {
  complex* product = g.U[0];
  for (int x1 = 0; x1 < N0; ++x1) {
    for (int x2 = 0; x2 < N0; ++x2) {
      const int i = N0 * x1 + x2;
      const double si = (x1 + x2) % 2 == 0 ? 1.0 : -1.0;
      product[i] = RaC((0.0 - si * g.U[0][i].re * g.UU[0][i].re) - si * g.U[1][i].re * g.UU[1][i].re);
    }
  }
  TFF(product, g.V);
}

double clear_roundoff(double x) { return std::fabs(x) < Err ? 0.0 : x; }

}  // namespace

double equazione(const complex* const* u, const complex* const* F, complex** dudt, int lyap) {
  zero(dudt);
  Grids g;
  velocity_and_gradient(u, g);
  advection_spectrum(g);
  const double a = friction_coefficient(u, F, lyap);
  const ModeFactors& f = mode_factors();
  for_each_window_mode([&](int k1, int k2) {
    const double k2sq = norm2(k1, k2);
    complex z = Cmul(RaC(f.scale[k1 + N][k2 + N]), g.V[element(k1, k2)]);
    z.re = clear_roundoff(z.re);
    z.im = clear_roundoff(z.im);
    at(dudt, k1, k2) = Cadd(Cadd(z, at(F, k1, k2)), Cmul(RaC(k2sq * (-a)), at(u, k1, k2)));
  });
  return 0.0;
}

}  // namespace ns48
