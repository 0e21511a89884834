// The options of the covariant Lyapunov vectors (--clv): their checks and
// their lines in the options file.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "solver/constants.h"

namespace simulate {

// Checks the pass against the run and resolves a window left to its
// default (the run after both transients, in whole points). Throws
// UsageError: a --clv-... flag without --clv, --clv without the Lyapunov
// spectrum, a point interval that is no whole number of QR intervals,
// transients or a window that are no whole number of points, a pass longer
// than the run, a snapshot interval that is no whole number of points.
void check_clv(Options& o);

// "--clv", "--clv-forward T", ... with every time explicit; none without --clv.
std::vector<std::string> clv_recipe_lines(const ClvOptions& c);

// A number of steps in time units.
inline double clv_units(long long steps) { return static_cast<double>(steps) / ns48::HINV; }

// The steps of point k of the pass (point 0 begins the window).
inline long long clv_point_step(const ClvOptions& c, long long k) { return c.forward_steps + k * c.every_steps; }
// The points of the window, and the factors of the pass: one from each
// point of the window and of the backward transient to the next.
inline long long clv_window_points(const ClvOptions& c) { return c.window_steps / c.every_steps; }
inline long long clv_factors(const ClvOptions& c) { return (c.window_steps + c.backward_steps) / c.every_steps; }
// The step of the snapshot interval, which is --clv-every when not given.
inline long long clv_snapshot_every(const ClvOptions& c) {
  return c.snapshot_every > 0 ? c.snapshot_every : c.every_steps;
}

}  // namespace simulate
