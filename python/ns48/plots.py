"""The plots of a run (matplotlib, written to PNG files)."""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from . import flow, spectra  # noqa: E402

VISCOSITY = 2.0**-11


def _bars(errors):
    """Error bars for errorbar(): None when any error is unknown (NaN)."""
    return None if errors is None or not np.all(np.isfinite(errors)) else errors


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
    left_out = [f"{r.tau:g}" for r in results if r.skipped is not None]
    if left_out:
        right.text(0.02, 0.97, f"left out (too few blocks): tau = {', '.join(left_out)}", transform=right.transAxes,
                   fontsize=7, va="top")
    _save(fig, path)


def running_mean(x):
    """The mean of x[0 .. i] for every i."""
    return np.cumsum(x) / np.arange(1, len(x) + 1)


OBSERVABLE_PANELS = [
    ("energy E", [("energy", 1.0)]),
    ("enstrophy En", [("enstrophy", 1.0)]),
    ("coefficient / nu", [("friction", VISCOSITY), ("alfa", VISCOSITY), ("alfak", VISCOSITY)]),
    ("sigma = -trace J", [("sigma", 1.0)]),
]


def _is_held(x):
    """True for a quantity the equation holds: constant to rounding."""
    return np.ptp(x) <= 1e-9 * np.abs(x).max()


def _show_held(ax, x):
    """Plain tick labels around a held value: the default offset axis would
    blow its rounding noise up to the full height of the panel."""
    ax.ticklabel_format(axis="y", useOffset=False)
    ax.set_ylim(x.mean() * 0.99, x.mean() * 1.01)


def observables_figure(run, path):
    """E, En, the friction coefficients (in units of the viscosity) and sigma
    against time, each with its running mean, so that a transient shows; a
    held quantity is one labelled line."""
    obs = run.observables
    panels = [(label, [(c, unit) for c, unit in cols if c in obs and np.isfinite(obs[c]).any()])
              for label, cols in OBSERVABLE_PANELS]
    panels = [p for p in panels if p[1]]
    fig, axes = plt.subplots(len(panels), 1, figsize=(9, 2.3 * len(panels)), sharex=True, squeeze=False)
    for ax, (label, columns) in zip(axes[:, 0], panels):
        for (column, unit), colour in zip(columns, ("C0", "C1", "C2")):
            x = obs[column] / unit
            if _is_held(x):
                ax.plot(obs["t"], x, color=colour, lw=2, label=f"{column} (held at {x[0]:.10g})")
                if len(columns) == 1:
                    _show_held(ax, x)
                continue
            ax.plot(obs["t"], x, color=colour, lw=0.5, alpha=0.5)
            ax.plot(obs["t"], running_mean(x), color=colour, lw=2, label=f"{column} (running mean)")
        ax.set_ylabel(label)
        ax.legend(fontsize=7, loc="best")
    axes[0, 0].set_title(run.label)
    axes[-1, 0].set_xlabel("t (time units)")
    _save(fig, path)


def _colours():
    return plt.rcParams["axes.prop_cycle"].by_key()["color"]


def energy_spectrum_figure(groups, path, shells=(1, 4, 5, 9)):
    """E(|k|) by shells of each group of replicas side by side (with error
    bars when known), and the energy of a few shells against time in each
    group's runs (one line per replica)."""
    fig, axes = plt.subplots(1, 1 + len(groups), figsize=(5 * (1 + len(groups)), 4), squeeze=False)
    left = axes[0, 0]
    for group in groups:
        found = spectra.group_energy_spectrum(group)
        if found is None:
            continue
        k2, mean, error, source = found
        left.errorbar(np.sqrt(k2), mean, _bars(error), fmt="o-", ms=4, capsize=2, label=f"{group.label}: {source}")
    left.set(yscale="log", xlabel="|k|", ylabel="E(|k|) (sum of |u(k)|^2 over the shell)", title="energy spectrum")
    left.legend(fontsize=7)
    for ax, group in zip(axes[0, 1:], groups):
        histories = [h for h in (spectra.shell_history(run) for run in group.runs) if h is not None]
        if not histories:
            ax.text(0.5, 0.5, f"{group.label}:\nno shells file and no snapshots", ha="center", transform=ax.transAxes)
            ax.axis("off")
            continue
        for s, colour in zip(shells, _colours()):
            for i, (t, rows, _) in enumerate(histories):
                ax.plot(t, rows[:, flow.SHELLS.index(s)], lw=0.8, color=colour,
                        label=f"|k|^2 = {s}" if i == 0 else None)
        ax.legend(fontsize=7)
        # Log scale: the outer shells hold a hundredth of the first one's energy.
        ax.set(yscale="log", xlabel="t (time units)", ylabel="shell energy",
               title=f"{group.label} ({histories[0][2]})")
    _save(fig, path)


def _kinds(groups):
    return [k for k in spectra.KINDS if any(spectra.group_spectrum(g, k) is not None for g in groups)]


def spectra_figure(groups, path):
    """The spectra (local, Lyapunov: those the runs have) of each group of
    replicas, overlaid, with error bars when known; below, when one group is
    viscous and the errors are known, each other group's difference from it
    in standard errors, exponent by exponent."""
    kinds = _kinds(groups)
    reference = [g for g in groups if g.viscous]
    compared = [g for g in groups if not g.viscous] if len(reference) == 1 else []
    rows = 2 if compared else 1
    fig, axes = plt.subplots(rows, len(kinds), figsize=(5.5 * len(kinds), 4.2 * rows), squeeze=False)
    for column, kind in enumerate(kinds):
        ax = axes[0, column]
        for group, colour in zip(groups, _colours()):
            found = spectra.group_spectrum(group, kind)
            if found is not None:
                ax.errorbar(np.arange(48), found[0], _bars(found[1]), fmt="o", ms=3, capsize=2, color=colour,
                            label=group.label)
        ax.axhline(0, color="k", lw=0.5)
        ax.set(xlabel="j", ylabel="lambda_j (per time unit)", title=f"{kind} spectrum")
        ax.legend(fontsize=7)
        if compared:
            _difference_panel(axes[1, column], reference[0], compared, kind)
    _save(fig, path)


def _difference_panel(ax, reference, groups, kind):
    base = spectra.group_spectrum(reference, kind)
    for group, colour in zip(groups, _colours()[1:]):
        found = spectra.group_spectrum(group, kind)
        if base is None or found is None:
            continue
        with np.errstate(invalid="ignore", divide="ignore"):
            z = (found[0] - base[0]) / np.hypot(found[1], base[1])
        if np.isfinite(z).any():
            ax.plot(np.arange(48), z, "o", ms=3, color=colour, label=f"{group.label} - {reference.label}")
    for level in (-2, 0, 2):
        ax.axhline(level, color="k", lw=0.5, ls="-" if level == 0 else ":")
    ax.set(xlabel="j", ylabel="difference / its error", title=f"{kind} spectrum: difference in standard errors")
    ax.legend(fontsize=7)


def pairs_figure(groups, path):
    """The pair half-sums (lambda_j + lambda_{47-j}) / 2 of each spectrum, with
    each group's pairing constant (sum / 48) as a band."""
    kinds = _kinds(groups)
    fig, axes = plt.subplots(1, len(kinds), figsize=(5.5 * len(kinds), 4.2), squeeze=False)
    for ax, kind in zip(axes[0], kinds):
        for group, colour in zip(groups, _colours()):
            found = spectra.group_spectrum(group, kind)
            if found is None:
                continue
            pairs, errors = spectra.half_sums(*found)
            constant = spectra.group_pairing_constant(group, kind)
            ax.errorbar(np.arange(24), pairs, _bars(errors), fmt="o", ms=3, capsize=2, color=colour,
                        label=f"{group.label}: constant {spectra.format_constant(constant.mean, constant.error)}")
            ax.axhline(constant.mean, color=colour, ls="--", lw=1)
            if np.isfinite(constant.error):
                ax.axhspan(constant.mean - constant.error, constant.mean + constant.error, color=colour, alpha=0.15)
        ax.set(xlabel="j", ylabel="(lambda_j + lambda_(47-j)) / 2", title=f"pair half-sums, {kind} spectrum")
        ax.legend(fontsize=7)
    _save(fig, path)


def convergence_figure(groups, path, exponents=(0, 1, 23, 24, 47)):
    """Running estimates of a few exponents against time, one panel per group
    and spectrum, one line per replica."""
    kinds = [k for k in spectra.KINDS if any(k in run.convergence for g in groups for run in g.runs)]
    fig, axes = plt.subplots(len(groups), len(kinds), figsize=(5.5 * len(kinds), 3.5 * len(groups)), squeeze=False)
    for row, group in zip(axes, groups):
        for ax, kind in zip(row, kinds):
            tables = [run.convergence[kind] for run in group.runs if kind in run.convergence]
            if not tables:
                ax.text(0.5, 0.5, f"no convergence.{kind}", ha="center", transform=ax.transAxes)
                continue
            for j, colour in zip(exponents, _colours()):
                for i, (t, estimates) in enumerate(tables):
                    ax.plot(t, estimates[:, j], lw=1, color=colour, label=f"lambda_{j}" if i == 0 else None)
            ax.set(xlabel="t (time units)", ylabel="running estimate", title=f"{group.label}, {kind}")
            ax.legend(fontsize=7)
    _save(fig, path)


def clv_figure(groups, path):
    """Left: the mean angle of each pair of covariant vectors j, 47 - j
    against j; right: the distribution of the hyperbolicity angle; one
    colour per group (see ns48.clv)."""
    from . import clv

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.5))
    for group in groups:
        pairs = clv.group_pair_angles(group)
        j = np.arange(clv.PAIRS)
        left.errorbar(j, [v.mean for v in pairs], yerr=_bars(np.array([v.error for v in pairs])), marker="o",
                      ms=3, capsize=2, label=group.label)
        hyper = clv.group_hyperbolicity(group)
        if hyper is not None:
            _, histogram, _ = hyper
            right.step(np.arange(len(histogram)) + 0.5, histogram / histogram.sum(), where="mid", label=group.label)
    left.set_xlabel("j")
    left.set_ylabel("angle of vectors j and 47 − j (degrees)")
    left.set_ylim(0, 90)
    right.set_xlabel("smallest angle between unstable and stable subspace (degrees)")
    right.set_ylabel("fraction of points per degree")
    right.set_xlim(0, 90)
    for ax in (left, right):
        ax.legend(fontsize=8)
    _save(fig, path)
