#include "solver/rk4.h"

#include "solver/Eqq.h"
#include "solver/aux.h"
#include "solver/constants.h"
#include "solver/rk_stages.h"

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

// The step works on the rows and columns of the mode window, 5 ... 11. Every
// derivative is exactly 0 outside it, so there the step would only add zeros:
// u keeps those entries as they are.
constexpr int kFirst = 8 - N;
constexpr int kLast = 8 + N;

// y <- a + s * b on the mode window.
void axpy(complex** y, complex** a, double s, complex** b) {
  for (int r = kFirst; r <= kLast; ++r)
    for (int c = kFirst; c <= kLast; ++c) y[r][c] = Cadd(a[r][c], Cmul(RaC(s), b[r][c]));
}

}  // namespace

void detail::unrescaled_step(complex** u, complex** F, int lyap, StageObserver* observer) {
  Scratch scratch;
  complex** dydX = scratch.field(0);
  complex** dY2 = scratch.field(1);
  complex** dY3 = scratch.field(2);
  complex** dY4 = scratch.field(3);
  complex** Ytmp = scratch.field(4);
  zero(Ytmp);
  auto observe = [&](int i, complex** y) {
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
  for (int r = kFirst; r <= kLast; ++r) {
    for (int c = kFirst; c <= kLast; ++c) {
      const complex s1 = Cadd(u[r][c], Cmul(RaC(rk_h6), dydX[r][c]));
      const complex s2 =
          Cadd(s1, Cmul(RaC(rk_h6), Cmul(RaC(2.0), Cadd(dY2[r][c], dY3[r][c]))));
      u[r][c] = Cadd(s2, Cmul(RaC(rk_h6), dY4[r][c]));
    }
  }
}

void detail::rescale_onto(complex** u, int lyap, double target) {
  if (lyap == 1) riscala(u, target);
  if (lyap == 3) riscalak(u, target);
}

void rk(complex** u, complex** F, int lyap, double target) {
  detail::unrescaled_step(u, F, lyap, nullptr);
  detail::rescale_onto(u, lyap, target);
}

void rk(complex** u, complex** F, int lyap) { rk(u, F, lyap, lyap == 3 ? Ee : EN); }

}  // namespace ns48
