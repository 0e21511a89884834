#include "solver/Eqq.h"

#include <cstring>

#include "solver/FF.h"
#include "solver/aux.h"
#include "solver/constants.h"

namespace ns48 {
namespace {

constexpr double kViscosity = 1.0 / rey;  // 2^-11

// The scratch of one evaluation, in automatic storage (20 KB). The grids have
// the transforms' alignment, so every transform runs on them directly, and
// the product reads the physical grids where the forward transforms left them.
struct Grids {
  // The spectral grid: input of the forward transforms, output of the backward one.
  alignas(kGridAlignment) complex V[256];
  // Real parts: the velocity U[p] and the vorticity gradient UU[p].
  alignas(kGridAlignment) complex U[2][256];
  alignas(kGridAlignment) complex UU[2][256];
};

int norm2(int k1, int k2) { return k1 * k1 + k2 * k2; }
int element(int k1, int k2) { return 16 * (k1 + 8) + (k2 + 8); }

// The factors that turn u(k) into i * factor * u(k) on the spectral grids:
// n[p] / |k| with n = (k2, -k1) for the velocity, n[p] * |k| with n = (k1, k2)
// for the vorticity gradient. They depend on k only, so they are formed once.
struct ModeFactors {
  double velocity[2][7][7];
  double gradient[2][7][7];
  double scale[7][7];  // -1 / (|k| * 256), the normalisation of the product

  ModeFactors() {
    for (int k1 = -3; k1 <= 3; ++k1) {
      for (int k2 = -3; k2 <= 3; ++k2) {
        const double k = std::sqrt(static_cast<double>(norm2(k1, k2)));
        const double nv[2] = {static_cast<double>(k2), static_cast<double>(-k1)};
        const double ng[2] = {static_cast<double>(k1), static_cast<double>(k2)};
        for (int p = 0; p < 2; ++p) {
          velocity[p][k1 + 3][k2 + 3] = nv[p] / k;
          gradient[p][k1 + 3][k2 + 3] = ng[p] * k;
        }
        scale[k1 + 3][k2 + 3] = -1.0 / (k * 256.0);
      }
    }
  }
};

const ModeFactors& mode_factors() {
  static const ModeFactors factors;
  return factors;
}

// plane <- FFT of the spectral grid i * factor(k) * u(k). The entries of V
// outside the mode window stay zero from the caller's clearing, since FFT
// does not write its input.
void physical_plane(complex** u, Grids& g, const double (&factor)[7][7], complex* plane) {
  for (int k1 = -3; k1 <= 3; ++k1) {
    for (int k2 = -3; k2 <= 3; ++k2) {
      if (k1 == 0 && k2 == 0) {
        g.V[element(k1, k2)] = RaC(0.0);
        continue;
      }
      g.V[element(k1, k2)] = Cmul(RaI(factor[k1 + 3][k2 + 3]), u[k1 + 8][k2 + 8]);
    }
  }
  FFT(g.V, plane);
}

void velocity_and_gradient(complex** u, Grids& g) {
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
  for (int x1 = 0; x1 < 16; ++x1) {
    for (int x2 = 0; x2 < 16; ++x2) {
      const int i = 16 * x1 + x2;
      const double si = (x1 + x2) % 2 == 0 ? 1.0 : -1.0;
      product[i] = RaC((0.0 - si * g.U[0][i].re * g.UU[0][i].re) - si * g.U[1][i].re * g.UU[1][i].re);
    }
  }
  TFF(product, g.V);
}

double friction(complex** u, complex** F, int lyap) {
  switch (lyap) {
    case 0:
    case 2: return kViscosity;
    case 1: return alfa(u, F);
    case 3: return alfak(u, F);
    default: return 0.0;
  }
}

double clear_roundoff(double x) { return std::fabs(x) < Err ? 0.0 : x; }

}  // namespace

double equazione(complex** u, complex** F, complex** dudt, int lyap) {
  zero(dudt);
  Grids g;
  velocity_and_gradient(u, g);
  advection_spectrum(g);
  const double a = friction(u, F, lyap);
  for (int k1 = -3; k1 <= 3; ++k1) {
    for (int k2 = -3; k2 <= 3; ++k2) {
      if (k1 == 0 && k2 == 0) continue;
      const double k2sq = norm2(k1, k2);
      complex z = Cmul(RaC(mode_factors().scale[k1 + 3][k2 + 3]), g.V[element(k1, k2)]);
      z.re = clear_roundoff(z.re);
      z.im = clear_roundoff(z.im);
      dudt[k1 + 8][k2 + 8] =
          Cadd(Cadd(z, F[k1 + 8][k2 + 8]), Cmul(RaC(k2sq * (-a)), u[k1 + 8][k2 + 8]));
    }
  }
  return 0.0;
}

}  // namespace ns48
