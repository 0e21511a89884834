"""The directory of a study, results/<study>/, described once: every path the
workflow writes and its scripts read, table.csv and its one reader, and the
description (ns48.study's study.json) through which the package's commands
find their way in without knowing this layout.

    runs/<id>/             the run directories (simulate's)
    done/<id>              a run's completion mark (outside its directory, so
                           a failed job never loses the checkpoint)
    logs/<name>.log        the log of each job
    states/<name>.state    the states runs start from
    spinup/<name>/         the spin-ups that make them
    targets/<f>.json       the viscous means of a forcing; <f>.held.json the
                           target its reversible runs hold; sensitivity/ the
                           shifted ones
    calibration/<name>/    the calibration runs; calibration.json their rates
    table.csv              one row per run and per parameter point (collect.py)
    plots/<name>           the study's plots
    report/<f>/<name>      the per-forcing outputs of the report
    report.md              the report
"""
import csv
import json
import os

from ns48 import study as study_description
from ns48.safe_files import replacing

RUNS, DONE, LOGS, STATES, SPINUP, TARGETS, SENSITIVITY = "runs", "done", "logs", "states", "spinup", "targets", \
    "sensitivity"
CALIBRATION, PLOTS, REPORT = "calibration", "plots", "report"
TABLE, REPORT_FILE, CALIBRATION_FILE = "table.csv", "report.md", "calibration.json"


class StudyLayout:
    """The paths of the study whose results directory is `results` ("" for
    paths relative to it, as the report's links are). Names may be Snakemake
    wildcards ("{id}"): the paths are plain text."""

    def __init__(self, results):
        self.results = results

    def _in(self, *parts):
        return os.path.join(self.results, *parts)

    def runs(self):
        return self._in(RUNS)

    def run(self, run_id):
        return self._in(RUNS, run_id)

    def done(self, run_id):
        return self._in(DONE, run_id)

    def dones(self):
        return self._in(DONE)

    def logs(self):
        return self._in(LOGS)

    def log(self, name):
        return self._in(LOGS, f"{name}.log")

    def state(self, name):
        return self._in(STATES, f"{name}.state")

    def spin_up(self, name):
        return self._in(SPINUP, name)

    def target(self, label, side=None, held=False):
        """The targets of forcing `label` (f0.72), or of its runs shifted to `side`; held: the target they hold."""
        suffix = ".held.json" if held else ".json"
        if side is None:
            return self._in(TARGETS, label + suffix)
        return self._in(TARGETS, SENSITIVITY, f"{label}-{side}{suffix}")

    def calibration(self, name=None):
        """calibration.json, the measured rates; the directory of calibration run `name` with a name."""
        return self._in(CALIBRATION_FILE) if name is None else self._in(CALIBRATION, name)

    def calibration_runs(self):
        return self._in(CALIBRATION)

    def table(self):
        return self._in(TABLE)

    def plots(self, name=None):
        return self._in(PLOTS) if name is None else self._in(PLOTS, name)

    def report(self, label=None, name=None):
        """report.md; report/<label>/ with a label; the file <name> in it with both."""
        if label is None:
            return self._in(REPORT_FILE)
        return self._in(REPORT, label) if name is None else self._in(REPORT, label, name)

    def write_description(self):
        """study.json: what the package's commands read of this layout."""
        path = os.path.join(self.results, study_description.DESCRIPTION_FILE)
        os.makedirs(self.results, exist_ok=True)
        with replacing(path) as f:
            json.dump({"format": study_description.FORMAT, "format_version": max(study_description.KNOWN_VERSIONS),
                       "runs": RUNS}, f, indent=1)


def read_table(path):
    """The rows of a table.csv (or any CSV the study writes) as dicts of text."""
    with open(path, newline="") as f:
        return list(csv.DictReader(f))
