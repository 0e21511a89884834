#include "solver/rk4.h"

#include "solver/Eqq.h"
#include "solver/aux.h"
#include "solver/constants.h"
#include "solver/friction.h"
#include "solver/rk_stages.h"
#include "solver/window.h"

namespace ns48 {
namespace {

using detail::rk_h;
using detail::rk_h6;
using detail::rk_hh;
constexpr int nn0 = N0;

// The scratch fields of one step, in automatic storage like the grids of the
// vector field (20 KB): they exist for this call only, can never be missing,
// and cost no heap round trip (a calloc/free pair of this size added about
// 40 % to a step). They are not cleared: equazione writes every entry of a
// derivative, and Ytmp is cleared once, its window rewritten by each stage.
struct Scratch {
  complex data[5][nn0 * nn0];
  complex* rows[5][nn0];

  complex** field(int i) {
    for (int r = 0; r < nn0; ++r) rows[i][r] = &data[i][nn0 * r];
    return rows[i];
  }
};

// The step works on the mode window. Every derivative is exactly 0 outside
// it, so there the step would only add zeros: u keeps those entries as they are.

// y <- a + s * b on the mode window.
void axpy(complex** y, const complex* const* a, double s, const complex* const* b) {
  for_each_window_entry(
      [&](int k1, int k2) { at(y, k1, k2) = Cadd(at(a, k1, k2), Cmul(RaC(s), at(b, k1, k2))); });
}

}  // namespace

void detail::unrescaled_step(complex** u, const complex* const* F, int lyap,
                             StageObserver* observer) {
  Scratch scratch;
  complex** dydX = scratch.field(0);
  complex** dY2 = scratch.field(1);
  complex** dY3 = scratch.field(2);
  complex** dY4 = scratch.field(3);
  complex** Ytmp = scratch.field(4);
  zero(Ytmp);
  auto observe = [&](int i, const complex* const* y) {
    if (observer != nullptr) observer->stage(i, y);
  };

  // k1 = f(u)
  observe(0, u);
  equazione(u, F, dydX, lyap);
  // k2 = f(u + h/2 k1)
  axpy(Ytmp, u, rk_hh, dydX);
  observe(1, Ytmp);
  equazione(Ytmp, F, dY2, lyap);
  // k3 = f(u + h/2 k2)
  axpy(Ytmp, u, rk_hh, dY2);
  observe(2, Ytmp);
  equazione(Ytmp, F, dY3, lyap);
  // k4 = f(u + h k3)
  axpy(Ytmp, u, rk_h, dY3);
  observe(3, Ytmp);
  equazione(Ytmp, F, dY4, lyap);

  // u + h/6 k1 + h/6 (2 (k2 + k3)) + h/6 k4, in that order. Each entry of
  // the new state depends on the same entry of u alone, and every stage is
  // done, so it can replace u at once.
  for_each_window_entry([&](int k1, int k2) {
    const complex s1 = Cadd(at(u, k1, k2), Cmul(RaC(rk_h6), at(dydX, k1, k2)));
    const complex s2 =
        Cadd(s1, Cmul(RaC(rk_h6), Cmul(RaC(2.0), Cadd(at(dY2, k1, k2), at(dY3, k1, k2)))));
    at(u, k1, k2) = Cadd(s2, Cmul(RaC(rk_h6), at(dY4, k1, k2)));
  });
}

void detail::rescale_onto(complex** u, int lyap, double target) {
  if (lyap == kConstantEnstrophy) riscala(u, target);
  if (lyap == kConstantEnergy) riscalak(u, target);
}

void rk(complex** u, const complex* const* F, int lyap) {
  rk(u, F, lyap, lyap == kConstantEnergy ? Ee : EN);
}

void rk(complex** u, const complex* const* F, int lyap, double target) {
  detail::unrescaled_step(u, F, lyap, nullptr);
  detail::rescale_onto(u, lyap, target);
}

}  // namespace ns48
