"""The covariant Lyapunov vectors of runs made with simulate --clv.

usage: ns48-clv RUN ... [--out DIR]

Replicas among the RUNs are combined as in ns48-plot-spectra and the
study's tables (ns48.ensemble: the plain mean; the per-run errors combined,
sqrt(sum of squared errors) / n, where all are reliable and the replicas
agree with them, else the spread over sqrt(n)). Writes into DIR (default
plots):
  clv.md   per equation, the mean hyperbolicity angle (the smallest angle
           between the unstable and the stable subspace), the smallest seen,
           the fraction of points below 10 degrees, and the mean angle of
           each pair of vectors j, 47 - j, in degrees, with errors;
  clv.png  the pair angles against j, and the distribution of the
           hyperbolicity angle (the replicas' histograms summed), per equation.
Exit status: 0 done, 2 bad input (no run has clv.json).
"""
import os

import ns48
from ns48 import cli, clv


def main():
    p = cli.parser(__doc__)
    p.add_argument("runs", nargs="+")
    p.add_argument("--out", default="plots")
    a = p.parse_args()
    groups = clv.clv_groups([ns48.load_run(path) for path in a.runs])
    if not groups:
        raise ns48.InputError("none of the runs has clv.json (simulate --clv)")
    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "clv.md"), "w") as f:
        f.write(clv.markdown(groups))
    from ns48 import plots
    plots.clv_figure(groups, os.path.join(a.out, "clv.png"))
    print(os.path.join(a.out, "clv.md"))
    print(os.path.join(a.out, "clv.png"))
    return 0


def run():
    """The command ns48-clv."""
    cli.run(main, "ns48-clv")


if __name__ == "__main__":
    run()
