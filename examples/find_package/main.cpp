// Ten steps of the constant-enstrophy flow from a single forced pair.
#include <cstdio>

#include "solver/solver.h"

int main() {
  ns48::complex** u = ns48::alloc_field();
  ns48::complex** F = ns48::alloc_field();
  u[9][8] = u[7][8] = {1.0, 0.0};            // mode (1, 0)
  u[10][7] = {0.5, 0.5};                     // mode (2, -1)
  u[6][9] = {0.5, -0.5};                     // and its mirror
  F[10][7] = F[6][9] = {0.65, 0.0};
  ns48::riscala(u, ns48::EN);
  for (int n = 0; n < 10; ++n) ns48::rk(u, F, 1);
  double E, En;
  ns48::EE(u, &E, &En);
  std::printf("E = %.14e  En = %.14e\n", E, En);
  ns48::free_field(u);
  ns48::free_field(F);
  return 0;
}
