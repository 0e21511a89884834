// Synthetic AR(1) series of unit variance and known correlation time, for
// checking the time-series statistics.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

#include "support/fields.h"

namespace ns48::testing {

// x_t = phi x_{t-1} + sqrt(1 - phi^2) e_t, started in its stationary law.
// The innovations e_t are sums of four uniforms scaled to unit variance:
// only exactly rounded operations, so the series has the same bits on every
// platform (std::normal_distribution and Box-Muller's log and cos do not),
// and the second moments below hold for any unit-variance innovations.
class Ar1 {
 public:
  Ar1(double tau, std::uint64_t seed)
      : phi_((2 * tau - 1) / (2 * tau + 1)), gain_(std::sqrt(1 - phi_ * phi_)), g_(seed), x_(innovation()) {}

  double next() {
    const double x = x_;
    x_ = phi_ * x_ + gain_ * innovation();
    return x;
  }

  // Standard deviation of the mean of n consecutive values.
  double exact_error(long long n) const {
    const double k = static_cast<double>(n);
    const double tail = 2 * phi_ * (1 - std::pow(phi_, k)) / (k * (1 - phi_) * (1 - phi_));
    return std::sqrt(((1 + phi_) / (1 - phi_) - tail) / k);
  }

  // Standard deviation of the mean of n increments x_{t+1} - x_t, (x_n - x_0) / n.
  double exact_increment_error(long long n) const {
    const double k = static_cast<double>(n);
    return std::sqrt(2 * (1 - std::pow(phi_, k))) / k;
  }

  // Variance of one increment x_{t+1} - x_t.
  double increment_variance() const { return 2 * (1 - phi_); }

 private:
  double innovation() { return (uniform(g_) + uniform(g_) + uniform(g_) + uniform(g_)) * std::sqrt(0.75); }

  double phi_, gain_;
  std::mt19937_64 g_;
  double x_;
};

}  // namespace ns48::testing
