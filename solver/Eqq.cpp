#include "solver/Eqq.h"

#include <array>
#include <cstring>
#include <limits>

#include "solver/FF.h"
#include "solver/interface.h"
#include "solver/aux.h"
#include "solver/constants.h"
#include "solver/detail/direct_transforms.h"
#include "solver/friction.h"
#include "solver/detail/simd.h"
#include "solver/detail/vector_field.h"
#include "solver/detail/window.h"

namespace ns48 {
namespace {

using Grids = detail::VectorField::Grids;

int element(int k1, int k2) { return N0 * (k1 + kCentre) + (k2 + kCentre); }

// Per-mode tables of the window, indexed [k1 + N][2 (k2 + N) + lane]: each
// value twice, once for the real and once for the imaginary lane of u(k).
constexpr int kSide = 2 * N + 1;
using WindowTable = double[kSide][2 * kSide];

// The factors that turn u(k) into i * factor * u(k) on the spectral grids:
// n[p] / |k| with n = (k2, -k1) for the velocity, n[p] * |k| with n = (k1, k2)
// for the vorticity gradient. They depend on k only, so they are formed once.
// Mode (0, 0) gets factors 0: its entries are set apart.
struct ModeFactors {
  WindowTable velocity[2];
  WindowTable gradient[2];
  WindowTable scale;     // -1 / (|k| * 256), the normalisation of the product
  WindowTable norm2_of;  // |k|^2

  ModeFactors() {
    auto set = [](WindowTable& t, int k1, int k2, double x) {
      t[k1 + N][2 * (k2 + N)] = t[k1 + N][2 * (k2 + N) + 1] = x;
    };
    for_each_window_entry([&](int k1, int k2) {
      const bool centre = k1 == 0 && k2 == 0;
      const double k = std::sqrt(static_cast<double>(norm2(k1, k2)));
      const double nv[2] = {static_cast<double>(k2), static_cast<double>(-k1)};
      const double ng[2] = {static_cast<double>(k1), static_cast<double>(k2)};
      for (int p = 0; p < 2; ++p) {
        set(velocity[p], k1, k2, centre ? 0.0 : nv[p] / k);
        set(gradient[p], k1, k2, centre ? 0.0 : ng[p] * k);
      }
      set(scale, k1, k2, centre ? 0.0 : -1.0 / (k * 256.0));
      set(norm2_of, k1, k2, norm2(k1, k2));
    });
  }
};

const ModeFactors& mode_factors() {
  static const ModeFactors factors;
  return factors;
}

// The loops below run over the window a row of 7 modes at a time, on
// contiguous entries, as vectors of complex numbers (simd.h). Each lane takes
// the operations of the arithmetic of complessi.h that the mode-by-mode
// formula names, in its order; mode (0, 0) goes through them and is set
// apart after.

// V <- i * factor(k) * u(k) on the window, 0 at mode (0, 0). The entries of
// V outside the window stay zero.
struct SpectralPlane {
  template <int W>
  NS48_KERNEL static void chunk(int k, const complex* const& u, const double* const& factor,
                                complex* const& v) {
    detail::Vec<W> x, f, y;
    detail::load(x, u + k);
    detail::load(f, factor + 2 * k);
    detail::times_imaginary<W>(y, x, f);
    detail::store(v + k, y);
  }

  template <int W>
  NS48_KERNEL static void run(const complex* const* u, const WindowTable* factor, complex* V) {
    for (int k1 = -N; k1 <= N; ++k1) {
      const double* f = (*factor)[k1 + N];
      detail::in_chunks<W, SpectralPlane>(0, kSide, &at(u, k1, -N), f, &V[element(k1, -N)]);
    }
    V[element(0, 0)] = RaC(0.0);
  }
};

using Transforms = detail::VectorField::Transforms;

void physical_plane(const complex* const* u, Grids& g, const Transforms& t,
                    const WindowTable& factor, complex* plane) {
  detail::dispatch<SpectralPlane>(u, &factor, g.V);
  t.forward(g.V, g.stage, plane);
}

void velocity_and_gradient(const complex* const* u, Grids& g, const Transforms& t) {
  const ModeFactors& f = mode_factors();
  for (int p = 0; p < 2; ++p) physical_plane(u, g, t, f.velocity[p], g.U[p]);
  for (int p = 0; p < 2; ++p) physical_plane(u, g, t, f.gradient[p], g.UU[p]);
}

// The transforms of the grids of g: those of the mode window, without the
// test of the path, when every pair that evaluate transforms passes it; FFT
// and TFF otherwise. V is zero outside the window, and only the window of
// the product's spectrum is read.
Transforms transforms_for(Grids& g) {
  const bool direct = transforms_directly(g.V, g.stage) && transforms_directly(g.stage, g.U[0]) &&
                      transforms_directly(g.stage, g.U[1]) && transforms_directly(g.stage, g.UU[0]) &&
                      transforms_directly(g.stage, g.UU[1]) && transforms_directly(g.U[0], g.U[1]);
  if (direct) return {detail::FFT_window, detail::TFF_window};
  return {[](const complex* V, complex*, complex* X) { FFT(V, X); }, TFF};
}

// (-1)^(x1 + x2) at both lanes of grid point 16 x1 + x2: the sign that
// returns mode k of the product at entry k + 8.
constexpr std::array<double, 2 * N0 * N0> kSigns = [] {
  std::array<double, 2 * N0 * N0> s{};
  for (int x1 = 0; x1 < N0; ++x1)
    for (int x2 = 0; x2 < N0; ++x2)
      s[2 * (N0 * x1 + x2)] = s[2 * (N0 * x1 + x2) + 1] = (x1 + x2) % 2 == 0 ? 1.0 : -1.0;
  return s;
}();

// U[0] <- RaC((0 - s U0 UU0) - s U1 UU1) of the real parts, the advection
// product u . grad(omega) at every grid point with the sign s. Both lanes of
// a point take the formula, the imaginary one on the imaginary parts, and
// the imaginary lane is then set to 0. The product of a point replaces U[0]
// there once the four factors are read.
struct AdvectionProduct {
  template <int W>
  NS48_KERNEL static void run(Grids* g) {
    const detail::Vec<W> zero = {};
    for (int i = 0; i < N0 * N0; i += W / 2) {
      detail::Vec<W> s, u0, u1, w0, w1, product;
      detail::load(s, &kSigns[2 * i]);
      detail::load(u0, g->U[0] + i);
      detail::load(u1, g->U[1] + i);
      detail::load(w0, g->UU[0] + i);
      detail::load(w1, g->UU[1] + i);
      const detail::Vec<W> x = (0.0 - s * u0 * w0) - s * u1 * w1;
      detail::first_second<W>(product, x, zero);
      detail::store(g->U[0] + i, product);
    }
  }
};

// z -> 0 where |z| < Err, lane by lane, as clear_roundoff does.
template <int V>
NS48_KERNEL void clear_roundoff(detail::Vec<V>& z) {
  const detail::Vec<V> zero = {};
  z = ((z < Err) & (z > -Err)) ? zero : z;
}

// dudt(k) <- Cadd(Cadd(z, F(k)), Cmul(RaC(|k|^2 * (-a)), u(k))) on the window,
// z = Cmul(RaC(scale(k)), spectrum(k)) cleared of round-off; 0 at mode (0, 0).
struct Derivative {
  struct Row {
    const complex* u;
    const complex* F;
    const complex* spectrum;
    const double* scale;
    const double* norm2_of;
    complex* dudt;
  };

  template <int W>
  NS48_KERNEL static void chunk(int k, const Row& r, const double& minus_a) {
    detail::Vec<W> s, scale, u, F, w2, z, friction;
    detail::load(s, r.spectrum + k);
    detail::load(scale, r.scale + 2 * k);
    detail::times_real<W>(z, s, scale);
    clear_roundoff<W>(z);
    detail::load(u, r.u + k);
    detail::load(F, r.F + k);
    detail::load(w2, r.norm2_of + 2 * k);
    detail::times_real<W>(friction, u, w2 * minus_a);
    const detail::Vec<W> d = (z + F) + friction;
    detail::store(r.dudt + k, d);
  }

  template <int W>
  NS48_KERNEL static void run(const complex* const* u, const complex* const* F,
                              const complex* spectrum, double a, complex** dudt) {
    const ModeFactors& f = mode_factors();
    const double minus_a = -a;
    for (int k1 = -N; k1 <= N; ++k1) {
      const Row r{&at(u, k1, -N), &at(F, k1, -N), &spectrum[element(k1, -N)],
                  f.scale[k1 + N], f.norm2_of[k1 + N], &at(dudt, k1, -N)};
      detail::in_chunks<W, Derivative>(0, kSide, r, minus_a);
    }
    at(dudt, 0, 0) = RaC(0.0);
  }
};

}  // namespace

detail::VectorField::VectorField() : transforms_(transforms_for(g_)) {
  std::memset(g_.V, 0, sizeof g_.V);  // all bits zero: 0 + 0i
  std::memset(g_.stage, 0, sizeof g_.stage);
}

// The spectrum of the product goes into U[1], free once the product is
// formed, so that V keeps its zeros outside the window for the next
// evaluation.
void detail::VectorField::evaluate(const complex* const* u, const complex* const* F,
                                   complex** dudt, double a) {
  velocity_and_gradient(u, g_, transforms_);
  dispatch<AdvectionProduct>(&g_);
  transforms_.backward(g_.U[0], g_.U[1]);
  dispatch<Derivative>(u, F, static_cast<const complex*>(g_.U[1]), a, dudt);
}

double equazione(const complex* const* u, const complex* const* F, complex** dudt, int lyap) {
  zero(dudt);
  detail::VectorField field;
  field.evaluate(u, F, dudt, friction_coefficient(u, F, lyap));
  return 0.0;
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
