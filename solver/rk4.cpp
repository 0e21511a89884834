#include "solver/rk4.h"

#include <cstring>

#include "solver/aux.h"
#include "solver/constants.h"
#include "solver/field.h"
#include "solver/friction.h"
#include "solver/friction_modes.h"
#include "solver/detail/rk_stages.h"
#include "solver/detail/simd.h"
#include "solver/detail/vector_field.h"

namespace ns48 {
namespace {

using detail::rk_h;
using detail::rk_h6;
using detail::rk_hh;
constexpr int nn0 = N0;

// The scratch fields of one step, in automatic storage like the grids of the
// vector field (20 KB): they exist for this call only, can never be missing,
// and cost no heap round trip (a calloc/free pair of this size added about
// 40 % to a step). They are not cleared: the vector field writes the window
// of a derivative, all of it the step reads, and Ytmp is cleared once, its
// window rewritten by each stage.
struct Scratch {
  complex data[5][nn0 * nn0];
  complex* rows[5][nn0];

  complex** field(int i) {
    for (int r = 0; r < nn0; ++r) rows[i][r] = &data[i][nn0 * r];
    return rows[i];
  }
};

// The step works on the mode window. Every derivative is exactly 0 outside
// it, so there the step would only add zeros: u keeps those entries as they
// are. The loops run over the window a row of 7 entries at a time, as
// vectors of complex numbers (simd.h), each lane with the operations of
// complessi.h in the order the entry-by-entry formula names them.
constexpr int kFirst = kCentre - N, kSide = 2 * N + 1;

// y <- Cadd(a, Cmul(RaC(s), b)) on the mode window.
struct Axpy {
  struct Rows {
    complex* y;
    const complex* a;
    const complex* b;
  };

  template <int W>
  NS48_KERNEL static void chunk(int k, const Rows& r, const double& s) {
    detail::Vec<W> a, b, sb;
    detail::load(a, r.a + k);
    detail::load(b, r.b + k);
    detail::times_real<W>(sb, b, s);
    const detail::Vec<W> y = a + sb;
    detail::store(r.y + k, y);
  }

  template <int W>
  NS48_KERNEL static void run(complex** y, const complex* const* a, double s,
                              const complex* const* b) {
    for (int r = kFirst; r < kFirst + kSide; ++r)
      detail::in_chunks<W, Axpy>(0, kSide, Rows{y[r] + kFirst, a[r] + kFirst, b[r] + kFirst}, s);
  }
};

void axpy(complex** y, const complex* const* a, double s, const complex* const* b) {
  detail::dispatch<Axpy>(y, a, s, b);
}

// u + h/6 k1 + h/6 (2 (k2 + k3)) + h/6 k4, in that order. Each entry of the
// new state depends on the same entry of u alone, and every stage is done,
// so it can replace u at once.
struct Combination {
  struct Rows {
    complex* u;
    const complex* k1;
    const complex* k2;
    const complex* k3;
    const complex* k4;
  };

  template <int W>
  NS48_KERNEL static void chunk(int k, const Rows& r) {
    detail::Vec<W> u, k1, k2, k3, k4, t1, twice, t23, t4;
    detail::load(u, r.u + k);
    detail::load(k1, r.k1 + k);
    detail::load(k2, r.k2 + k);
    detail::load(k3, r.k3 + k);
    detail::load(k4, r.k4 + k);
    detail::times_real<W>(t1, k1, rk_h6);
    detail::times_real<W>(twice, k2 + k3, 2.0);
    detail::times_real<W>(t23, twice, rk_h6);
    detail::times_real<W>(t4, k4, rk_h6);
    const detail::Vec<W> next = ((u + t1) + t23) + t4;
    detail::store(r.u + k, next);
  }

  template <int W>
  NS48_KERNEL static void run(complex** u, const complex* const* k1, const complex* const* k2,
                              const complex* const* k3, const complex* const* k4) {
    for (int r = kFirst; r < kFirst + kSide; ++r) {
      const Rows rows{u[r] + kFirst, k1[r] + kFirst, k2[r] + kFirst, k3[r] + kFirst,
                      k4[r] + kFirst};
      detail::in_chunks<W, Combination>(0, kSide, rows);
    }
  }
};

}  // namespace

void detail::unrescaled_step(complex** u, const complex* const* F, int lyap, double a0,
                             StageObserver* observer) {
  Scratch scratch;
  complex** dydX = scratch.field(0);
  complex** dY2 = scratch.field(1);
  complex** dY3 = scratch.field(2);
  complex** dY4 = scratch.field(3);
  complex** Ytmp = scratch.field(4);
  std::memset(scratch.data[4], 0, sizeof scratch.data[4]);  // all bits zero: 0 + 0i
  VectorField field;
  // The stage i state y, its friction coefficient a: observed, then evaluated.
  auto stage = [&](int i, const complex* const* y, double a, complex** dydt) {
    if (observer != nullptr) observer->stage(i, y, a);
    field.evaluate(y, F, dydt, a);
  };
  auto coefficient = [&](const complex* const* y) { return friction_coefficient(y, F, lyap); };

  // k1 = f(u)
  stage(0, u, a0, dydX);
  // k2 = f(u + h/2 k1)
  axpy(Ytmp, u, rk_hh, dydX);
  stage(1, Ytmp, coefficient(Ytmp), dY2);
  // k3 = f(u + h/2 k2)
  axpy(Ytmp, u, rk_hh, dY2);
  stage(2, Ytmp, coefficient(Ytmp), dY3);
  // k4 = f(u + h k3)
  axpy(Ytmp, u, rk_h, dY3);
  stage(3, Ytmp, coefficient(Ytmp), dY4);

  dispatch<Combination>(u, static_cast<const complex* const*>(dydX),
                        static_cast<const complex* const*>(dY2),
                        static_cast<const complex* const*>(dY3),
                        static_cast<const complex* const*>(dY4));
}

void detail::rescale_onto(complex** u, int lyap, double target) {
  switch (held_quantity(lyap)) {
    case Held::kEnstrophy: riscala(u, target); break;
    case Held::kEnergy: riscalak(u, target); break;
    case Held::kNothing: break;
  }
}

void rk(complex** u, const complex* const* F, int lyap) {
  rk(u, F, lyap, default_target(lyap));
}

void rk(complex** u, const complex* const* F, int lyap, double target) {
  rk(u, F, lyap, target, friction_coefficient(u, F, lyap));
}

void rk(complex** u, const complex* const* F, int lyap, double target, double a) {
  detail::unrescaled_step(u, F, lyap, a, nullptr);
  detail::rescale_onto(u, lyap, target);
}

}  // namespace ns48
