// rk built on transforms planned afresh on every call (see FF_per_call.cpp).
#pragma once

#include "solver/complessi.h"

namespace ns48_per_call_plans {

// Same layout as ns48::complex; the library sources are compiled into this
// namespace, so the types are distinct but interchangeable.
struct complex {
  double re;
  double im;
};

void rk(complex** u, const complex* const* F, int lyap);

inline void rk(ns48::complex** u, const ns48::complex* const* F, int lyap) {
  rk(reinterpret_cast<complex**>(u), reinterpret_cast<const complex* const*>(F), lyap);
}

}  // namespace ns48_per_call_plans
