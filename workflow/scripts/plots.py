#!/usr/bin/python3
"""The study's plots, every point with its error bar.

usage: plots.py --table TABLE.csv --spectra KIND --out PLOTS_DIR

  friction.png         <friction>/nu of the reversible runs against f, with the
                       viscous runs' <alfa(u)>/nu and <alfak(u)>/nu (nu: the viscosity)
  averages.png         <E> and <En> of every equation against f
  exponents.png        largest exponent and pairing constant against f (only
                       when the study computes spectra)
Points are the replica means of the table's point rows, with their error
bars; the small dots beside them are the single replicas. A table of runs at
several truncations N (its `truncation` column: the runs' own) draws one
series per equation and N, each N with its own line style. The series of one
forcing stand side by side, each shifted a little along f so that none hides
another (the ticks mark the forcings). (The spectra of each forcing are drawn
by ns48-plot-spectra, in the study's report.)
"""
import argparse
import math
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import study_layout  # noqa: E402
from study_config import DEFAULT_TRUNCATION, EQUATION_NAMES, SPECTRA, VISCOUS  # noqa: E402

# The colour and marker of each equation of the table, in the description's order of the equations.
STYLE = dict(zip(EQUATION_NAMES, [("tab:blue", "o"), ("tab:red", "s"), ("tab:green", "^"), ("tab:orange", "P")]))
LABEL = EQUATION_NAMES
KIND_FILL = {"local": "full", "lyapunov": "none"}
# The line of each truncation of the table, in ascending N.
TRUNCATION_LINES = ("-", "--", ":", "-.")


def read_table(path):
    def value(text):
        if text == "":
            return math.nan
        try:
            return float(text)
        except ValueError:
            return text
    rows = [{k: value(v) for k, v in row.items()} for row in study_layout.read_table(path)]
    for row in rows:  # a table written before it had the column is of the default truncation
        row["truncation"] = DEFAULT_TRUNCATION if math.isnan(row.get("truncation", math.nan)) else \
            int(row["truncation"])
    return rows


def truncations(rows):
    """The truncations N of the table, ascending."""
    return sorted({r["truncation"] for r in rows})


def series(rows, equation, column, kind="point", truncation=None):
    """(f, mean, error) of one column over the rows of one equation (at one
    truncation, by default the table's only one), sorted by f."""
    truncation = truncations(rows)[0] if truncation is None else truncation
    picked = sorted((r for r in rows if r["row"] == kind and r["equation"] == equation
                     and r["truncation"] == truncation), key=lambda r: r["forcing"])
    return ([r["forcing"] for r in picked], [r[column] for r in picked],
            [r.get(column + "_err", math.nan) for r in picked])


class Dodge:
    """Where the series of one axis go along f: each series shifted by its
    own small step, so that the series of one forcing stand side by side.
    The step is a fraction of the smallest spacing of the forcings (of 0.1
    when there is one forcing)."""

    def __init__(self, rows, series_count):
        self.forcings = sorted({r["forcing"] for r in rows})
        spacing = min((b - a for a, b in zip(self.forcings, self.forcings[1:])), default=0.1)
        self.step = 0.6 * spacing / max(series_count, 1)
        self.first = -(series_count - 1) / 2
        self.drawn = 0

    def next_shift(self):
        shift = (self.first + self.drawn) * self.step
        self.drawn += 1
        return shift

    def set_axis(self, ax):
        ax.set_xticks(self.forcings, [f"{f:g}" for f in self.forcings])
        half = self.step * (1 - self.first)
        ax.set_xlim(self.forcings[0] - half, self.forcings[-1] + half)


def draw(ax, dodge, rows, equation, column, label, fill="full", color=None, marker=None):
    """One series per truncation of the table (labelled with its N when there
    are several); a series without a value (a pairing constant of runs of
    only the largest exponents) is left out."""
    c, m = STYLE[equation]
    several = truncations(rows)
    for n, line in zip(several, TRUNCATION_LINES):
        shift = dodge.next_shift()
        f, y, e = series(rows, equation, column, truncation=n)
        if not any(math.isfinite(v) for v in y):
            continue
        e = e if any(math.isfinite(v) for v in e) else None
        ax.errorbar([x + shift for x in f], y, yerr=e, color=color or c, marker=marker or m, fillstyle=fill,
                    capsize=3, linestyle=line, label=label if len(several) == 1 else f"{label}, N = {n}")
        f, y, _ = series(rows, equation, column, kind="run", truncation=n)
        ax.plot([x + shift for x in f], y, linestyle="none", marker=".", markersize=5, color=color or c, alpha=0.6)


def equations(rows):
    return [q for q in STYLE if any(r["equation"] == q for r in rows)]


def finish(fig, axes, dodges, path):
    """Axis labels and ticks, and one legend for the figure below the axes,
    where it covers no data, with the single replicas' dots explained."""
    for ax, dodge in zip(axes, dodges):
        ax.set_xlabel("forcing amplitude f")
        dodge.set_axis(ax)
    handles, labels = axes[0].get_legend_handles_labels()
    handles.append(plt.Line2D([], [], linestyle="none", marker=".", markersize=5, color="0.4"))
    labels.append("single replicas (dots)")
    legend_rows = (len(labels) + 2) // 3
    fig.tight_layout(rect=(0, 0.02 + 0.045 * legend_rows, 1, 1))
    fig.legend(handles, labels, loc="lower center", ncol=3, fontsize="small", frameon=False)
    fig.savefig(path, dpi=120)
    plt.close(fig)


def plot_friction(rows, path):
    fig, ax = plt.subplots(figsize=(7, 5.5))
    reversible = [q for q in equations(rows) if q != VISCOUS]
    viscous = VISCOUS in equations(rows)
    dodge = Dodge(rows, (len(reversible) + 2 * viscous) * len(truncations(rows)))
    for q in reversible:
        draw(ax, dodge, rows, q, "friction_nu", LABEL[q] + r": $\langle$friction$\rangle/\nu$")
    if viscous:
        draw(ax, dodge, rows, VISCOUS, "alfa_nu", VISCOUS + r": $\langle\alpha(u)\rangle/\nu$",
             color="tab:purple", marker="v")
        draw(ax, dodge, rows, VISCOUS, "alfak_nu", VISCOUS + r": $\langle\alpha_k(u)\rangle/\nu$",
             color="tab:gray", marker="D")
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_ylabel(r"friction coefficient / $\nu$")
    finish(fig, [ax], [dodge], path)


def plot_pair(rows, path, panels):
    """Two panels side by side; panels: (ylabel, [(equation, column, label, fill)])."""
    fig, axes = plt.subplots(1, 2, figsize=(11, 5.5))
    dodges = []
    for ax, (name, lines) in zip(axes, panels):
        dodge = Dodge(rows, len(lines) * len(truncations(rows)))
        for equation, column, label, fill in lines:
            draw(ax, dodge, rows, equation, column, label, fill=fill)
        ax.set_ylabel(name)
        dodges.append(dodge)
    finish(fig, axes, dodges, path)


def plot_averages(rows, path):
    plot_pair(rows, path, [(name, [(q, column, LABEL[q], "full") for q in equations(rows)])
                           for column, name in (("E", r"energy $\langle E\rangle$"),
                                                ("En", r"enstrophy $\langle En\rangle$"))])


def plot_exponents(rows, kinds, path):
    plot_pair(rows, path, [(name, [(q, f"{kind}_{what}", f"{LABEL[q]} ({kind})", KIND_FILL[kind])
                                   for q in equations(rows) for kind in kinds])
                           for what, name in (("largest", "largest exponent"), ("pairing", "pairing constant"))])


def main():
    parser = argparse.ArgumentParser(description="Plot the table of a study.")
    parser.add_argument("--table", required=True)
    parser.add_argument("--spectra", required=True, choices=sorted(SPECTRA))
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    rows = read_table(args.table)
    kinds = SPECTRA[args.spectra]
    os.makedirs(args.out, exist_ok=True)
    plot_friction(rows, os.path.join(args.out, "friction.png"))
    plot_averages(rows, os.path.join(args.out, "averages.png"))
    if kinds:
        plot_exponents(rows, kinds, os.path.join(args.out, "exponents.png"))


if __name__ == "__main__":
    main()
