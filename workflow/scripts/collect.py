#!/usr/bin/python3
"""The study table: one row per run and one per parameter point.

usage: collect.py --spectra local|lyapunov|both|none --out TABLE.csv RUN_DIR...

Each row carries every average with its standard error: energy E, enstrophy
En, the friction the step applied and the two reversible coefficients alfa
and alfak (all three divided by the viscosity nu), the contraction rate
sigma, and per spectrum the largest exponent and the pairing constant (the
mean half-sum of the pairs, sum of the exponents / 48). A "point" row
combines the replicas of one forcing and friction mode (ensemble.combine).
Numbers are written so that they read back to the same double; "nan" marks
an unknown value, an empty cell one that does not apply.
"""
import argparse
import csv
import math
import os
import sys

from ensemble import combine
from run_files import load_summary
from study_config import REVERSIBLE_MODES, SPECTRA, forcing_label

EQUATIONS = {0: "viscous", 2: "viscous", **REVERSIBLE_MODES}
DIMENSION = 48
AVERAGES = [("E", "energy"), ("En", "enstrophy"), ("friction_nu", "friction"), ("alfa_nu", "alfa"),
            ("alfak_nu", "alfak"), ("sigma", "sigma")]
SCALED_BY_VISCOSITY = {"friction", "alfa", "alfak"}


def columns(kinds):
    names = ["row", "id", "forcing", "mode", "equation", "seed", "replicas", "target", "time"]
    for column, _ in AVERAGES:
        names += [column, column + "_err"]
    for kind in kinds:
        names += [f"{kind}_largest", f"{kind}_largest_err", f"{kind}_pairing", f"{kind}_pairing_err"]
    return names + ["reliable"]


def forcing_amplitude(summary, directory):
    """The amplitude f of a run whose forced modes all have F(k) = f."""
    amplitudes = {(m["re"], m["im"]) for m in summary["parameters"]["forcing"]}
    if len(amplitudes) != 1 or next(iter(amplitudes))[1] != 0:
        sys.exit(f"collect: {directory} is not forced with one real amplitude on every forced mode")
    return next(iter(amplitudes))[0]


def estimates(summary, kinds, directory):
    """Every averaged quantity of a run as {column: {"mean", "error"}}."""
    nu = summary["parameters"]["viscosity"]
    out = {}
    for column, name in AVERAGES:
        a = summary["averages"][name]
        scale = nu if name in SCALED_BY_VISCOSITY else 1.0
        out[column] = {"mean": none_to_nan(a["mean"]) / scale, "error": none_to_nan(a["error"]) / scale}
    for kind in kinds:
        spectrum = summary.get("spectra", {}).get(kind)
        if spectrum is None:
            sys.exit(f"collect: {directory}/summary.json has no {kind} spectrum")
        out[f"{kind}_largest"] = {k: none_to_nan(v) for k, v in spectrum["largest"].items()}
        out[f"{kind}_pairing"] = {k: none_to_nan(v) / DIMENSION for k, v in spectrum["sum"].items()}
    return out


def none_to_nan(x):
    return math.nan if x is None else x


def reliable(summary):
    flags = [a["reliable"] for a in summary["averages"].values()]
    for spectrum in summary.get("spectra", {}).values():
        flags += spectrum["reliable"]
    return all(flags)


def run_row(directory, kinds):
    s = load_summary(directory)
    if not s.get("complete"):
        sys.exit(f"collect: the run in {directory} has not completed")
    p = s["parameters"]
    mode = p["mode"]
    held = REVERSIBLE_MODES.get(mode)
    return {"row": "run", "id": os.path.basename(os.path.normpath(directory)),
            "forcing": forcing_amplitude(s, directory), "mode": mode, "equation": EQUATIONS[mode],
            "seed": p["seed"], "replicas": 1, "target": p[f"{held}_target"] if held else None,
            "time": s["run"]["counted_time"], "reliable": reliable(s),
            "estimates": estimates(s, kinds, directory)}


def point_row(rows):
    first = rows[0]
    targets = {r["target"] for r in rows}
    times = {r["time"] for r in rows}
    return {"row": "point", "id": f"{forcing_label(first['forcing'])}_m{first['mode']}",
            "forcing": first["forcing"], "mode": first["mode"], "equation": first["equation"],
            "seed": None, "replicas": len(rows), "target": targets.pop() if len(targets) == 1 else math.nan,
            "time": times.pop() if len(times) == 1 else math.nan,
            "reliable": all(r["reliable"] for r in rows),
            "estimates": {c: combine([r["estimates"][c] for r in rows]) for c in first["estimates"]}}


def table(directories, kinds):
    """Run rows sorted by forcing, mode and seed, each point row after its runs."""
    runs = sorted((run_row(d, kinds) for d in directories), key=lambda r: (r["forcing"], r["mode"], r["seed"]))
    out = []
    for key in sorted({(r["forcing"], r["mode"]) for r in runs}):
        group = [r for r in runs if (r["forcing"], r["mode"]) == key]
        out += group + [point_row(group)]
    return out


def cell(x):
    if x is None:
        return ""
    if isinstance(x, bool):
        return "true" if x else "false"
    if isinstance(x, float):
        return "nan" if math.isnan(x) else repr(x)
    return str(x)


def write_table(path, rows, kinds):
    names = columns(kinds)
    with open(path + ".tmp", "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(names)
        for r in rows:
            values = dict(r)
            for column, e in r["estimates"].items():
                values[column], values[column + "_err"] = e["mean"], e["error"]
            writer.writerow([cell(values[n]) for n in names])
    os.replace(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser(description="Collect the runs of a study into one table.")
    parser.add_argument("--spectra", required=True, choices=sorted(SPECTRA))
    parser.add_argument("--out", required=True)
    parser.add_argument("runs", nargs="+")
    args = parser.parse_args()
    kinds = SPECTRA[args.spectra]
    write_table(args.out, table(args.runs, kinds), kinds)


if __name__ == "__main__":
    main()
