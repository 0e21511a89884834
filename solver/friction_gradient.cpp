#include "solver/detail/friction_gradient.h"

#include "solver/friction.h"
#include "solver/detail/simd.h"
#include "solver/detail/window.h"

namespace ns48 {
namespace {

// With the reality condition al = sum over the upper half plane of
// w^n (fr x) / E, n = 1 and E = E4 for alfa, n = 0 and E = E2 for alfak;
// g.A <- its gradient, W coordinates at a time. Both parts of the forcing
// enter with sign +1.
struct FrictionGradientOf {
  template <int W>
  NS48_KERNEL static void run(detail::FrictionGradient* g, const double* fr, double E, bool enstrophy) {
    const double twice_al = 2 * g->al;
    for (int c = 0; c < kDim; c += W) {
      detail::Vec<W> wk, f, x, A;
      detail::load(wk, &g->w[c]);
      detail::load(f, &fr[c]);
      detail::load(x, &g->x[c]);
      if (enstrophy)
        A = (wk * f - twice_al * (wk * wk) * x) / E;
      else
        A = (f - twice_al * wk * x) / E;
      detail::store(&g->A[c], A);
    }
  }
};

}  // namespace

// The sums run over the mode window in the order in which ATR once summed
// the whole field after clearing it: the entries outside added only exact
// zeros, so the bits are the same.
detail::FrictionGradient detail::friction_gradient(const complex* const* u,
                                                   const complex* const* F, int ly, double al) {
  FrictionGradient g{};
  std::array<double, kDim> fr{};
  int s = 0;  // the traversal is in mode-number order
  for_each_upper_half_mode([&](int k1, int k2) {
    const complex z = at(u, k1, k2), f = at(F, k1, k2);
    g.x[2 * s] = z.re;
    g.x[2 * s + 1] = z.im;
    fr[2 * s] = f.re;
    fr[2 * s + 1] = f.im;
    g.w[2 * s] = g.w[2 * s + 1] = norm2(k1, k2);
    ++s;
  });
  g.al = al;
  if (ly != kConstantEnstrophy && ly != kConstantEnergy) return g;

  const bool enstrophy = ly == kConstantEnstrophy;
  double E = 0;
  for_each_window_entry([&](int k1, int k2) {
    const double wk = norm2(k1, k2);
    const double m = Cmod(at(u, k1, k2));
    E += enstrophy ? 0.5 * ((m * wk) * (m * wk)) : 0.5 * (m * m) * wk;
  });
  detail::dispatch<FrictionGradientOf>(&g, static_cast<const double*>(fr.data()), E, enstrophy);
  return g;
}

}  // namespace ns48
