#!/usr/bin/python3
"""The results page (docs/results.md), its figures and the README's lines,
written from the exported data of the results study (docs/results/data/,
results_data.py) alone: no study and no build are needed, and the same data
give the same page byte for byte (`make results-page`). The numbers come
from results_read.py; this file only writes them.

usage: results_page.py --data DIR --out PAGE.md --figures FIGURES_DIR [--readme README.md]

FIGURES_DIR receives the page's figures, linked relative to PAGE. With
--readme, the page's one-line answers replace the lines between the
README's markers README_BEGIN and README_END. Exit 2 when DIR holds no
exported part.
"""
import argparse
import datetime
import math
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import results_read as read  # noqa: E402
from report import run_length  # noqa: E402
from run_files import cli, compare, ns48  # noqa: E402
from ns48 import distributions, pairing, verdicts  # noqa: E402

README_BEGIN, README_END = "<!-- results: begin -->", "<!-- results: end -->"
# PNGs without the software's name or a date, so that a rerun writes the same bytes
PNG_METADATA = {"Software": None}
PART_TITLES = {"precision": "precision part (`--spectra none`)", "spectra": "spectra part (Lyapunov spectrum, --clv)",
               "truncation": "across-truncation part (`--truncation N`, λ₀)"}


def value(v):
    return "n/a" if v is None else compare.format_value(v.mean, v.error)


def when(seconds):
    if not (isinstance(seconds, (int, float)) and math.isfinite(seconds)):
        return "unknown"
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def save(fig, path):
    fig.savefig(path, dpi=100, metadata=PNG_METADATA)
    plt.close(fig)


# ---------------------------------------------------------------- answers

def family_line(family):
    """The family's counts: tested, raw, Holm, BH, what chance gives, and its answer."""
    return f"{family.answer()}. {family.summary()}."


def answers(families, truncation):
    names = {"equivalence": "Equivalence of ensembles (reversible ⟨friction⟩ = viscous ⟨alfa(u)⟩ or ⟨alfak(u)⟩, "
                            "and the other averages)",
             "equality with nu": "Equality with ν (the further claim ⟨coefficient⟩/ν = 1)",
             "pairing": "Pairing of the Lyapunov exponents",
             "fluctuation relation": "Fluctuation relation (slope 1 over every τ jointly)",
             "drift": "Drift (paired late − early across the replicas)"}
    lines = ["## The answers in one line", ""]
    for i, (key, family) in enumerate(families.items(), 1):
        lines.append(f"{i}. **{names[key]}:** {family_line(family) if family else 'not computed: its part of the study is not in the data.'}")
    if truncation:
        readings = " ".join(line[2:] for line in gap_reading(truncation) if line.startswith("- "))
        lines.append(f"{len(families) + 1}. **Across the truncation (a first look, N = "
                     f"{', '.join(str(p.truncation) for p in truncation)}):** {readings}")
    return lines + [""]


# ---------------------------------------------------------------- header and provenance

def header(parts):
    lines = ["# Results", "",
             "*Written by `workflow/scripts/results_page.py` from the study's exported data in "
             "[results/data/](results/data/) alone; `make results-page` rewrites it, `make results` computes or "
             "extends the study and exports its data first.*", ""]
    for name in read.PARTS:
        part = parts.get(name)
        if part is None:
            lines.append(f"- **{PART_TITLES[name]}:** not in the data (not computed yet).")
            continue
        c = read.cost(part)
        complete = "complete" if part.status.get("complete") else "**not complete** (what had finished when exported)"
        cores = part.status.get("cores")
        wall = ""
        starts = part.provenance.get("starts") or []
        if starts and isinstance(part.status.get("finished"), float):
            hours = (part.status["finished"] - starts[0]) / 3600
            wall = f", {hours:.2f} h of wall time"
            if len(starts) > 1:  # grown since it was first started: the span holds the pauses between
                wall = f", {hours:.2f} h from its first start, over {len(starts)} starts of its workflow"
        lines.append(f"- **{PART_TITLES[name]}:** {complete}; started {when(starts[0] if starts else None)}, last run "
                     f"finished {when(part.status.get('finished'))}{wall}, on "
                     f"{cores if cores else 'an unrecorded number of'} cores (the workflow's); {c.runs} runs and "
                     f"{c.spin_ups} spin-ups, {c.core_hours:.1f} core-hours measured (each run's steps at its own "
                     f"measured speed, one core each, spin-ups included). {commits_line(part, c)}")
    return lines + [""]


def commits_line(part, c):
    main = part.provenance.get("commit", "unknown")
    others = {k: v for k, v in c.commits.items() if not main.startswith(k) and not k.startswith(main)}
    line = f"Computed by `simulate` of commit {main} on main"
    if others:
        line += "; runs computed by another commit: " + "; ".join(
            f"{k}: {', '.join(v)}" for k, v in sorted(others.items()))
    return line + "."


# ---------------------------------------------------------------- equivalence

def equivalence_section(forcings, family, nu, figures):
    lines = ["## 1. Equivalence of ensembles", "",
             "Each line tests one equality of docs/equivalence.md: the reversible ⟨friction⟩ against the viscous "
             "⟨alfa(u)⟩ (constant enstrophy) or ⟨alfak(u)⟩ (constant energy), the viscous side by the balance "
             "estimator (ns48.balance), and the average each equation does not hold; each series once (in a "
             "reversible run ⟨alfa(u)⟩ or ⟨alfak(u)⟩ is its friction, and σ follows it). Each difference is taken "
             "at the viscous mean of the held quantity, the slope's own error propagated; the correlation and the "
             "slope used are shown with it. Holm and BH are over the whole study's family.", "",
             f"**{family.summary()}.**", "",
             "| f | equality | reversible | viscous | difference | in errors | p | Holm | BH | verdict | "
             "correlation (replicas) | slope (runs) |", "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    verdict_of = {v.test.name: v for v in family.verdicts}
    for f in forcings:
        for t in f.tests:
            v = verdict_of[read.labelled(t.as_test(), f.label).name]
            slope = "none" if t.slope is None else f"{t.slope.value:.3g} ± {t.slope.error:.2g} ({t.slope.runs})"
            lines.append(f"| {f.label[1:]} | {t.equation}: ⟨{t.name}⟩ = viscous ⟨{t.against}⟩ | "
                         f"{value(t.reversible)} | {value(t.viscous)} | {compare.format_value(t.delta, t.error)} | "
                         f"{t.in_errors:+.1f} | {t.p:.2g} | {v.holm_p:.2g} | {v.bh_p:.2g} | {v.verdict} | "
                         f"{t.correlation:+.2f} ({t.correlation_replicas}) | {slope} |")
    lines += ["", "The viscous coefficients, by the balance estimator beside the plain mean (in units of ν):", "",
              "| f | ⟨alfa(u)⟩/ν balance | ⟨alfa(u)⟩/ν plain | ⟨alfak(u)⟩/ν balance | ⟨alfak(u)⟩/ν plain |",
              "|---|---|---|---|---|"]
    for f in forcings:
        plain = {q.name: compare.combined(f.groups[compare.viscous()], q) for q in compare.AVERAGES}
        lines.append(f"| {f.label[1:]} | {value(f.balance.get('alfa_nu'))} | {value(plain.get('alfa_nu'))} | "
                     f"{value(f.balance.get('alfak_nu'))} | {value(plain.get('alfak_nu'))} |")
    lines += ["", "### The further claim: equality with ν", "",
              "Equivalence does not predict ⟨coefficient⟩/ν = 1: that holds only as the fluctuations of the "
              "coefficients' denominators vanish (docs/equivalence.md), so a viscous ⟨alfa(u)⟩/ν ≠ 1 is by itself "
              "no failure of equivalence. Tested as a family of its own:", "", f"**{nu.summary()}.**", "",
              "| test | value / ν − 1 in errors | p | Holm | BH | verdict |", "|---|---|---|---|---|---|"]
    lines += [f"| {v.test.name} | {v.test.statistic:+.1f} | {v.test.p:.2g} | {v.holm_p:.2g} | {v.bh_p:.2g} | "
              f"{v.verdict} |" for v in nu.verdicts]
    friction_figure(forcings, os.path.join(figures, "friction.png"))
    return lines + ["", "![the reversible ⟨friction⟩/ν and the viscous balance estimates against f]"
                        "(figures/results/friction.png)", ""]


def friction_figure(forcings, path):
    fig, ax = plt.subplots(figsize=(7, 4.5))
    amplitudes = [float(f.label[1:]) for f in forcings]
    series = {}
    for f in forcings:
        for t in f.tests:
            if t.name == "friction_nu":
                series.setdefault(f"{t.equation} ⟨friction⟩/ν", {})[f.label] = t.reversible
                series.setdefault(f"viscous ⟨{t.against[:-3]}(u)⟩/ν (balance)", {})[f.label] = t.viscous
    for i, (name, values) in enumerate(sorted(series.items())):
        x = [a + 0.006 * (i - len(series) / 2) for a, f in zip(amplitudes, forcings) if f.label in values]
        ys = [values[f.label] for f in forcings if f.label in values]
        ax.errorbar(x, [v.mean for v in ys], [v.error for v in ys], fmt="o-", capsize=3, label=name)
    ax.axhline(1, color="k", ls="--", lw=1)
    ax.set(xlabel="forcing f", ylabel="coefficient / ν")
    ax.legend(fontsize=8)
    fig.tight_layout()
    save(fig, path)


# ---------------------------------------------------------------- pairing and vectors

def pairing_section(part, tests, family, figures):
    lines = ["## 2. Pairing of the Lyapunov exponents", ""]
    if part is None:
        return lines + ["The spectra part is not in the data yet.", ""]
    lines += ["The test (ns48.pairing) of a constant λ_j + λ_(47−j) over the replicas' half-sums, errors from the "
              "replicas' spread (the figure shows the same errors); its p-value counted on simulated exactly "
              "paired replica sets. Holm and BH over every forcing and equation.", "", f"**{family.summary()}.**",
              "", "| f | equation | pairs tested | constant | χ² / dof | p | Holm | BH | verdict |",
              "|---|---|---|---|---|---|---|---|---|"]
    for (label, name, t), v in zip(tests, family.verdicts):
        lines.append(f"| {label[1:]} | {name} | {len(t.tested)} | {t.constant:.4g} ± {t.constant_error:.2g} | "
                     f"{t.chi2:.1f} / {t.degrees} | {pairing.p_text(t)} | {v.holm_p:.2g} | {v.bh_p:.2g} | "
                     f"{v.verdict} |")
    for label in part.labels():
        groups = read.replica_groups(part, label)
        if pairs_figure(groups, os.path.join(figures, f"pairs-{label}.png")):
            lines += ["", f"![pair half-sums with the test's errors, f = {label[1:]}](figures/results/pairs-{label}.png)"]
    return lines + [""]


def pairs_figure(groups, path):
    found = [(g.label, read.spectra.group_half_sums(g, "lyapunov")) for g in groups]
    found = [(name, h) for name, h in found if h is not None]
    if not found:
        return False
    fig, ax = plt.subplots(figsize=(7, 4))
    for i, (name, (sums, errors)) in enumerate(found):
        j = np.arange(len(sums)) + 0.15 * (i - len(found) / 2)
        ax.errorbar(j, sums, None if errors is None else errors, fmt="o", ms=3, capsize=2, label=name)
    ax.set(xlabel="pair j (λ_j + λ_(47−j)) / 2", ylabel="half-sum")
    ax.legend(fontsize=8)
    fig.tight_layout()
    save(fig, path)
    return True


def vectors_section(found, figures):
    lines = ["## 4. Covariant Lyapunov vectors", ""]
    if not found:
        return lines + ["No clv.json in the data (the spectra part is not in it yet).", ""]
    lines += ["Per forcing and equation, replicas combined, in degrees: the hyperbolicity angle (smallest angle "
              "between the unstable and the stable subspace) with the near-zero band left out and for the splits "
              "without it (u unstable vectors, u − 1 and u + 1), how many vectors the two backward starts agree on "
              "(per replica), and the pair angles (docs/clv.md).", "",
              "| f | equation | hyperbolicity, band left out | smallest | without the band (split: angle) | "
              "vectors the starts agree on | pair angles (j = 0 … 23) |", "|---|---|---|---|---|---|---|"]
    for v in found:
        h = v.hyperbolicity
        splits = "; ".join(f"{name} = {span(counts)}: {value(x)}" for name, x, counts in v.without_band) or "n/a"
        agree = ", ".join("?" if a is None else str(a) for a in v.agreeing)
        pairs = ", ".join(f"{p.mean:.1f}" for p in v.pair_angles or [])
        lines.append(f"| {v.label[1:]} | {v.equation} | {value(h[0]) if h else 'n/a'} | "
                     f"{'n/a' if h is None else f'{h[2]:.2f}'} | {splits} | {agree} of {v.vectors} | {pairs} |")
    hyperbolicity_figure(found, os.path.join(figures, "hyperbolicity.png"))
    return lines + ["", "![the hyperbolicity angle's histogram over its own range](figures/results/hyperbolicity.png)",
                    ""]


def span(counts):
    """The replicas' unstable counts of one split: "24", or "23–25" where they differ."""
    return str(counts[0]) if counts[0] == counts[-1] else f"{counts[0]}–{counts[-1]}"


def hyperbolicity_figure(found, path):
    """clv.json's histogram (bins of one degree) drawn over the bins that hold points only."""
    fig, ax = plt.subplots(figsize=(7, 4))
    shown = [(v, np.asarray(v.hyperbolicity[1], float)) for v in found if v.hyperbolicity]
    used = [i for _, h in shown for i in np.flatnonzero(h)]
    low, high = (min(used), max(used) + 1) if used else (0, 1)
    for v, h in shown:
        total = h.sum() or 1
        ax.step(np.arange(low, high + 1), np.append(h[low:high], h[high - 1]) / total, where="post",
                label=f"f = {v.label[1:]}, {v.equation}")
    ax.set(xlim=(low, high), xlabel="hyperbolicity angle (degrees, bins of 1°)", ylabel="fraction of points")
    ax.legend(fontsize=7)
    fig.tight_layout()
    save(fig, path)


# ---------------------------------------------------------------- fluctuation and drift

def fluctuation_section(rows, family, slopes, figures):
    lines = ["## 3. Fluctuation relation", "",
             "The joint test of slope 1 over every fitted τ per forcing and reversible equation (the mean slope "
             "and its trend with τ against (1, 0), bootstrap over chunks of the replicas' σ series; "
             "ns48.fluctuation.joint_slope_test); Holm and BH over the family.", "", f"**{family.summary()}.**", "",
             "| f | equation | τ | mean slope | trend per unit τ | χ² / dof | p | Holm | BH | verdict |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for r, v in zip(rows, family.verdicts):
        lines.append(f"| {r['forcing'][1:]} | {read.equation_name(int(r['mode']))} | {r['taus']} | "
                     f"{compare.format_value(read.number(r['mean_slope']), read.number(r['mean_error']))} | "
                     f"{compare.format_value(read.number(r['trend']), read.number(r['trend_error']))} | "
                     f"{read.number(r['chi2']):.1f} / {r['dof']} | {v.test.p:.2g} | {v.holm_p:.2g} | {v.bh_p:.2g} | "
                     f"{v.verdict} |")
    if slopes:
        taus = [read.number(r["tau"]) for r in next(iter(slopes.values()))]
        lines += ["", "The slopes per τ (± their fit's error; deviation from 1 in errors):", "",
                  "| f | equation | " + " | ".join(f"τ = {t:g}" for t in taus) + " |",
                  "|---|---|" + "---|" * len(taus)]
        for (label, mode), rs in slopes.items():
            lines.append(f"| {label[1:]} | {read.equation_name(mode)} | " + " | ".join(slope_cell(r) for r in rs)
                         + " |")
        slopes_figure(slopes, os.path.join(figures, "fluctuation-slopes.png"))
        lines += ["", "![fitted slope against τ](figures/results/fluctuation-slopes.png)"]
    return lines + [""]


def slope_cell(r):
    if r["skipped"]:
        return "left out"
    slope, error = read.number(r["slope"]), read.number(r["slope_error"])
    return f"{slope:.3f} ± {error:.3f} ({(slope - 1) / error:+.1f})"


def slopes_figure(slopes, path):
    modes = sorted({m for _, m in slopes})
    fig, axes = plt.subplots(1, len(modes), figsize=(11, 4.5), squeeze=False)
    for ax, mode in zip(axes[0], modes):
        series = [(label, rows) for (label, m), rows in slopes.items() if m == mode]
        for i, (label, rows) in enumerate(series):
            fitted = [r for r in rows if not r["skipped"]]
            shift = 1.04 ** (i - (len(series) - 1) / 2)  # side by side at each tau on the log axis
            ax.errorbar([read.number(r["tau"]) * shift for r in fitted], [read.number(r["slope"]) for r in fitted],
                        [read.number(r["slope_error"]) for r in fitted], fmt="o-", capsize=3, label=f"f = {label[1:]}")
        ax.axhline(1, color="k", ls="--", lw=1)
        ax.set(xscale="log", xlabel="τ (time units)", ylabel="fitted slope", title=read.equation_name(mode))
        ax.legend(fontsize=8)
    fig.tight_layout()
    save(fig, path)


def drift_section(rows, family):
    lines = ["## 5. Drift", "",
             "Per forcing, equation and quantity, the paired test of late − early half means across the "
             "independent replicas (Student-t, n − 1 degrees of freedom; ns48.drift.replicas_test): its "
             f"false-alarm rate is its level, {ns48.drift.LEVEL:.3g}, on equilibrated replicas (docs/study.md "
             "has the validation figures); the per-run flags of table.csv are not used.", "",
             f"**{family.summary()}.**", "", "| f | equation | quantity | late − early | t (dof) | p | Holm | verdict |",
             "|---|---|---|---|---|---|---|---|"]
    for r, v in zip(rows, family.verdicts):
        lines.append(f"| {r['forcing'][1:]} | {read.equation_name(int(r['mode']))} | {r['quantity']} | "
                     f"{compare.format_value(read.number(r['difference']), read.number(r['error']))} | "
                     f"{read.number(r['t']):+.2f} ({r['dof']}) | {v.test.p:.2g} | {v.holm_p:.2g} | {v.verdict} |")
    return lines + [""]


# ---------------------------------------------------------------- closing note

def counted_time(part):
    """The counted time units of the part's points (the longest, should they differ)."""
    return max(read.number(r["time"]) for r in part.table if r["row"] == "point")


def closing(parts, forcings):
    lines = ["## What it cost, and what it would take to halve each error", ""]
    costs = {name: read.cost(part) for name, part in parts.items()}
    for name, part in parts.items():
        lines.append(f"- {PART_TITLES[name]}: {costs[name].core_hours:.1f} core-hours on "
                     f"{part.status.get('cores') or '?'} cores.")
    lines += [f"- In all: {sum(c.core_hours for c in costs.values()):.1f} core-hours.", "",
              "Every error here falls as 1/√T (the replica mean's variance as 1/T, for runs long against their "
              "autocorrelation times) and as 1/√n in the replicas: halving an error takes 4× the counted time per "
              "run, or 4× the replicas, at 4× the cost of its part:", ""]
    for name, part in parts.items():
        time = counted_time(part)
        lines.append(f"- {PART_TITLES[name]} (its questions' errors): about {run_length(1.0, time, 0.5):.0f} counted "
                     f"units per run in place of {time:g}, at most {4 * costs[name].core_hours:.0f} core-hours (the spin-ups need not grow).")
    if forcings:
        error, label, t = max((t.error, f.label, t) for f in forcings for t in f.tests if t.name == "friction_nu")
        time = counted_time(parts["precision"])
        lines.append(f"- The widest ⟨friction⟩ difference (f = {label[1:]}, {t.equation}) is now ±{error:.2g} after "
                     f"{time:g} counted units: to ±0.02, about {run_length(error, time, 0.02):.0f} units per run.")
    return lines + [""]


# ---------------------------------------------------------------- across the truncation

def truncation_section(points, figures):
    first = points[0].equivalence.groups
    forcing = read.point_of(points[0].label).forcing
    lines = ["## 6. Across the truncation: a first look", "",
             f"The same equations at |k1|, |k2| ≤ N for N = {', '.join(str(p.truncation) for p in points)} "
             "(`simulate --truncation N`, docs/truncation.md), viscous against both reversible, at one forcing: "
             f"F = {forcing!r} on the mode (2, −1) at every N, with the same viscosity and time step. That is the "
             "same continuum equation forced at the same large scale, resolved to smaller scales as N grows; the "
             "forcing's meaning moves all the same, as more modes share the energy it puts in "
             "(workflow/config/results-truncation.yaml says why this forcing). Every run is one of "
             f"{len(next(iter(first.values())))} replicas or more of its equation, from its own spin-up; the "
             "reversible ones hold their own N's viscous means. Errors from the replicas' spread "
             "(and, for the differences, the target's part, as in section 1).", "",
             "| N | D | equation | ⟨E⟩/⟨En⟩ | ⟨friction⟩/ν | ⟨alfa(u)⟩/ν | ⟨alfak(u)⟩/ν | λ₀ | ⟨σ⟩ |",
             "|---|---|---|---|---|---|---|---|---|"]
    for p in points:
        for equation, values in p.averages.items():
            cells = " | ".join(value(values.get(name)) for name in read.TRUNCATION_AVERAGES)
            lines.append(f"| {p.truncation} | {p.dimension} | {equation} | {cells} |")
    lines += ["", "The gap: the average each reversible equation does not hold against the viscous one, relative "
              "(⟨E⟩ at constant enstrophy, ⟨En⟩ at constant energy; at N = 3 the precision part puts it at 3–5 % "
              "less energy per unit of enstrophy):", "",
              "| N | " + " | ".join(f"{equation}: relative difference | in errors"
                                    for equation in read.reversible_equations()) + " |",
              "|---|" + "---|---|" * len(read.reversible_equations())]
    for p in points:
        cells = []
        for equation in read.reversible_equations():
            g = read.gap(p, equation)
            cells += ["n/a", "n/a"] if g is None else [f"⟨{g[0]}⟩ {100 * g[1]:+.1f} ± {100 * g[2]:.1f} %",
                                                       f"{g[3]:+.1f}"]
        lines.append(f"| {p.truncation} | " + " | ".join(cells) + " |")
    lines += ["", *gap_reading(points), ""]
    gap_figure(points, os.path.join(figures, "truncation-gap.png"))
    return lines + ["![the gap of each reversible equation against N](figures/results/truncation-gap.png)", ""]


def gap_reading(points):
    """What the gaps suggest as N grows, per reversible equation: the slope of
    a straight line through the gaps against N, weighted by their errors,
    tested against 0 with Student-t of the fewest degrees of freedom among
    the gaps' errors, Holm over the equations."""
    trends = []
    for equation in read.reversible_equations():
        gaps = [(p.truncation, g) for p in points if (g := read.gap(p, equation))]
        if len(gaps) < 2:
            continue
        slope, error = weighted_slope([n for n, _ in gaps], [g[1] for _, g in gaps], [g[2] for _, g in gaps])
        dof = min(g[4] for _, g in gaps)
        trends.append((equation, gaps, slope, verdicts.Test(equation, slope / error, distributions.t_two_sided(
            slope / error, dof), error, dof)))
    family = verdicts.family("the gap's trend in N", [t for *_, t in trends])
    lines = []
    for (equation, gaps, slope, test), v in zip(trends, family.verdicts):
        direction = "widens" if slope * gaps[0][1][1] > 0 else "closes"
        reading = {verdicts.DIFFERS: direction,
                   verdicts.DIFFERS_UNCORRECTED: f"{direction} before the correction only"}.get(
            v.verdict, "shows no trend at the level of 2 errors")
        values = ", ".join(f"{100 * g[1]:+.1f} ± {100 * g[2]:.1f} % at N = {n}" for n, g in gaps)
        lines.append(f"- {equation}: the gap in ⟨{gaps[0][1][0]}⟩ is {values}; a straight line through them, "
                     f"weighted by their errors, has a slope of {100 * slope:+.2f} ± {100 * test.error:.2f} % per "
                     f"unit of N ({test.statistic:+.1f} errors, p {test.p:.2g}, Holm over the {len(trends)} "
                     f"equations {v.holm_p:.2g}): as N grows the gap {reading}.")
    return lines + ["", "A first look: one forcing, three truncations and runs of the length in the header; "
                        "whether the gap closes as N → ∞ needs more N and longer runs."]


def weighted_slope(x, y, errors):
    """(slope, its error) of the least-squares line through (x, y) weighted by 1/error²."""
    x, y, w = np.asarray(x, float), np.asarray(y, float), 1 / np.asarray(errors, float) ** 2
    dx = x - np.sum(w * x) / np.sum(w)
    spread = np.sum(w * dx * dx)
    return float(np.sum(w * dx * y) / spread), float(1 / math.sqrt(spread))


def gap_figure(points, path):
    fig, ax = plt.subplots(figsize=(6, 3.5))
    for i, equation in enumerate(read.reversible_equations()):
        gaps = [(p.truncation, g) for p in points if (g := read.gap(p, equation))]
        ax.errorbar([n + 0.08 * (i - 0.5) for n, _ in gaps], [100 * g[1] for _, g in gaps],
                    [100 * g[2] for _, g in gaps], fmt="o-", capsize=3, label=f"{equation}: {gaps[0][1][0]}"
                    if gaps else equation)
    ax.axhline(0, color="grey", lw=0.8)
    ax.set_xlabel("truncation N")
    ax.set_ylabel("reversible − viscous, %")
    ax.set_xticks([p.truncation for p in points])
    ax.legend(fontsize=8)
    fig.tight_layout()
    save(fig, path)


# ---------------------------------------------------------------- the page

def write_page(data, out, figures, readme=None):
    parts = read.read_parts(data)
    if not parts:
        raise ns48.InputError(f"{data}: no exported part of the study (run results_data.py, or `make results`)")
    os.makedirs(figures, exist_ok=True)
    precision, spectra_part = parts.get("precision"), parts.get("spectra")
    forcings = [read.forcing_equivalence(precision, label) for label in precision.labels()] if precision else []
    equivalence, nu = read.equivalence_families(forcings) if precision else (None, None)
    pairings = read.pairing_tests(spectra_part) if spectra_part else []
    pairing = read.pairing_family(pairings) if spectra_part else None
    joint, fluctuation = read.fluctuation_family(precision) if precision else ([], None)
    drifts, drift = read.drift_family(precision) if precision else ([], None)
    families = {"equivalence": equivalence, "equality with nu": nu, "pairing": pairing,
                "fluctuation relation": fluctuation, "drift": drift}
    truncation = read.truncation_points(parts["truncation"]) if "truncation" in parts else []
    summary = answers(families, truncation)
    lines = header(parts) + summary
    if precision:
        lines += equivalence_section(forcings, equivalence, nu, figures)
    lines += pairing_section(spectra_part, pairings, pairing, figures) if spectra_part else \
        ["## 2. Pairing of the Lyapunov exponents", "", "The spectra part is not in the data yet.", ""]
    if precision:
        lines += fluctuation_section(joint, fluctuation, read.fluctuation_slopes(precision), figures)
    lines += vectors_section(read.vectors(spectra_part) if spectra_part else [], figures)
    if precision:
        lines += drift_section(drifts, drift)
    if truncation:
        lines += truncation_section(truncation, figures)
    if precision:
        lines += closing(parts, forcings)
    with open(out, "w") as f:
        f.write("\n".join(lines).rstrip("\n") + "\n")
    if readme:
        quote_answers(readme, summary, os.path.relpath(out, os.path.dirname(os.path.abspath(readme))))


def quote_answers(readme, summary, page):
    """The one-line answers between the README's markers, with a link to the page."""
    with open(readme) as f:
        text = f.read()
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        raise ns48.InputError(f"{readme}: no lines between {README_BEGIN} and {README_END} to replace")
    lines = [line for line in summary if line[:1].isdigit()]
    block = [README_BEGIN, f"The results ([{page}]({page}), written from the data in the repository by "
             "`make results-page`):", "", *lines, README_END]
    with open(readme, "w") as f:
        f.write(text[:begin] + "\n".join(block) + text[end + len(README_END):])


def main():
    parser = argparse.ArgumentParser(description="Write the results page from the study's exported data.")
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--figures", required=True)
    parser.add_argument("--readme")
    args = parser.parse_args()
    write_page(args.data, args.out, args.figures, args.readme)


if __name__ == "__main__":
    cli.run(main)
