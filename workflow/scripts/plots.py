#!/usr/bin/python3
"""The study's plots, every point with its error bar.

usage: plots.py --table TABLE.csv --spectra KIND --out PLOTS_DIR

  friction.png         <friction>/nu of the reversible runs against f, with the
                       viscous runs' <alfa(u)>/nu and <alfak(u)>/nu (nu: the viscosity)
  averages.png         <E> and <En> of every equation against f
  exponents.png        largest exponent and pairing constant against f (only
                       when the study computes spectra)
Points are the replica means of the table's point rows; the small dots are
the single replicas. (The spectra of each forcing are drawn by
ns48-plot-spectra, in the study's report.)
"""
import argparse
import csv
import math
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from study_config import SPECTRA  # noqa: E402

STYLE = {"viscous": ("tab:blue", "o"), "enstrophy": ("tab:red", "s"), "energy": ("tab:green", "^")}
LABEL = {"viscous": "viscous", "enstrophy": "constant enstrophy", "energy": "constant energy"}
KIND_FILL = {"local": "full", "lyapunov": "none"}


def read_table(path):
    def value(text):
        if text == "":
            return math.nan
        try:
            return float(text)
        except ValueError:
            return text
    with open(path, newline="") as f:
        return [{k: value(v) for k, v in row.items()} for row in csv.DictReader(f)]


def series(rows, equation, column, kind="point"):
    """(f, mean, error) of one column over the rows of one equation, sorted by f."""
    picked = sorted((r for r in rows if r["row"] == kind and r["equation"] == equation), key=lambda r: r["forcing"])
    return ([r["forcing"] for r in picked], [r[column] for r in picked],
            [r.get(column + "_err", math.nan) for r in picked])


def draw(ax, rows, equation, column, label, fill="full", color=None, marker=None):
    c, m = STYLE[equation]
    f, y, e = series(rows, equation, column)
    ax.errorbar(f, y, yerr=e, color=color or c, marker=marker or m, fillstyle=fill, capsize=3,
                linestyle="-", label=label)
    f, y, _ = series(rows, equation, column, kind="run")
    ax.plot(f, y, linestyle="none", marker=".", markersize=3, color=color or c, alpha=0.5)


def equations(rows):
    return [q for q in STYLE if any(r["equation"] == q for r in rows)]


def finish(fig, axes, path):
    for ax in axes:
        ax.set_xlabel("forcing amplitude f")
        ax.legend(fontsize="small")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def plot_friction(rows, path):
    fig, ax = plt.subplots(figsize=(6, 4))
    for q in equations(rows):
        if q != "viscous":
            draw(ax, rows, q, "friction_nu", LABEL[q] + r": $\langle$friction$\rangle/\nu$")
    if "viscous" in equations(rows):
        draw(ax, rows, "viscous", "alfa_nu", r"viscous: $\langle\alpha(u)\rangle/\nu$", color="tab:purple", marker="v")
        draw(ax, rows, "viscous", "alfak_nu", r"viscous: $\langle\alpha_k(u)\rangle/\nu$", color="tab:gray", marker="D")
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_ylabel(r"friction coefficient / $\nu$")
    finish(fig, [ax], path)


def plot_averages(rows, path):
    fig, axes = plt.subplots(1, 2, figsize=(10, 4))
    for ax, column, name in zip(axes, ("E", "En"), (r"energy $\langle E\rangle$", r"enstrophy $\langle En\rangle$")):
        for q in equations(rows):
            draw(ax, rows, q, column, LABEL[q])
        ax.set_ylabel(name)
    finish(fig, axes, path)


def plot_exponents(rows, kinds, path):
    fig, axes = plt.subplots(1, 2, figsize=(10, 4))
    for ax, what, name in zip(axes, ("largest", "pairing"), ("largest exponent", "pairing constant")):
        for q in equations(rows):
            for kind in kinds:
                draw(ax, rows, q, f"{kind}_{what}", f"{LABEL[q]} ({kind})", fill=KIND_FILL[kind])
        ax.set_ylabel(name)
    finish(fig, axes, path)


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
