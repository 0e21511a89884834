"""Plots of the exponent spectra of runs (viscous and reversible overlaid).

usage: ns48-plot-spectra RUN ... [--out DIR] [--exponents J ...]

Replicas among the RUNs (equal parameters but for the seed and the initial
state) are shown as one, combined by the rule of the study's tables
(ns48.ensemble): the plain mean of their values; its error the per-run
errors combined, sqrt(sum of squared errors) / n, where every replica's
error is reliable and the replica means agree with them (chi2 within the
2-error level), otherwise the spread of the replica means over sqrt(n).
Writes, into DIR (default plots):
  spectra.png      the local and the Lyapunov spectrum (those the runs have)
                   of every group, with the errors of summary.json when it has
                   them (else from the spectrum files, without error bars);
                   below, with one viscous group, each other group's
                   difference from it in standard errors, exponent by exponent;
  pairs.png        the pair half-sums (lambda_j + lambda_(D-1-j)) / 2 with
                   errors (1/2) sqrt(e_j^2 + e_(D-1-j)^2) (the two errors
                   taken as independent), and each group's pairing constant
                   sum / D (error: the summary's error of the sum / D) as a
                   band, D the number of exponents of the runs' truncation (48
                   at N = 3); a run of only the K largest exponents (simulate
                   --exponents K) has no pairs;
  convergence.png  running estimates of the exponents J (default the first
                   two, the middle pair and the last: 0 1 23 24 47 at N = 3)
                   against time, when the runs have convergence tables.
Prints the pairing constants and, for each group and spectrum, the pairing
test of ns48.pairing: the half-sums with errors from the replicas' spread
(from the run's errors for one run), the chi2 about their weighted mean with
its degrees of freedom and p-value, the pairs beyond 3 errors, the pairs of
zero exponents left out; for a group whose runs computed only their largest
exponents, one line saying the test needs the whole spectrum. Exit status:
0 done, 2 bad input (no run has a spectrum, an exponent J the runs lack).
"""
import os

import ns48
from ns48 import cli, pairing, spectra


def main():
    p = cli.parser(__doc__)
    p.add_argument("runs", nargs="+")
    p.add_argument("--out", default="plots")
    p.add_argument("--exponents", type=int, nargs="+")
    a = p.parse_args()
    runs = [ns48.load_run(path) for path in a.runs]
    counts = [run.exponent_count(kind) for run in runs for kind in run.spectra]
    if a.exponents and counts and any(not 0 <= j < min(counts) for j in a.exponents):
        raise ns48.InputError(f"--exponents {a.exponents}: the runs' exponents are numbered 0 ... {min(counts) - 1}")
    groups = spectra.replica_groups(runs)
    found = [(group, kind) for group in groups for kind in spectra.kinds()
             if spectra.group_spectrum(group, kind) is not None]
    if not found:
        raise ns48.InputError("none of the runs has a spectrum")
    for group, kind in found:
        constant = spectra.group_pairing_constant(group, kind)
        text = "none (not the whole spectrum)" if constant is None else spectra.format_constant(constant.mean,
                                                                                                constant.error)
        print(f"{group.label}, {kind} spectrum: pairing constant {text}")
        try:
            print("\n".join(pairing.describe(spectra.group_pairing_test(group, kind))))
        except ValueError as e:
            print(f"  pairing test: none, {e}")
    from ns48 import plots
    os.makedirs(a.out, exist_ok=True)
    for name, draw in (("spectra.png", plots.spectra_figure), ("pairs.png", plots.pairs_figure)):
        draw(groups, os.path.join(a.out, name))
        print(os.path.join(a.out, name))
    if any(run.convergence for run in runs):
        plots.convergence_figure(groups, os.path.join(a.out, "convergence.png"), a.exponents)
        print(os.path.join(a.out, "convergence.png"))
    else:
        cli.warn("no run has a convergence table: no convergence plot")
    return 0


def run():
    """The command ns48-plot-spectra."""
    cli.run(main, "ns48-plot-spectra")


if __name__ == "__main__":
    run()
