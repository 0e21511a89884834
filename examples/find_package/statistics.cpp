// The statistics of a time series alone: no solver, no FFTW.
#include <cstdio>
#include <vector>

#include "solver/statistics.h"

int main() {
  const ns48::Estimate e = ns48::analyse(std::vector<double>{1, 2, 3, 4});
  std::printf("mean = %g over %lld samples\n", e.mean, static_cast<long long>(e.count));
  return 0;
}
