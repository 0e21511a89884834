"""Checks the fluctuation-test fit on synthetic Gaussian series whose exact
slope is known: over many seeds, the fraction of fitted slopes within one and
two of their errors of the exact slope (0.683 and 0.954 if the errors are honest).

usage: ns48-validate-fluctuation [--seeds N] [--duration T] [--mean M] [--variance V]
                                 [--block-time T0] [--tau TAU ...]
"""

import numpy as np

from ns48 import cli, fluctuation


def main():
    p = cli.parser(__doc__)
    p.add_argument("--seeds", type=int, default=1000)
    p.add_argument("--duration", type=float, default=10000.0, help="time units per series")
    p.add_argument("--mean", type=float, default=1.0, help="mean of a series record")
    p.add_argument("--variance", type=float, default=4.0, help="variance of a series record")
    p.add_argument("--block-time", type=float, default=0.25, help="time units per series record")
    p.add_argument("--tau", type=float, nargs="+", default=[0.25, 0.5, 1, 2, 4])
    a = p.parse_args()
    records = int(round(a.duration / a.block_time))
    t = np.arange(1, records + 1) * a.block_time
    exact = fluctuation.exact_gaussian_slope(a.mean, a.variance, a.block_time)
    pulls = {tau: [] for tau in a.tau}
    for seed in range(a.seeds):
        sigma = np.random.default_rng(seed).normal(a.mean, np.sqrt(a.variance), records)
        for r in fluctuation.analyse([(t, sigma)], a.tau)[1]:
            if r.skipped is None:
                pulls[r.tau].append((r.slope - exact) / r.slope_error)
    print(f"{a.seeds} series of {records} Gaussian records (mean {a.mean:g}, variance {a.variance:g}, "
          f"{a.block_time:g} time units each); exact slope {exact:g}")
    print(f"{'tau':>6} {'fitted':>7} {'within 1 err':>13} {'within 2 err':>13} {'mean pull':>10} {'sd pull':>8}")
    for tau, x in pulls.items():
        x = np.array(x)
        if len(x) == 0:
            print(f"{tau:6g} {0:7d}   (no seed had enough negative blocks)")
            continue
        print(f"{tau:6g} {len(x):7d} {np.mean(abs(x) <= 1):13.3f} {np.mean(abs(x) <= 2):13.3f} "
              f"{x.mean():10.3f} {x.std():8.3f}")
    print("expected for honest errors:     0.683         0.954        0.000    1.000")


def run():
    """The command ns48-validate-fluctuation."""
    cli.run(main, "ns48-validate-fluctuation")


if __name__ == "__main__":
    run()
