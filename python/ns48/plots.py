"""The plots of a run (matplotlib, written to PNG files)."""
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from . import spectra  # noqa: E402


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
    left out, each with its reason. histogram_points: {tau: (s, y, error)}
    from the histogram program, which covers 0 <= s <= 1.5 only: its crosses
    are drawn with the fits in a panel of their own over that range."""
    fitted = [r for r in results if r.skipped is None]
    fig, axes = plt.subplots(1, 3 if histogram_points else 2, figsize=(16 if histogram_points else 11, 4.8))
    left, right = axes[0], axes[-1]
    tests = (left, axes[1]) if histogram_points else (left,)
    colours = plt.cm.viridis(np.linspace(0, 0.8, len(fitted)))
    for r, colour in zip(fitted, colours):
        for ax in tests:
            ax.errorbar(r.s, r.y, r.dy, fmt="o", ms=4, color=colour, label=f"tau = {r.tau:g}")
            x = np.array([0, r.s.max()])
            ax.plot(x, r.intercept + r.slope * x, color=colour, lw=1)
    top = max(r.s.max() for r in fitted)
    left.plot([0, top], [0, top], "k--", lw=1, label="slope 1")
    left.set(xlabel="s = sigma_tau / <sigma>", ylabel="(ln P(s) - ln P(-s)) / (tau <sigma>)",
             title="fluctuation test (o: binned blocks; lines: fits)")
    left.legend(fontsize=8, loc="upper left")
    if histogram_points:
        _histogram_panel(axes[1], fitted, colours, histogram_points)
    right.errorbar([r.tau for r in fitted], [r.slope for r in fitted], [r.slope_error for r in fitted], fmt="o")
    right.axhline(1, color="k", ls="--", lw=1)
    right.set(xscale="log", xlabel="tau (time units)", ylabel="fitted slope", title="slope against tau")
    right.set_xticks([r.tau for r in fitted], [f"{r.tau:g}" for r in fitted])
    right.minorticks_off()
    left_out = [f"tau = {r.tau:g} left out: {r.skipped}" for r in results if r.skipped is not None]
    if left_out:
        right.text(0.02, 0.97, "\n".join(left_out), transform=right.transAxes, fontsize=7, va="top", wrap=True)
    _save(fig, path)


def _histogram_panel(ax, fitted, colours, histogram_points, end=1.6):
    """The range of the histogram program, 0 <= s <= 1.5: its points (x) beside
    the binned blocks and fits, scaled to what falls in the range."""
    ys = [y for r in fitted for s, y in zip(r.s, r.y) if s <= end]
    for r, colour in zip(fitted, colours):
        if r.tau in histogram_points:
            s, y, e = histogram_points[r.tau]
            ax.errorbar(s, y, e, fmt="x", ms=8, mew=1.5, capsize=2, color=colour, zorder=3)
            ys += list(y[s <= end])
    ax.plot([0, end], [0, end], "k--", lw=1)
    ax.set_xlim(0, end)
    if ys:
        ax.set_ylim(min(min(ys), 0) - 0.5, max(max(ys), end) + 0.5)
    ax.set(xlabel="s = sigma_tau / <sigma>", title="0 <= s <= 1.5 (x: histogram program)")


def running_mean(x):
    """The mean of x[0 .. i] for every i."""
    return np.cumsum(x) / np.arange(1, len(x) + 1)


# (label, [(column, unit)], reference): a panel with a reference value draws
# it as a line and is scaled to the running means, not to the raw series.
# The unit "viscosity" is the run's (its description's).
OBSERVABLE_PANELS = [
    ("energy E", [("energy", 1.0)], None),
    ("enstrophy En", [("enstrophy", 1.0)], None),
    ("coefficient / nu", [("friction", "viscosity"), ("alfa", "viscosity"), ("alfak", "viscosity")], 1.0),
    ("sigma = -trace J", [("sigma", 1.0)], None),
]


def _is_held(x):
    """True for a quantity the equation holds: constant to rounding."""
    return np.ptp(x) <= 1e-9 * np.abs(x).max()


def _show_held(ax, x):
    """Plain tick labels around a held value: the default offset axis would
    blow its rounding noise up to the full height of the panel."""
    ax.ticklabel_format(axis="y", useOffset=False)
    ax.set_ylim(x.mean() * 0.99, x.mean() * 1.01)


def _zoom_on_means(ax, means, reference):
    """Scale the panel to the running means after their first tenth (which
    swing with the few values they hold) and the reference value: the raw
    series, tens of times wider, would flatten them into a line."""
    tails = [m[len(m) // 10:] for m in means if len(m)]
    low = min([reference] + [float(np.nanmin(t)) for t in tails])
    high = max([reference] + [float(np.nanmax(t)) for t in tails])
    pad = max(0.25 * (high - low), 0.05 * abs(reference))
    ax.set_ylim(low - pad, high + pad)


def observables_figure(run, path):
    """E, En, the friction coefficients (in units of the viscosity) and sigma
    against time, each with its running mean, so that a transient shows; a
    held quantity is one labelled line. The coefficients' panel shows their
    running means against the line at 1 (the viscosity), the raw series
    clipped."""
    obs = run.observables
    units = {"viscosity": run.layout.viscosity}
    panels = [(label, [(c, units.get(unit, unit)) for c, unit in cols if c in obs and np.isfinite(obs[c]).any()],
               reference)
              for label, cols, reference in OBSERVABLE_PANELS]
    panels = [p for p in panels if p[1]]
    fig, axes = plt.subplots(len(panels), 1, figsize=(9, 2.3 * len(panels)), sharex=True, squeeze=False)
    for ax, (label, columns, reference) in zip(axes[:, 0], panels):
        means = []
        for (column, unit), colour in zip(columns, ("C0", "C1", "C2")):
            x = obs[column] / unit
            if _is_held(x):
                ax.plot(obs["t"], x, color=colour, lw=2, label=f"{column} (held at {x[0]:.10g})")
                if len(columns) == 1:
                    _show_held(ax, x)
                continue
            means.append(running_mean(x))
            ax.plot(obs["t"], x, color=colour, lw=0.5, alpha=0.5 if reference is None else 0.25)
            ax.plot(obs["t"], means[-1], color=colour, lw=2, label=f"{column} (running mean)")
        if reference is not None:
            ax.axhline(reference, color="k", lw=0.8, ls="--", label=f"{reference:g}")
            if means:
                _zoom_on_means(ax, means, reference)
                label += " (series clipped)"
        ax.set_ylabel(label)
        ax.legend(fontsize=7, loc="best")
    axes[0, 0].set_title(run.label)
    axes[-1, 0].set_xlabel("t (time units)")
    _save(fig, path)


def _colours():
    return plt.rcParams["axes.prop_cycle"].by_key()["color"]


def _grid(count, columns=2, size=(5.5, 4.2)):
    """A figure of `count` panels in rows of `columns`, and the panels as a
    flat list; the unused places of the last row hidden."""
    rows = -(-count // columns)
    fig, axes = plt.subplots(rows, columns, figsize=(size[0] * columns, size[1] * rows), squeeze=False)
    for ax in axes.flat[count:]:
        ax.axis("off")
    return fig, list(axes.flat[:count])


def energy_spectrum_figure(groups, path, shells=(1, 4, 5, 9)):
    """E(|k|) by shells of each group of replicas side by side (with error
    bars when known), and the energy of a few shells against time in each
    group's runs (one line per replica; a shell a run's truncation lacks is
    left out)."""
    fig, panels = _grid(1 + len(groups))
    left = panels[0]
    for group in groups:
        found = spectra.group_energy_spectrum(group)
        if found is None:
            continue
        k2, mean, error, source = found
        left.errorbar(np.sqrt(k2), mean, _bars(error), fmt="o-", ms=4, capsize=2, label=f"{group.label}: {source}")
    left.set(yscale="log", xlabel="|k|", ylabel="E(|k|) (sum of |u(k)|^2 over the shell)", title="energy spectrum")
    left.legend(fontsize=7)
    for ax, group in zip(panels[1:], groups):
        histories = [h for h in (spectra.shell_history(run) for run in group.runs) if h is not None]
        if not histories:
            ax.text(0.5, 0.5, f"{group.label}:\nno shells file and no snapshots", ha="center", transform=ax.transAxes)
            ax.axis("off")
            continue
        run_shells = group.runs[0].layout.shells
        for s, colour in zip([s for s in shells if s in run_shells], _colours()):
            for i, (t, rows, _) in enumerate(histories):
                ax.plot(t, rows[:, run_shells.index(s)], lw=0.8, color=colour,
                        label=f"|k|^2 = {s}" if i == 0 else None)
        ax.legend(fontsize=7)
        # Log scale: the outer shells hold a hundredth of the first one's energy.
        ax.set(yscale="log", xlabel="t (time units)", ylabel="shell energy",
               title=f"{group.label} ({histories[0][2]})")
    _save(fig, path)


def _kinds(groups):
    return [k for k in spectra.kinds() if any(spectra.group_spectrum(g, k) is not None for g in groups)]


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
                ax.errorbar(np.arange(len(found[0])), found[0], _bars(found[1]), fmt="o", ms=3, capsize=2, color=colour,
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
        if not np.isfinite(z).any():
            continue
        trusted = spectra.group_reliable(group, kind) & spectra.group_reliable(reference, kind)
        j = np.arange(len(z))
        ax.plot(j[trusted], z[trusted], "o", ms=4, color=colour, label=f"{group.label} - {reference.label}")
        ax.plot(j[~trusted], z[~trusted], "o", ms=4, color=colour, fillstyle="none",
                label=None if trusted.any() else f"{group.label} - {reference.label}")
    for level in (-2, 0, 2):
        ax.axhline(level, color="k", lw=0.5, ls="-" if level == 0 else ":")
    ax.set(xlabel="j", ylabel="difference / its error",
           title=f"{kind} spectrum: difference in standard errors\n(hollow: an error flagged not reliable)")
    ax.legend(fontsize=7)


def pairs_figure(groups, path):
    """The pair half-sums (lambda_j + lambda_{D-1-j}) / 2 of each spectrum, with
    the pairing test's errors, and each group's pairing constant (sum / D)
    as a band; a group whose runs computed only their largest exponents has
    no pairs and is named as such."""
    kinds = _kinds(groups)
    fig, axes = plt.subplots(1, len(kinds), figsize=(5.5 * len(kinds), 4.2), squeeze=False)
    for ax, kind in zip(axes[0], kinds):
        partial = []
        for group, colour in zip(groups, _colours()):
            try:
                found = spectra.group_half_sums(group, kind)
            except ValueError:
                partial.append(group.label)
                continue
            if found is None:
                continue
            pairs, errors = found
            constant = spectra.group_pairing_constant(group, kind)
            ax.errorbar(np.arange(len(pairs)), pairs, _bars(errors), fmt="o", ms=3, capsize=2, color=colour,
                        label=f"{group.label}: constant {spectra.format_constant(constant.mean, constant.error)}")
            ax.axhline(constant.mean, color=colour, ls="--", lw=1)
            if np.isfinite(constant.error):
                ax.axhspan(constant.mean - constant.error, constant.mean + constant.error, color=colour, alpha=0.15)
        ax.set(xlabel="j", ylabel="(lambda_j + lambda_(D-1-j)) / 2", title=f"pair half-sums, {kind} spectrum")
        if partial:
            ax.text(0.02, 0.02, "not whole spectra, no pairs: " + ", ".join(partial), transform=ax.transAxes,
                    fontsize=7, va="bottom", wrap=True)
        if ax.get_legend_handles_labels()[0]:
            ax.legend(fontsize=7)
    _save(fig, path)


def default_exponents(runs, kind):
    """The exponents a convergence figure shows by default: the first two,
    the middle pair and the last of the fewest exponents among the runs
    (0, 1, 23, 24, 47 of a whole 48-mode spectrum)."""
    count = min(run.exponent_count(kind) for run in runs)
    return tuple(sorted({0, 1, count // 2 - 1, count // 2, count - 1} & set(range(count))))


def convergence_figure(groups, path, exponents=None):
    """Running estimates of a few exponents (default_exponents when None)
    against the time counted since the transient, one panel per group and
    spectrum; colour: the exponent, line style: the replica."""
    kinds = [k for k in spectra.kinds() if any(k in run.convergence for g in groups for run in g.runs)]
    fig, axes = plt.subplots(len(groups), len(kinds), figsize=(6 * len(kinds) + 2, 3.8 * len(groups)), squeeze=False)
    styles = ("-", "--", ":", "-.")
    for row, group in zip(axes, groups):
        for ax, kind in zip(row, kinds):
            runs = [run for run in group.runs if kind in run.convergence]
            if not runs:
                ax.text(0.5, 0.5, f"no convergence.{kind}", ha="center", transform=ax.transAxes)
                continue
            shown = default_exponents(runs, kind) if exponents is None else exponents
            for j, colour in zip(shown, _colours()):
                for i, run in enumerate(runs):
                    t, estimates = run.convergence[kind]
                    ax.plot(t - run.counted_start, estimates[:, j], lw=1, color=colour, ls=styles[i % len(styles)],
                            label=f"lambda_{j}" if i == 0 else None)
            for i, run in enumerate(runs[:len(styles)]):
                ax.plot([], [], color="0.3", ls=styles[i], label=os.path.basename(os.path.normpath(run.path)))
            ax.set(xlabel="t since the transient (time units)", ylabel="running estimate",
                   title=f"{group.label}, {kind}")
        # One legend a row, outside the panels: the lines cross every height.
        row[-1].legend(*row[0].get_legend_handles_labels(), fontsize=8, loc="upper left", bbox_to_anchor=(1.02, 1))
    _save(fig, path)


def clv_figure(groups, path):
    """Left: the mean angle of each pair of covariant vectors j, D - 1 - j
    against j; right: the distribution of the hyperbolicity angle; one
    colour per group (see ns48.clv)."""
    from . import clv

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.5))
    for group in groups:
        pairs = clv.group_pair_angles(group)
        j = np.arange(len(pairs))
        left.errorbar(j, [v.mean for v in pairs], yerr=_bars(np.array([v.error for v in pairs])), marker="o",
                      ms=3, capsize=2, label=group.label)
        hyper = clv.group_hyperbolicity(group)
        if hyper is not None:
            _, histogram, _ = hyper
            right.step(np.arange(len(histogram)) + 0.5, histogram / histogram.sum(), where="mid", label=group.label)
    left.set_xlabel("j")
    left.set_ylabel("angle of vectors j and D − 1 − j (degrees)")
    left.set_ylim(0, 90)
    right.set_xlabel("smallest angle between unstable and stable subspace (degrees)")
    right.set_ylabel("fraction of points per degree")
    right.set_xlim(0, 90)
    for ax in (left, right):
        ax.legend(fontsize=8)
    _save(fig, path)
