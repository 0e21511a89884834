// The library's full interface: the local spectrum's road, one step of it.
#include <cmath>
#include <cstdio>
#include <vector>

#include "solver/interface.h"

int main() {
  ns48::Field u, F;
  u.at(1, 1) = u.at(-1, -1) = F.at(0, 2) = F.at(0, -2) = {1.0, 0.0};
  std::vector<double> J1(ns48::kDim * ns48::kDim), w(ns48::kDim * ns48::kDim), Ly(ns48::kDim);
  ns48::jacob(u.rows(), F.rows(), J1.data(), ns48::kConstantEnstrophy);
  ns48::ogs(J1.data(), Ly.data(), w.data(), 0);
  std::printf("largest growth factor %.6f, check %.6f\n", Ly[0], ns48::prova(w.data(), ns48::kDim));
  return 0;
}
