/*
 * Checks the --clv settings against the run and turns the settled ones back into option lines.
 * check_clv works in whole steps and goes from the flags to the point interval, then to the
 * lengths that must be multiples of it, and last to the fit into the run. It fills in an unset
 * window in place, so clv_recipe_lines has to come after it to print the window really used.
 */
#include "clv_options.h"

#include "solver/tangent.h"
#include "text.h"

namespace simulate {
namespace {


// A length of 0 passes, so either transient may be empty. The interval is a divisor here and must
// not be 0.
void check_whole_points(const char* flag, long long steps, long long every) {
  if (steps % every != 0)
    throw UsageError(format("%s: %.17g time units is not a whole number of points %.17g time units apart "
                            "(--clv-every)",
                            flag, clv_units(steps), clv_units(every)));
}

}  // namespace

void check_clv(Options& o) {
  ClvOptions& c = o.clv;
  if (!c.on) {
    if (c.given) throw UsageError("the --clv-... options need --clv");
    return;
  }
  if (!has_lyapunov(o.spectra))
    throw UsageError(std::string("--clv needs the Lyapunov spectrum, whose vectors it continues: give --spectra "
                                 "lyapunov or both, not ") +
                     spectra_name(o.spectra));
  // Factors come out of the QRs, so a point can only lie on a step that has one.
  if (c.every_steps % ns48::QR_INTERVAL != 0)
    throw UsageError(format("--clv-every: %lld steps is not a whole number of QR intervals of %d steps",
                            c.every_steps, ns48::QR_INTERVAL));
  check_whole_points("--clv-forward", c.forward_steps, c.every_steps);
  check_whole_points("--clv-backward", c.backward_steps, c.every_steps);
  // The pass is laid out from step 0 of the whole run, so its forward transient may overlap the
  // run's own --transient.
  const long long run = o.transient_steps + o.steps;
  const long long transients = c.forward_steps + c.backward_steps;
  if (c.window_steps == 0) {
    const long long rest = run > transients ? run - transients : 0;
    // Rounds down to whole points: a run of 1050 steps with transients of 300 and a point every
    // 100 leaves 750, hence a window of 700.
    c.window_steps = rest / c.every_steps * c.every_steps;
    if (c.window_steps == 0)
      throw UsageError(format("--clv: the run of %.17g time units leaves no window after the transients of "
                              "%.17g (--clv-forward) and %.17g (--clv-backward) time units",
                              clv_units(run), clv_units(c.forward_steps), clv_units(c.backward_steps)));
  }
  check_whole_points("--clv-window", c.window_steps, c.every_steps);
  // The first test keeps the difference in the second from going negative. Equality is allowed:
  // the pass may end on the run's last step.
  if (c.window_steps > run || transients > run - c.window_steps)
    throw UsageError(format("--clv: the transients of %.17g and %.17g time units and the window of %.17g do "
                            "not fit into the run of %.17g time units (--transient and --duration)",
                            clv_units(c.forward_steps), clv_units(c.backward_steps), clv_units(c.window_steps), clv_units(run)));
  // 0 stands for not given; clv_snapshot_every then falls back to the point interval.
  if (c.snapshot_every > 0) check_whole_points("--clv-snapshot-every", c.snapshot_every, c.every_steps);
}

std::vector<std::string> clv_recipe_lines(const ClvOptions& c) {
  if (!c.on) return {};
  std::vector<std::string> lines = {"--clv",
                                    "--clv-forward " + decimal(clv_units(c.forward_steps)),
                                    "--clv-window " + decimal(clv_units(c.window_steps)),
                                    "--clv-backward " + decimal(clv_units(c.backward_steps)),
                                    "--clv-every " + decimal(clv_units(c.every_steps))};
  if (c.keep_factors) lines.push_back("--clv-keep-factors");
  if (!c.vectors.empty()) {
    std::string list;
    for (int j : c.vectors) {
      // The comma goes before each entry but the first: vectors 0, 3 and 47 give "0,3,47".
      if (!list.empty()) list += ',';
      list += std::to_string(j);
    }
    lines.push_back("--clv-vectors " + list);
  }
  if (c.snapshot_every > 0) lines.push_back("--clv-snapshot-every " + decimal(clv_units(c.snapshot_every)));
  return lines;
}

}  // namespace simulate
