#!/usr/bin/python3
"""The study table: one row per run and one per parameter point.

usage: collect.py --spectra local|lyapunov|both|none --out TABLE.csv RUN_DIR...

Each row carries the quantities of the equivalence table (ns48.compare),
each with its standard error: energy E, enstrophy En, the friction the step
applied and the two reversible coefficients alfa and alfak (all three divided
by the viscosity nu), the contraction rate sigma, and per spectrum the
largest exponent and the pairing constant (sum of the exponents / D, D the
dimension of the run's truncation: 48 at N = 3). `truncation` is the run's N,
from its summary (3 for the 48-mode runs and runs that name none). A "point"
row combines the replicas of one forcing, truncation and friction mode by the
one rule of ns48.ensemble: the plain mean, and the error from the replicas'
spread, or their per-run errors combined where every one is reliable and
the replica means agree with them.
Numbers are written so that they read back to the same double; "nan" marks
an unknown value, an empty cell one that a run lacks (a spectrum it did not
compute). `reliable` is false and `unreliable`
names the estimates when a run flagged any error as too short to be trusted;
`equilibrated` is the verdict of the run's drift test (summary.json "drift":
its late half against its early half), empty when the run has none; a point
row's is false when any replica's is.
"""
import argparse
import csv
import math
import os
import sys

from run_files import cli, compare, ensemble, load_summary, ns48, summary_path
from ns48.safe_files import replacing
from study_config import DEFAULT_TRUNCATION, DESCRIPTION, REVERSIBLE_MODES, SPECTRA, Point

# The equation of each friction mode, as the table names it: viscous, or the quantity held.
VISCOUS = DESCRIPTION.viscous_equation
EQUATIONS = {mode: REVERSIBLE_MODES.get(mode, VISCOUS) for mode in DESCRIPTION.equations}


def columns(quantities):
    names = ["row", "id", "forcing", "truncation", "mode", "equation", "seed", "replicas", "target", "time"]
    for q in quantities:
        names += [q.name, q.name + "_err"]
    return names + ["reliable", "unreliable", "equilibrated"]


def forcing_amplitude(summary, directory):
    """The amplitude f of a run whose forced modes all have F(k) = f."""
    amplitudes = {(m["re"], m["im"]) for m in summary["parameters"]["forcing"]}
    if len(amplitudes) != 1 or next(iter(amplitudes))[1] != 0:
        raise ns48.InputError(f"{directory} is not forced with one real amplitude on every forced mode")
    return next(iter(amplitudes))[0]


def run_row(directory, quantities):
    try:
        return summary_row(directory, load_summary(directory), quantities)
    except KeyError as e:
        raise ns48.FormatError(summary_path(directory), f"no {e.args[0]!r}, which the table needs") from None


def summary_row(directory, s, quantities):
    if not s.get("complete"):
        raise ns48.InputError(f"the run in {directory} has not completed")
    p = s["parameters"]
    mode = p["mode"]
    held = REVERSIBLE_MODES.get(mode)
    values = {q.name: q.read(s) for q in quantities}
    lacking = [name for name, v in values.items() if v is None]
    if lacking:
        print(f"collect: {directory}: no {', '.join(lacking)}; left empty", file=sys.stderr)
    flagged = compare.unreliable(s)
    return {"row": "run", "id": os.path.basename(os.path.normpath(directory)),
            "forcing": forcing_amplitude(s, directory), "truncation": compare.truncation(s), "mode": mode,
            "equation": EQUATIONS[mode],
            "seed": p["seed"], "replicas": 1, "target": p[f"{held}_target"] if held else None,
            "time": s["run"]["counted_time"], "reliable": not flagged, "unreliable": " ".join(flagged),
            "equilibrated": drift_verdict(s), "values": values}


def drift_verdict(summary):
    """The run's drift test: True, False, or None when untested (null, which reads as NaN, or absent)."""
    verdict = (summary.get("drift") or {}).get("equilibrated")
    return verdict if isinstance(verdict, bool) else None


def all_equilibrated(rows):
    """False when a replica failed the drift test, True when all passed, else unknown (None)."""
    verdicts = [r["equilibrated"] for r in rows]
    return False if False in verdicts else (True if all(v is True for v in verdicts) else None)


def point_row(rows):
    first = rows[0]
    targets = {r["target"] for r in rows}
    times = {r["time"] for r in rows}
    flagged = sorted({name for r in rows for name in r["unreliable"].split()})
    return {"row": "point", "id": f"{Point(first['forcing'], first['truncation']).label}_m{first['mode']}",
            "forcing": first["forcing"], "truncation": first["truncation"], "mode": first["mode"],
            "equation": first["equation"],
            "seed": None, "replicas": len(rows), "target": targets.pop() if len(targets) == 1 else math.nan,
            "time": times.pop() if len(times) == 1 else math.nan,
            "reliable": not flagged, "unreliable": " ".join(flagged), "equilibrated": all_equilibrated(rows),
            "values": {name: ensemble.combine([r["values"][name] for r in rows]) for name in first["values"]}}


def replicas(group, viscous_point):
    """The runs of a group that its point combines: a reversible mode's runs at
    the replicas' target, as in the equivalence table (the others, at shifted
    targets, measure the sensitivity to it)."""
    held = REVERSIBLE_MODES.get(group[0]["mode"])
    viscous = None if held is None else (viscous_point or {}).get("values", {}).get(compare.of_average(held).name)
    if viscous is None:
        return group
    target = compare.replicas_target([r["target"] for r in group], viscous.mean)
    return [r for r in group if r["target"] == target]


def point_of(row):
    """The Point of a row of the table (as read from table.csv): its forcing at
    its run's truncation; a table written before it had the truncation column
    is of the default truncation."""
    return Point(float(row["forcing"]), int(row.get("truncation") or DEFAULT_TRUNCATION))


def table(directories, quantities):
    """Run rows sorted by forcing, truncation, mode, seed and target, each point row after its runs."""
    runs = sorted((run_row(d, quantities) for d in directories),
                  key=lambda r: (r["forcing"], r["truncation"], r["mode"], r["seed"], r["target"] or 0))
    out, viscous_point = [], None
    for key in sorted({(r["forcing"], r["truncation"], r["mode"]) for r in runs}):
        group = [r for r in runs if (r["forcing"], r["truncation"], r["mode"]) == key]
        same_point = viscous_point and (viscous_point["forcing"], viscous_point["truncation"]) == key[:2]
        point = point_row(replicas(group, viscous_point if same_point else None))
        viscous_point = point if EQUATIONS[key[2]] == VISCOUS else viscous_point
        out += group + [point]
    return out


def cell(x):
    if x is None:
        return ""
    if isinstance(x, bool):
        return "true" if x else "false"
    if isinstance(x, float):
        return "nan" if math.isnan(x) else repr(x)
    return str(x)


def write_table(path, rows, quantities):
    names = columns(quantities)
    with replacing(path, newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(names)
        for r in rows:
            values = dict(r)
            for name, v in r["values"].items():
                values[name], values[name + "_err"] = (None, None) if v is None else (v.mean, v.error)
            writer.writerow([cell(values[n]) for n in names])


def main():
    parser = argparse.ArgumentParser(description="Collect the runs of a study into one table.")
    parser.add_argument("--spectra", required=True, choices=sorted(SPECTRA))
    parser.add_argument("--out", required=True)
    parser.add_argument("runs", nargs="+")
    args = parser.parse_args()
    quantities = compare.quantities(SPECTRA[args.spectra])
    write_table(args.out, table(args.runs, quantities), quantities)


if __name__ == "__main__":
    cli.run(main)
