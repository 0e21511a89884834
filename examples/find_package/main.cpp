// Ten steps of the constant-enstrophy flow from a single forced pair.
#include <cstdio>

#include "solver/solver.h"

int main() {
  ns48::Field u, F;
  u.at(1, 0) = u.at(-1, 0) = {1.0, 0.0};
  u.at(2, -1) = {0.5, 0.5};
  u.at(-2, 1) = {0.5, -0.5};
  F.at(2, -1) = F.at(-2, 1) = {0.65, 0.0};
  ns48::riscala(u.rows(), ns48::EN);
  for (int n = 0; n < 10; ++n) ns48::rk(u.rows(), F.rows(), ns48::kConstantEnstrophy);
  double E, En;
  ns48::EE(u.rows(), &E, &En);
  std::printf("E = %.14e  En = %.14e\n", E, En);
  return 0;
}
