// The drift test of a run: are its averages those of a stationary state, or
// does the run still relax from where it started? The counted window is cut
// into an early and a late half, and each observable's late mean is compared
// with its early one in units of their combined standard error.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "observables.h"

namespace simulate {

// |z| above this flags a run as not equilibrated. Chosen on viscous runs of
// 800 counted time units at f = 0.72 (an earlier form of
// scripts/validate-drift --simulate): of 12 started from a random state with
// a transient of 50 units, 10 exceed it (|z| 2.3 to 7.9); of 6 on the
// attractor, 1 does (|z| 0.4 to 3.9). Halves shorter than a few tau_int(E)
// (about 310 units) underestimate their errors, so equilibrated runs are
// flagged far more often than the threshold suggests (14-45 % of AR(1)
// series, scripts/validate-drift); a transient short against a half
// inflates that half's own error and can hide. The study-level test with a
// stated false-alarm rate is ns48.drift's.
inline constexpr double kDriftThreshold = 3.5;
// Fewer rows than this in a half: no test.
inline constexpr int kDriftMinRows = 16;
inline constexpr const char* kDriftRule =
    "a run is equilibrated when, for each of its slowest observables (the energy and the enstrophy, less "
    "the one the mode holds), the mean of the late half of the counted window differs from that of the "
    "early half by at most the threshold in units of their combined standard error (each half's from its "
    "own blocking analysis of the rows of observables)";

struct DriftTest {
  // By Scalar: (late - early) / sqrt(err_early^2 + err_late^2); none where it
  // cannot be computed (too few rows, an error that is unknown or zero, the
  // quantity the mode holds fixed).
  std::array<std::optional<double>, kScalars> z{};
  // Over the run's slowest observables: the largest |z| and its observable;
  // none when none of them has a z.
  std::optional<Scalar> worst;
  std::optional<bool> equilibrated;
};

// The test of a sampled series per observable, rows[r][Scalar], in time order.
DriftTest drift_test(const std::vector<std::array<double, kScalars>>& rows, ns48::FrictionMode mode);

// The rows of a run's observables file ("t" and one column per Scalar);
// empty when the file cannot be read or a row is malformed.
std::vector<std::array<double, kScalars>> read_observable_rows(const std::string& path);

}  // namespace simulate
