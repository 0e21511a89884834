#!/usr/bin/python3
"""The results study's compact outputs, exported into the repository
(docs/results/data/), from which the results page is written without the
study (results_page.py).

usage: results_data.py --part NAME=DIR [--part NAME=DIR ...] --out DATA_DIR
                       [--cores NAME=N ...] [--complete NAME ...]

Each part NAME (precision, spectra, truncation) is a finished results/<study> directory.
Per part, DATA_DIR/NAME/ receives (DataLayout says where):
- table.csv and provenance.json as the study wrote them, the report's
  equivalence.csv and fluctuation-m<mode>.csv of every forcing;
- every counted run's summary.json, run-format.json (its description, so that
  the package reads the directory) and clv.json, and every spin-up's
  summary.json (its cost);
- what the page needs that those files cannot give, computed here from the
  runs' series: balance.csv (the balance estimates of the viscous <alfa(u)>,
  <alfak(u)> per run, ns48.balance), fluctuation-joint.csv (the joint test of
  slope 1 over every tau, per forcing and reversible equation), drift.csv
  (the paired late - early test across the replicas of energy and
  enstrophy, per forcing and equation, ns48.drift), and part.json (the cores
  the workflow ran on, when its last run finished, whether the part is
  complete).
--cores: the cores the part's Snakemake invocation was given (its log's
"Provided cores"); --complete names the parts that ended. Exit 2 when a
directory is not a study that has its table.
"""
import argparse
import csv
import json
import math
import os
import shutil
import types

import numpy as np

import study_layout
from collect import point_of
from run_files import cli, ns48
from ns48 import balance, drift, fluctuation

PARTS = ("precision", "spectra", "truncation")
SENSITIVITY_SUFFIXES = ("_below", "_above")  # the runs at shifted targets: not replicas
RUN_FILES = ("summary", "run_format", "clv")  # the files of a run directory kept, by layout name
DRIFT_QUANTITIES = (("energy", "E"), ("enstrophy", "En"))


class DataLayout:
    """The exported data of one part: DATA_DIR/<part>/..."""

    def __init__(self, data, part):
        self.base = os.path.join(data, part)

    def path(self, *parts):
        return os.path.join(self.base, *parts)

    def table(self):
        return self.path(study_layout.TABLE)

    def provenance(self):
        return self.path("provenance.json")

    def part(self):
        return self.path("part.json")

    def runs(self):
        return self.path(study_layout.RUNS)

    def run(self, run_id):
        return self.path(study_layout.RUNS, run_id)

    def spin_ups(self):
        return self.path(study_layout.SPINUP)

    def report(self, label, name):
        return self.path(study_layout.REPORT, label, name)

    def derived(self, name):
        """balance.csv, fluctuation-joint.csv, drift.csv."""
        return self.path(name)


def is_replica(run_id):
    return not run_id.endswith(SENSITIVITY_SUFFIXES)


def write_csv(path, names, rows):
    """A CSV of `rows` (dicts) whose floats read back to the same double."""
    with open(path, "w", newline="") as f:
        out = csv.DictWriter(f, names, lineterminator="\n")
        out.writeheader()
        for row in rows:
            out.writerow({k: repr(v) if isinstance(v, float) else v for k, v in row.items()})


def copy_run(source, target, names):
    os.makedirs(target, exist_ok=True)
    described = ns48.layout.of_run(source)
    for name in (n for n in names if described.describes(n)):  # a run without --clv describes no clv.json
        file = described.name(name)
        if os.path.isfile(os.path.join(source, file)):
            shutil.copyfile(os.path.join(source, file), os.path.join(target, file))


def copy_study_files(study, data):
    shutil.copyfile(study.table(), data.table())
    source = os.path.join(study.results, "provenance.json")
    if os.path.isfile(source):
        shutil.copyfile(source, data.provenance())
    report = os.path.join(study.results, study_layout.REPORT)
    for label in sorted(os.listdir(report)) if os.path.isdir(report) else []:
        for name in sorted(os.listdir(os.path.join(report, label))):
            if name == "equivalence.csv" or (name.startswith("fluctuation-m") and name.endswith(".csv")):
                os.makedirs(os.path.dirname(data.report(label, name)), exist_ok=True)
                shutil.copyfile(study.report(label, name), data.report(label, name))
    for run_id in sorted(os.listdir(study.runs())):
        copy_run(study.run(run_id), data.run(run_id), RUN_FILES)
    for name in sorted(os.listdir(study.spin_up(""))) if os.path.isdir(study.spin_up("")) else []:
        copy_run(study.spin_up(name), os.path.join(data.spin_ups(), name), ("summary",))


def point_label(row):
    """The label of the point (forcing and truncation) of a table row; a table
    from before the truncation column is of the default truncation."""
    return point_of(row).label


def runs_by_point(study):
    """{(point label, mode): [run ids]} of the replicas whose runs are complete."""
    found = {}
    for row in study_layout.read_table(study.table()):
        if row["row"] == "run" and is_replica(row["id"]):
            found.setdefault((point_label(row), int(row["mode"])), []).append(row["id"])
    return found


def light_run(path):
    """A run's description, summary, observables and sigma series only: its
    shells and snapshots, most of its bytes, are not read."""
    described = ns48.layout.of_run(path)

    def table(key, reader):
        file = os.path.join(path, described.name(key))
        return reader(file) if os.path.isfile(file) else None

    return types.SimpleNamespace(layout=described, summary=table("summary", ns48.files.read_summary),
                                 observables=table("observables", ns48.files.read_columns),
                                 series=table("series", ns48.files.read_series))


def balance_rows(label, ids, runs):
    rows = []
    for run_id, run in zip(ids, runs):
        means = balance.balance_means(run)
        if means:
            nu = run.summary["parameters"]["viscosity"]
            rows.append({"id": run_id, "forcing": label, "alfa_nu": means.get("alfa", math.nan) / nu,
                         "alfak_nu": means["alfak"] / nu})
    return rows


def counted(run, name):
    """The counted samples of observable `name`."""
    p = run.summary["parameters"]
    t = np.asarray(run.observables["t"], float)
    return np.asarray(run.observables[name], float)[t > p["transient_steps"] * p["time_step"]]


def drift_rows(label, mode, runs):
    if len(runs) < 2 or any(r.observables is None for r in runs):
        return []
    rows = []
    for name, column in DRIFT_QUANTITIES:
        test = drift.replicas_test([counted(r, name) for r in runs])
        if test.error == 0:  # the quantity the equation holds: no drift to test
            continue
        rows.append({"forcing": label, "mode": mode, "quantity": column, "difference": test.difference,
                     "error": test.error, "t": test.t, "dof": test.dof, "p": test.p, "replicas": test.replicas})
    return rows


JOINT_COLUMNS = ["forcing", "mode", "taus", "mean_slope", "mean_error", "trend", "trend_error", "chi2", "dof", "p",
                 "used", "resamples", "chunks"]


def joint_rows(label, mode, runs, taus):
    if not runs[0].layout.friction_modes[mode].reversible or not taus or any(r.series is None for r in runs):
        return []
    test = fluctuation.joint_slope_test([r.series for r in runs], taus)
    if test is None:
        return []
    return [{"forcing": label, "mode": mode, "taus": " ".join(f"{t:g}" for t in test.taus),
             **{k: getattr(test, k) for k in JOINT_COLUMNS[3:]}}]


def derived_rows(study, taus):
    """(balance, drift, joint fluctuation rows), each point's runs read once."""
    found = ([], [], [])
    for (label, mode), ids in sorted(runs_by_point(study).items()):
        runs = [light_run(study.run(i)) for i in ids]
        found[0].extend(balance_rows(label, ids, runs))
        found[1].extend(drift_rows(label, mode, runs))
        found[2].extend(joint_rows(label, mode, runs, taus))
    return found


def finished_at(study):
    dones = study.dones()
    return max((os.path.getmtime(os.path.join(dones, n)) for n in os.listdir(dones)), default=math.nan)


def export_part(results, data, taus, cores, complete):
    study = study_layout.StudyLayout(results)
    if not os.path.isfile(study.table()):
        raise ns48.InputError(f"{results}: no {study_layout.TABLE}: not a study whose table is written")
    if os.path.isdir(data.base):
        shutil.rmtree(data.base)
    os.makedirs(data.base)
    copy_study_files(study, data)
    balances, drifts, joints = derived_rows(study, taus)
    write_csv(data.derived("balance.csv"), ["id", "forcing", "alfa_nu", "alfak_nu"], balances)
    write_csv(data.derived("drift.csv"), ["forcing", "mode", "quantity", "difference", "error", "t", "dof", "p",
                                          "replicas"], drifts)
    write_csv(data.derived("fluctuation-joint.csv"), JOINT_COLUMNS, joints)
    with open(data.part(), "w") as f:
        json.dump({"cores": cores, "finished": finished_at(study), "complete": complete,
                   "fluctuation_tau": taus}, f, indent=1, sort_keys=True)


def fluctuation_taus(results):
    """The taus of the study's fluctuation test, from a report CSV (none: [])."""
    report = os.path.join(results, study_layout.REPORT)
    for label in sorted(os.listdir(report)) if os.path.isdir(report) else []:
        for name in sorted(os.listdir(os.path.join(report, label))):
            if name.startswith("fluctuation-m") and name.endswith(".csv"):
                return [float(r["tau"]) for r in study_layout.read_table(os.path.join(report, label, name))]
    return []


def named(values, what):
    found = {}
    for value in values or []:
        name, sep, rest = value.partition("=")
        if not sep or name not in PARTS:
            raise ns48.InputError(f"--{what} {value!r}: expected NAME=VALUE with NAME one of {', '.join(PARTS)}")
        found[name] = rest
    return found


def main():
    parser = argparse.ArgumentParser(description="Export the results study's compact outputs.")
    parser.add_argument("--part", action="append", required=True, help=f"NAME=DIR, NAME one of {', '.join(PARTS)}")
    parser.add_argument("--out", required=True)
    parser.add_argument("--cores", action="append", help="NAME=N: the cores the part's workflow was given")
    parser.add_argument("--complete", action="append", default=[], choices=PARTS)
    args = parser.parse_args()
    cores = {k: int(v) for k, v in named(args.cores, "cores").items()}
    for part, results in named(args.part, "part").items():
        export_part(results, DataLayout(args.out, part), fluctuation_taus(results), cores.get(part),
                    part in args.complete)
    # the description of the runs' files, for reading the data without a build (NS48_RUN_FORMAT)
    first = DataLayout(args.out, next(iter(named(args.part, "part")))).runs()
    shutil.copyfile(os.path.join(first, sorted(os.listdir(first))[0], ns48.layout.RUN_FORMAT_FILE),
                    os.path.join(args.out, ns48.layout.RUN_FORMAT_FILE))


if __name__ == "__main__":
    cli.run(main)
