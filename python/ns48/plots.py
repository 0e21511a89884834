"""The plots of a run (matplotlib, written to PNG files)."""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from . import flow, spectra  # noqa: E402

VISCOSITY = 2.0**-11


def _save(fig, path):
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def fluctuation_figure(results, path, histogram_points=None):
    """The test at each fitted tau against the line of slope 1, and the fitted
    slope against tau. `results` are fluctuation.TauResult; skipped ones are
    left out. histogram_points: {tau: (s, y, error)} from the histogram program."""
    fitted = [r for r in results if r.skipped is None]
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.5))
    top = max(r.s.max() for r in fitted)
    for r, colour in zip(fitted, plt.cm.viridis(np.linspace(0, 0.85, len(fitted)))):
        left.errorbar(r.s, r.y, r.dy, fmt="o", ms=3, color=colour, label=f"tau = {r.tau:g}")
        x = np.array([0, r.s.max()])
        left.plot(x, r.intercept + r.slope * x, color=colour, lw=1)
        if histogram_points and r.tau in histogram_points:
            s, y, e = histogram_points[r.tau]
            left.errorbar(s, y, e, fmt="x", ms=3, color=colour, alpha=0.4)
    left.plot([0, top], [0, top], "k--", lw=1, label="slope 1")
    left.set(xlabel="s = sigma_tau / <sigma>", ylabel="(ln P(s) - ln P(-s)) / (tau <sigma>)",
             title="fluctuation test (lines: fits" + ("; x: histogram program)" if histogram_points else ")"))
    left.legend(fontsize=8)
    right.errorbar([r.tau for r in fitted], [r.slope for r in fitted], [r.slope_error for r in fitted], fmt="o")
    right.axhline(1, color="k", ls="--", lw=1)
    right.set(xscale="log", xlabel="tau (time units)", ylabel="fitted slope", title="slope against tau")
    right.set_xticks([r.tau for r in fitted], [f"{r.tau:g}" for r in fitted])
    right.minorticks_off()
    _save(fig, path)
