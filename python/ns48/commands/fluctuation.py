"""The fluctuation test of the sigma series of a run, or of replicas pooled,
at several block lengths tau.

usage: ns48-fluctuation SOURCE ... [--tau TAU ...] [--out PNG] [--csv FILE]
                        [--histogram PROGRAM [--smooth D]]

Each SOURCE is a run directory (its series) or a series file ("t value"
records, sigma averaged over equal blocks). Several SOURCEs are replicas:
independent runs of the same parameters, whose blocks are pooled (each
series is cut into blocks of its own). For each tau (time units, a multiple
of the series block) it prints the fitted slope of (ln P(s) - ln P(-s)) /
(tau <sigma>) against s with its error, or why tau was left out (too few
blocks, too few negative blocks) and about how long a run would make it
usable. The plot (default fluctuation.png) shows the fitted taus only. With
--histogram, the histogram program's test (rescaled to tau) is drawn beside
the fit. Exit status: 0 done, 2 bad input, 3 no tau could be tested (no plot).
"""
import csv
import os

import ns48
from ns48 import cli, fluctuation

NOTHING_TESTED = 3
CORRELATED = 0.1  # lag-1 autocorrelation above which the errors are flagged as too small


def read_source(source):
    """(t, sigma) of a run directory or a series file; a series too short for
    any block is refused naming its source."""
    if os.path.isdir(source):
        run = ns48.load_run(source)
        if run.series is None:
            raise FileNotFoundError(f"{source}: the run has no series file")
        t, sigma = run.series
    else:
        t, sigma = ns48.read_series(source)
    try:
        fluctuation.series_block_time(t)
    except fluctuation.FluctuationError as e:
        raise fluctuation.FluctuationError(f"{source}: {e}") from None
    return t, sigma


def needed(r):
    """The run length a left-out tau would need, as text ("" when unknown)."""
    if r.needed_time is None:
        return ""
    if r.needed_time == float("inf"):
        return "; no estimate of the run length it needs (the blocks show no spread)"
    if r.replicas > 1:
        return (f": needs a run of about {r.needed_time:.3g} time units in all "
                f"({r.needed_time / r.replicas:.3g} per replica)")
    return f": needs a run of about {r.needed_time:.3g} time units"


def describe(r):
    if r.skipped is None:
        warning = (f"; consecutive blocks correlated ({r.lag1:.2f}): the error is too small"
                   if r.lag1 > CORRELATED else "")
        return (f"tau {r.tau:g}: {r.blocks} blocks, {r.negative} negative, bin width {r.width:.3g}: "
                f"slope {r.slope:.4g} +- {r.slope_error:.2g} (chi2 {r.chi2:.1f} for {r.dof} dof){warning}")
    return f"tau {r.tau:g}: left out: {r.skipped}{needed(r)}"


def write_csv(path, results):
    names = ["tau", "blocks", "negative", "replicas", "lag1", "width", "slope", "slope_error", "intercept", "chi2",
             "dof", "skipped", "needed_time"]
    with open(path, "w", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(names)
        for r in results:
            out.writerow(["" if getattr(r, n) is None else getattr(r, n) for n in names])


def main():
    p = cli.parser(__doc__)
    p.add_argument("sources", nargs="+", metavar="SOURCE")
    p.add_argument("--tau", type=float, nargs="+", default=[0.25, 0.5, 1, 2, 4])
    p.add_argument("--out", default="fluctuation.png")
    p.add_argument("--csv")
    p.add_argument("--histogram", metavar="PROGRAM", help="also run this histogram program at each fitted tau")
    p.add_argument("--smooth", type=int, default=1, help="histogram's smoothing half-width DD (default 1)")
    a = p.parse_args()
    series = [read_source(source) for source in a.sources]
    mean, results = fluctuation.analyse(series, a.tau)
    tau0 = fluctuation.common_block_time(series)
    records = sum(len(sigma) for _, sigma in series)
    pooled = f" from {len(series)} replicas pooled" if len(series) > 1 else ""
    print(f"<sigma> = {mean:.6g} over {records} records of {tau0:g} time units{pooled}")
    for r in results:
        print(describe(r))
    if a.csv:
        write_csv(a.csv, results)
    fitted = [r for r in results if r.skipped is None]
    if not fitted:
        cli.warn("no tau could be tested: no plot written")
        return NOTHING_TESTED
    points = None
    if a.histogram:
        values = [sigma for _, sigma in series]
        points = {r.tau: fluctuation.histogram_program_test(
                      fluctuation.pooled_blocks(values, fluctuation.blocks_of(tau0, r.tau)), r.tau, r.width,
                      a.histogram, a.smooth)
                  for r in fitted}
    from ns48 import plots
    plots.fluctuation_figure(results, a.out, points)
    print(f"plot: {a.out}")
    return 0


def run():
    """The command ns48-fluctuation."""
    cli.run(main, "ns48-fluctuation")


if __name__ == "__main__":
    run()
