"""load_run: every file of a run directory, read once, as arrays and dicts.

The names of the files, their columns and versions come from the run's
description (ns48.layout.of_run): a table whose columns are not the ones
the description names, or a file of a version this package does not read,
is refused with FormatError. A run of another truncation than the 48-mode
library's holds fewer files (its description lists them); those it lacks
read as absent."""
import os
import re

from . import files, layout



class Run:
    """The contents of a run directory; a file the run does not have gives
    None (single items) or an empty dict/list (collections)."""

    def __init__(self, path):
        self.path = path
        self.layout = layout.of_run(path)
        d = self.layout
        self.summary = _optional(path, d.name("summary"), lambda p: files.read_summary(p, d))
        self.options = _optional(path, d.name("options"), lambda p: files.read_options(p, d))
        self.observables = _described_table(path, d, "observables", files.read_columns)
        self.shells = _described_table(path, d, "shells", files.read_columns)
        self.series = _described_table(path, d, "series", files.read_series)
        self.state = _optional(path, d.name(d.state_file), lambda p: files.read_state(p, d))
        self.parameter_sheet = _parameter_sheet(path, d, self.mode)
        self.spectra = _spectra(path, d, self.summary)
        self.pairing = _pairing(path, d)
        self.convergence = {
            kind: table
            for kind in d.spectrum_kinds
            if (table := _described_table(path, d, f"convergence.{kind}", files.read_convergence)) is not None
        }
        self.snapshots = read_snapshots(os.path.join(path, d.name("snapshots")), d) if d.describes("snapshots") else []
        self.clv = _optional(path, d.name("clv"), lambda p: files.read_clv(p, d)) if d.describes("clv") else None

    def to_xarray(self):
        """The run as an xarray Dataset with named dimensions and units (ns48.labelled)."""
        from . import labelled
        return labelled.run_dataset(self)

    @property
    def mode(self):
        """The friction mode of the run (from summary.json or options), or None."""
        if self.summary and "parameters" in self.summary:
            return self.summary["parameters"].get("mode")
        return (self.options or {}).get("mode")

    @property
    def truncation(self):
        """The truncation N of the run, |k1|, |k2| <= N (its description's)."""
        return self.layout.truncation

    def exponent_count(self, kind):
        """How many exponents of spectrum `kind` the run computes: the K
        largest of summary.json's `vectors`, else all, the dimension."""
        return _exponent_count(self.summary, self.layout, kind)

    @property
    def counted_start(self):
        """The time (time units) at which the counted window begins, after the
        transient: from summary.json, else 0."""
        steps = ((self.summary or {}).get("parameters") or {}).get("transient_steps")
        return steps / self.layout.steps_per_time_unit if isinstance(steps, (int, float)) else 0.0

    @property
    def label(self):
        """A short label: the equation and the directory name."""
        return f"{self.layout.equation(self.mode)} ({os.path.basename(os.path.normpath(self.path))})"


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


def _described_table(directory, description, key, reader):
    """The table `key` of the description, read and checked against its
    version and its columns (by name: the table is read by its header);
    None when the run has none yet."""
    if not description.describes(key):
        return None
    path = os.path.join(directory, description.name(key))
    if not (os.path.isfile(path) and files.has_whole_line(path)):
        return None
    description.check_file_version(key, path)
    table = reader(path)
    found = list(table) if isinstance(table, dict) else None
    expected = description.columns(key)
    if description.checks_columns and found is not None and sorted(found) != sorted(expected):
        raise files.FormatError(path, f"columns {' '.join(found)!r}, but the run's description "
                                      f"({description.source}) names {' '.join(expected)!r}")
    return table


def _parameter_sheet(directory, description, mode):
    name = description.parameter_sheet(mode)
    return _optional(directory, name, files.read_parameter_sheet) if name else None


def _exponent_count(summary, description, kind):
    entry = ((summary or {}).get("spectra") or {}).get(kind) or {}
    return entry.get("vectors", description.dimension)


def _spectra(directory, description, summary):
    """{"local", "lyapunov"} -> the exponents (all of them, or the K largest
    that summary.json's `vectors` names). Older runs wrote the local
    spectrum (the jacob/ogs method) to "spectrum"."""
    spectra = {}
    for kind in description.spectrum_kinds:
        count = _exponent_count(summary, description, kind)
        for key in description.spectrum_files(kind):
            found = _optional(directory, description.name(key), lambda p: files.read_spectrum(p, count))
            if found is not None:
                spectra[kind] = found
                break
    return spectra


def _pairing(directory, description):
    """pairing's outputs for the spectrum files of the run directory, by kind."""
    found = {}
    for kind, key in ((kind, key) for kind in description.spectrum_kinds for key in description.spectrum_files(kind)):
        name = os.path.basename(description.pairing_output(description.name(key)))
        if kind not in found and (table := _optional(directory, name,
                                                     lambda p: files.read_pairing(p, description))) is not None:
            found[kind] = table
    return found


def read_snapshots(directory, description=None):
    """The state files in `directory` as a list of (step, time, state), by step.

    The step is the one the file names (a "step N" record or comment), else
    the last number in the file name. Time is the step over the steps per
    time unit, from the start of the run. Without the run's description each
    file is read in the window its records fill (files.read_state).
    """
    if os.path.islink(directory):
        raise files.FormatError(directory, "a symbolic link: refused (the files of a run are read only as themselves)")
    if not os.path.isdir(directory):
        return []
    d = description or layout.current()
    snapshots = []
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if not os.path.isfile(path) or name.endswith(".tmp"):
            continue
        state, step = files.read_state_and_step(path, description)
        if step is None:
            numbers = re.findall(r"\d+", name)
            if not numbers:
                raise files.FormatError(path, "names no step (no 'step N' record, no number in the file name)")
            step = int(numbers[-1])
        snapshots.append((step, step / d.steps_per_time_unit, state))
    snapshots.sort(key=lambda s: s[0])
    return snapshots
