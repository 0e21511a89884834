#include "solver/Eqq.h"

#include "solver/FF.h"
#include "solver/aux.h"
#include "solver/constants.h"
#include "solver/friction.h"
#include "solver/window.h"

namespace ns48 {
namespace {

struct Grids {
  complex V[256];
  complex X[256];
  double U[2][16][16];   // velocity components
  double UU[2][16][16];  // vorticity-gradient components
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

// plane[x1][x2] <- Re FFT of the spectral grid i * factor(k) * u(k). The
// entries of V outside the mode window stay zero from the caller's Zero(V),
// since FFT does not write its input.
void physical_plane(const complex* const* u, Grids& g, const WindowTable& factor,
                    double (&plane)[16][16]) {
  g.V[element(0, 0)] = RaC(0.0);
  for_each_window_mode([&](int k1, int k2) {
    g.V[element(k1, k2)] = Cmul(RaI(factor[k1 + N][k2 + N]), at(u, k1, k2));
  });
  FFT(g.V, g.X);
  for (int x1 = 0; x1 < 16; ++x1)
    for (int x2 = 0; x2 < 16; ++x2) plane[x1][x2] = g.X[16 * x1 + x2].re;
}

void velocity_and_gradient(const complex* const* u, Grids& g) {
  const ModeFactors& f = mode_factors();
  Zero(g.V);
  for (int p = 0; p < 2; ++p) physical_plane(u, g, f.velocity[p], g.U[p]);
  for (int p = 0; p < 2; ++p) physical_plane(u, g, f.gradient[p], g.UU[p]);
}

// V <- TFF of the advection product u . grad(omega), with the sign (-1)^(x1+x2)
// that returns mode k at entry k + 8. X is written whole and V is the output,
// so neither needs clearing first.
void advection_spectrum(Grids& g) {
  for (int x1 = 0; x1 < 16; ++x1) {
    for (int x2 = 0; x2 < 16; ++x2) {
      const double si = (x1 + x2) % 2 == 0 ? 1.0 : -1.0;
      g.X[16 * x1 + x2] =
          RaC((0.0 - si * g.U[0][x1][x2] * g.UU[0][x1][x2]) - si * g.U[1][x1][x2] * g.UU[1][x1][x2]);
    }
  }
  TFF(g.X, g.V);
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
