"""load_run: every file of a run directory, read once, as arrays and dicts."""
import glob
import os
import re

from . import files

SPECTRUM_KINDS = ("local", "lyapunov")


class Run:
    """The contents of a run directory; a file the run does not have gives
    None (single items) or an empty dict/list (collections)."""

    def __init__(self, path):
        self.path = path
        self.summary = _optional(path, "summary.json", files.read_summary)
        self.options = _optional(path, "options", files.read_options)
        self.observables = _optional_table(path, "observables", files.read_columns)
        self.shells = _optional_table(path, "shells", files.read_columns)
        self.series = _optional_table(path, "series", files.read_series)
        self.state = _optional(path, "state", files.read_state)
        self.parameter_sheet = _parameter_sheet(path)
        self.spectra = _spectra(path)
        self.pairing = _pairing(path)
        self.convergence = {
            kind: table
            for kind in SPECTRUM_KINDS
            if (table := _optional_table(path, f"convergence.{kind}", files.read_convergence)) is not None
        }
        self.snapshots = read_snapshots(os.path.join(path, "snapshots"))
        self.clv = _optional(path, "clv.json", files.read_clv)

    @property
    def mode(self):
        """The friction mode of the run (from summary.json or options), or None."""
        if self.summary and "parameters" in self.summary:
            return self.summary["parameters"].get("mode")
        return (self.options or {}).get("mode")

    @property
    def counted_start(self):
        """The time (time units) at which the counted window begins, after the
        transient: from summary.json, else 0."""
        steps = ((self.summary or {}).get("parameters") or {}).get("transient_steps")
        return steps / files.STEPS_PER_TIME_UNIT if isinstance(steps, (int, float)) else 0.0

    @property
    def label(self):
        """A short label: the equation and the directory name."""
        return f"{EQUATIONS.get(self.mode, 'mode ' + str(self.mode))} ({os.path.basename(os.path.normpath(self.path))})"


EQUATIONS = {0: "viscous", 2: "viscous", 1: "constant enstrophy", 3: "constant energy"}


def load_run(path):
    """Reads the run directory `path` (FileNotFoundError if it is not a directory)."""
    if not os.path.isdir(path):
        raise FileNotFoundError(f"{path}: not a run directory")
    return Run(path)


def _optional(directory, name, reader):
    path = os.path.join(directory, name)
    return reader(path) if os.path.isfile(path) else None


def _optional_table(directory, name, reader):
    """A table simulate appends to, or None while it holds no whole line (a
    run that has not yet written its first records)."""
    path = os.path.join(directory, name)
    return reader(path) if os.path.isfile(path) and files.has_whole_line(path) else None


def _parameter_sheet(directory):
    sheets = sorted(glob.glob(os.path.join(directory, "nsdati-*")))
    return files.read_parameter_sheet(sheets[0]) if sheets else None


def _spectra(directory):
    """{"local", "lyapunov"} -> 48 exponents. Older runs wrote the local
    spectrum (the jacob/ogs method) to "spectrum"."""
    spectra = {}
    for kind, names in (("local", ("spectrum.local", "spectrum")), ("lyapunov", ("spectrum.lyapunov",))):
        for name in names:
            found = _optional(directory, name, files.read_spectrum)
            if found is not None:
                spectra[kind] = found
                break
    return spectra


def _pairing(directory):
    """pairing's outputs "l<spectrum file>" in the run directory, by kind."""
    found = {}
    for kind, name in (("local", "lspectrum.local"), ("local", "lspectrum"), ("lyapunov", "lspectrum.lyapunov")):
        if kind not in found and (table := _optional(directory, name, files.read_pairing)) is not None:
            found[kind] = table
    return found


def read_snapshots(directory):
    """The state files in `directory` as a list of (step, time, state), by step.

    The step is the one the file names (a "step N" record or comment), else
    the last number in the file name. Time is step / 8192, from the start of
    the run.
    """
    if not os.path.isdir(directory):
        return []
    snapshots = []
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if not os.path.isfile(path) or name.endswith(".tmp"):
            continue
        state, step = files.read_state_and_step(path)
        if step is None:
            numbers = re.findall(r"\d+", name)
            if not numbers:
                raise files.FormatError(path, "names no step (no 'step N' record, no number in the file name)")
            step = int(numbers[-1])
        snapshots.append((step, step / files.STEPS_PER_TIME_UNIT, state))
    snapshots.sort(key=lambda s: s[0])
    return snapshots
