"""The description of a run directory, as simulate defines it: every file's
name, format, columns and format version, and the constants its readers
need (steps per time unit, the mode window and the modes of a state file,
the shells, the friction modes and their equations, the names pairing and
histogram give their outputs). The package holds no copy of any of them.

Where the description comes from:
  of_run(DIR)  the run's own DIR/run-format.json, which every simulate that
               describes its runs writes; a run written before that is read
               with OLDER_RUNS_FILE, the frozen description of the files such
               runs hold (whose tables' columns are taken from their headers:
               they grew over time), and the constants of current().
  current()    the description of the simulate at hand, `simulate
               --run-format` (current(N): `--truncation N`, the runs of
               that window): the program that NS48_SIMULATE names, else
               build/bin/simulate of the tree this package lies in, else
               simulate on PATH. For the workflow, the tests, and anything
               that reads no run directory. Where no simulate is built (the
               results page written from the data in the repository),
               NS48_RUN_FORMAT names a run-format.json that simulate wrote,
               and current() is that description.

Every reader refuses a format version it does not know (KNOWN_VERSIONS),
with FormatError naming the file and the version.
"""
import dataclasses
import functools
import json
import math
import os
import shutil
import subprocess

from . import safe_files
from .errors import FormatError, InputError

RUN_FORMAT_FILE = "run-format.json"
SIMULATE_VARIABLE = "NS48_SIMULATE"
RUN_FORMAT_VARIABLE = "NS48_RUN_FORMAT"
# The frozen description of the files of runs without run-format.json.
OLDER_RUNS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "older-runs.json")
# The description's keys of the spectrum files are this prefix and the kind.
SPECTRUM_PREFIX = "spectrum."
# The keys of the files older runs wrote in place of today's.
OLDER_NAMES = {"spectrum.local": "older_local_spectrum"}
# The format versions this package reads, by format.
KNOWN_VERSIONS = {"ns48-run-format": {1}, "options": {1, 2}, "ns48-summary": {1}, "table": {1}, "records": {1},
                  "checkpoint": {1, 2, 3, 4, 5}, "ns48-clv": {1, 2}}


class LayoutError(InputError):
    """No description to be had: no simulate to ask, or one that failed."""


@dataclasses.dataclass(frozen=True)
class FrictionMode:
    """One row of simulate's table of friction modes."""
    mode: int
    equation: str             # the name of its equation ("viscous" for the modes that hold nothing)
    holds: str | None         # the observable it holds constant (an observables column), None if viscous
    target_option: str | None  # simulate's option that sets the value it holds

    @property
    def reversible(self):
        return self.holds is not None

    @property
    def target_parameter(self):
        """The key of summary.json's parameters that records the value it holds."""
        return f"{self.holds}_target" if self.reversible else None


def check_version(path, format_name, version):
    """FormatError when this package does not read `version` of `format_name`."""
    known = KNOWN_VERSIONS.get(format_name, set())
    if version not in known:
        reads = ", ".join(map(str, sorted(known))) or "none"
        raise FormatError(path, f"format {format_name} version {version}: this ns48 reads version(s) {reads} "
                                "(a newer simulate wrote it: update ns48)")


class Layout:
    """A description of a run directory (the JSON of simulate --run-format)."""

    def __init__(self, description, source):
        self.description, self.source = description, source
        check_version(source, description.get("format"), description.get("format_version"))
        self.constants = description["constants"]
        self.files = description["files"]
        self.programs = description["programs"]
        # False for runs written before they described themselves, whose tables grew over time.
        self.checks_columns = description.get("columns_checked", True)

    @property
    def steps_per_time_unit(self):
        return self.constants["steps_per_time_unit"]

    @property
    def viscosity(self):
        return self.constants["viscosity"]

    @property
    def dimension(self):
        """The number of real coordinates of a state (and of Lyapunov exponents)."""
        return self.constants["dimension"]

    @property
    def pairs(self):
        """The number of pairs (j, dimension - 1 - j) of exponents."""
        return self.dimension // 2

    @property
    def window(self):
        """The mode window: |k1|, |k2| <= window."""
        return self.constants["window"]

    @property
    def truncation(self):
        """The truncation N of the runs described, their window; a description
        that names none is of simulate's 48-mode library, whose N is its window."""
        return self.constants.get("truncation", self.window)

    @property
    def upper_half_plane(self):
        """The (k1, k2) of the modes a state file holds, in mode-number order."""
        return [tuple(k) for k in self.constants["upper_half_plane"]]

    @property
    def shells(self):
        """The shells |k|^2 of the window's modes, ascending."""
        return tuple(self.constants["shells"])

    @property
    def friction_modes(self):
        """{friction mode: FrictionMode}, in mode order."""
        return {m["mode"]: FrictionMode(m["mode"], m["equation"], m["holds"], m["target_option"])
                for m in self.constants["friction_modes"]}

    def friction_mode(self, mode):
        """The FrictionMode of `mode`; ValueError naming it when simulate has no such mode."""
        try:
            return self.friction_modes[mode]
        except (KeyError, TypeError):
            raise ValueError(f"mode: simulate has no friction mode {mode!r}") from None

    @property
    def shell_columns(self):
        """{shell |k|^2: its column of the shells table}; the table's first column is the time."""
        return dict(zip(self.shells, self.columns("shells")[1:]))

    @property
    def equations(self):
        """{friction mode: the name of its equation}."""
        return {m.mode: m.equation for m in self.friction_modes.values()}

    def equation(self, mode):
        return self.equations.get(mode, f"mode {mode}")

    @property
    def viscous_equation(self):
        """The name of the equation of the modes that hold nothing (their friction is the viscosity)."""
        names = {m.equation for m in self.friction_modes.values() if not m.reversible}
        if len(names) != 1:
            raise LayoutError(f"{self.source}: the viscous modes name {len(names)} equations, not one")
        return names.pop()

    @property
    def reversible(self):
        """{friction mode: FrictionMode} of the reversible modes, those that hold a quantity."""
        return {mode: m for mode, m in self.friction_modes.items() if m.reversible}

    def holding(self, quantity):
        """The reversible FrictionMode that holds `quantity` (an observable's name)."""
        for m in self.reversible.values():
            if m.holds == quantity:
                return m
        raise ValueError(f"quantity: no friction mode holds {quantity!r}")

    @property
    def spectrum_kinds(self):
        """The kinds of spectrum a run may compute ("local", "lyapunov"), in the description's order."""
        return tuple(key.partition(".")[2] for key in self.files if key.startswith(SPECTRUM_PREFIX))

    def spectrum_files(self, kind):
        """The keys of the files that may hold spectrum `kind`, today's first, then an older run's."""
        key = SPECTRUM_PREFIX + kind
        return [k for k in (key, OLDER_NAMES.get(key)) if k in self.files]

    def describes(self, key):
        """Whether the runs described may hold the file `key` (a run of another
        truncation writes fewer files than the 48-mode run)."""
        return key in self.files

    @property
    def state_file(self):
        """The key of the file that holds a run's last state: its checkpoint,
        or, for runs that keep none, its state file."""
        return "checkpoint" if self.describes("checkpoint") else "state"

    def name(self, key):
        """The file name of the file `key` of the description; FormatError when it describes none."""
        if key not in self.files:
            raise FormatError(self.source, f"describes no file {key!r}: not a run this package reads")
        return self.files[key]["name"]

    def columns(self, key):
        return list(self.files[key]["columns"])

    def parameter_sheet(self, mode):
        return self.files["parameter_sheet"]["names"].get(str(mode)) if self.describes("parameter_sheet") else None

    def pairing_output(self, path):
        """pairing's output for the input `path`: beside it, the prefix before its file name."""
        directory, name = os.path.split(path)
        return os.path.join(directory, self.programs["pairing"]["output_prefix"] + name)

    def fluctuation_output(self, **fields):
        """histogram's fluctuation-test file for its arguments ly, q0, q1, tau, sub, DD."""
        return self.programs["histogram"]["fluctuation_output"].format(**fields)

    def check_file_version(self, key, path):
        """FormatError when the description gives file `key` a version this package does not read."""
        entry = self.files[key]
        check_version(path, entry["format"], entry["format_version"])


def read_description(path):
    """A description from a JSON file (run-format.json), read as
    safe_files reads and checked against the schema before any of it is used."""
    return checked(safe_files.load_json(path), path)


def checked(description, source):
    """The Layout of a description that fits the schema and whose file-name
    patterns make plain names (FormatError otherwise)."""
    safe_files.check_description(description, source)
    histogram = description["programs"]["histogram"]
    for key, pattern in histogram.items():
        try:
            name = pattern.format(ly=0, q0=0.5, q1=1.5, tau=1, sub=1, DD=0.1)
        except (KeyError, IndexError, ValueError) as e:
            raise FormatError(source, f"not a description of a run directory: programs/histogram/{key}: "
                                      f"{pattern!r} is no pattern of histogram's outputs ({e!r})") from None
        safe_files.plain_name(name, source, f"programs/histogram/{key}")
    return Layout(description, source)


def simulate_program():
    """The simulate whose description current() takes, or None."""
    named = os.environ.get(SIMULATE_VARIABLE)
    if named:
        return named
    tree = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "bin", "simulate")
    if os.access(tree, os.X_OK):
        return os.path.normpath(tree)
    return shutil.which("simulate")


@functools.lru_cache(maxsize=None)
def describe(program, truncation=None):
    """The description `program --run-format` prints (with `--truncation N`
    for the runs of truncation N)."""
    window = [] if truncation is None else ["--truncation", str(truncation)]
    try:
        done = subprocess.run([program, "--run-format", *window], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as e:
        raise LayoutError(f"{program} --run-format failed: {e}") from None
    if done.returncode != 0:
        raise LayoutError(f"{program} --run-format failed (status {done.returncode}): {done.stderr.strip()} "
                          "(a simulate older than its run directory descriptions? build this tree's)")
    try:
        return checked(json.loads(done.stdout), f"{program} --run-format")
    except (json.JSONDecodeError, RecursionError) as e:
        raise LayoutError(f"{program} --run-format printed no description: {e}") from None


def current(truncation=None):
    """The description of the simulate at hand (see the module's text); with
    `truncation`, of its runs of that truncation N."""
    written = os.environ.get(RUN_FORMAT_VARIABLE)
    if written:
        described = read_description(written)
        if truncation not in (None, described.truncation):
            raise LayoutError(f"${RUN_FORMAT_VARIABLE} describes the runs of truncation {described.truncation}, "
                              f"not {truncation}")
        return described
    program = simulate_program()
    if program is None:
        raise LayoutError(f"no simulate to describe the run directory: set {SIMULATE_VARIABLE} or build "
                          "simulate (build/bin/simulate)")
    try:
        return describe(program, None if truncation is None or truncation == describe(program).truncation
                        else int(truncation))
    except LayoutError as e:
        if os.environ.get(SIMULATE_VARIABLE):
            raise LayoutError(f"${SIMULATE_VARIABLE}: {e}") from None
        raise


def default_truncation():
    """The truncation of the runs that name none: those of simulate's default,
    the 48-mode library (summaries, tables and descriptions written before
    the truncation was a parameter)."""
    return current().truncation


def of_state(records):
    """The description of a state file of `records` modes of the upper half
    plane: current() when its window holds that many, else that of the
    truncation N whose upper half plane, 2N(N + 1) modes, does (a record count
    no N has, as of a damaged file, is read with current() and so refused)."""
    here = current()
    if records == len(here.upper_half_plane):
        return here
    n = round((math.sqrt(1 + 2 * records) - 1) / 2)
    return current(n) if n >= 1 and 2 * n * (n + 1) == records else here


def of_run(directory):
    """The description of the run in `directory`."""
    path = os.path.join(directory, RUN_FORMAT_FILE)
    if os.path.lexists(path):  # a link or a pipe there is refused, not taken for an older run
        return read_description(path)
    return older_runs()


def older_runs():
    """Runs without run-format.json: their files as OLDER_RUNS_FILE froze them, the constants of current()."""
    with open(OLDER_RUNS_FILE, encoding="utf-8") as f:
        frozen = json.load(f)
    now = current().description
    return Layout({**now, "files": frozen["files"], "columns_checked": frozen["columns_checked"]}, OLDER_RUNS_FILE)
