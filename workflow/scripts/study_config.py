"""The study configuration: its keys, their checks, and the runs it asks for.

Every check runs when the workflow is parsed, before any job starts; a bad
config raises ConfigError with a message that names the offending key. The
types, ranges and defaults of the keys are the schema's (config_schema.py);
here are the checks it cannot make: keys that constrain each other, what the
simulate named takes, whole numbers of steps, numbers a double holds.
"""
import copy
import dataclasses
import json
import math
import os
import re
import shlex
import subprocess
import sys
from dataclasses import dataclass

import yaml

import config_schema
import study_layout

from run_files import ns48  # noqa: F401
from ns48 import layout

DESCRIPTION = layout.current()  # simulate's description of its runs and constants
STEPS_PER_UNIT = DESCRIPTION.steps_per_time_unit
WINDOW = DESCRIPTION.window  # forced modes lie in |k1|, |k2| <= WINDOW at the default truncation
# The truncation simulate runs without --truncation (the 48-mode library):
# its labels and run ids carry no truncation, so studies from before the
# truncation was a key keep their names.
DEFAULT_TRUNCATION = DESCRIPTION.truncation
VISCOUS_MODE = 0
# friction mode -> the quantity it holds, and -> the option of its target
REVERSIBLE_MODES = {mode: m.holds for mode, m in DESCRIPTION.reversible.items()}
TARGET_OPTIONS = {mode: m.target_option for mode, m in DESCRIPTION.reversible.items()}
VISCOUS = DESCRIPTION.viscous_equation
# The study table's name of each equation (viscous, or the quantity held) -> the name of the equation.
EQUATION_NAMES = {VISCOUS: VISCOUS, **{m.holds: m.equation for m in DESCRIPTION.reversible.values()}}
# simulate's --spectra choices -> the spectrum kinds each computes.
SPECTRA = {**{k: [k] for k in DESCRIPTION.spectrum_kinds}, "both": list(DESCRIPTION.spectrum_kinds), "none": []}
MAX_SEED = 4294967295
MAX_COUNT = 2**63 - 1  # the largest count taken: simulate counts steps in 64-bit integers
# simulate's options whose defaults (from simulate --help) place the window
# of the covariant vectors in a run.
CLV_DEFAULTS = ("--clv-forward", "--clv-backward", "--clv-every")
SIMULATE_VARIABLE = layout.SIMULATE_VARIABLE
HISTOGRAM_VARIABLE = "NS48_HISTOGRAM"
ATTRACTOR_STATE = "examples/attractor.state"  # relative to the repository
PERTURBATION = 1e-6  # relative size of each replica's change to the attractor state
SPIN_UP_STEPS_PER_SECOND = 40000  # simulate --spectra none on one core (54 000 measured on an idle one)
# Viscous spin-up states shipped for the example study: the index names the
# forcing and spin-up they were made with (scripts/make-replica-states).
SHIPPED_STATES = "examples/replicas/index.json"  # relative to the repository
SCRIPTS = os.path.dirname(os.path.abspath(__file__))

# key: the sbatch option it gives, for every job submitted
SLURM_KEYS = {"account": "--account", "partition": "--partition", "qos": "--qos", "constraint": "--constraint"}


class ConfigError(ValueError):
    """A refused config; `key` is the path of the key it names, if any."""

    def __init__(self, message, key=None):
        super().__init__(message)
        self.key = key


@dataclass(frozen=True)
class Study:
    name: str
    simulate: str
    forced_modes: tuple       # ((k1, k2), ...)
    amplitudes: tuple         # forcing amplitudes f of the sweep
    truncations: tuple        # the windows |k1|, |k2| <= N the sweep is run at
    exponents: object         # at a truncation other than the default: the K largest Lyapunov exponents, or None (all)
    reversible: tuple         # reversible friction modes, 1 and/or 3
    seeds: tuple
    histogram: object         # the histogram program, or None without a fluctuation test
    initial_state: str        # "independent", "attractor" or "random"
    spin_up: float            # time units of the viscous spin-up of each seed (initial_state: independent)
    reversible_spin_up: float  # time units each reversible run integrates at its target before it starts
    transient: float          # time units
    duration: float           # counted time units
    spectra: str
    block: int                # steps
    sample: object            # steps, or None for simulate's default
    checkpoint_every: object  # time units, or None for simulate's default
    snapshot_every: object    # time units, or None: no snapshots
    fluctuation_tau: tuple    # block lengths (time units) of the fluctuation test
    target_sensitivity: float  # k: runs at the target -+ k errors measure the slopes against it (0: none)
    spectra_arguments: tuple  # simulate's options that ask for the spectra
    clv: bool                 # the covariant Lyapunov vectors (simulate --clv, its default window)
    steps_per_second: object  # steps/s of a run, or None: measured by the calibration job
    time_factor: float
    memory_mb: int
    calibration_seconds: float
    sbatch_arguments: tuple   # the site's options of every sbatch (account, partition, ...)
    shipped: tuple = ()       # ((forcing, seed, path), ...): spin-up states shipped for this study
    starts_from: object = None  # the study whose spun-up states and targets this one takes, or None
    config_files: tuple = ()  # the --configfile files the study was read from


# The side of the target a sensitivity run is held at: its id's suffix.
OFFSETS = {-1: "below", 1: "above"}


@dataclass(frozen=True)
class Point:
    """A point of the study's sweep: a forcing amplitude at a truncation. Its
    viscous replicas give the targets of its reversible ones."""
    forcing: float
    truncation: int = DEFAULT_TRUNCATION

    @property
    def label(self):
        """The point as it appears in file names: f0.72, or f0.72_N5 at another truncation."""
        suffix = "" if self.truncation == DEFAULT_TRUNCATION else f"_N{self.truncation}"
        return forcing_label(self.forcing) + suffix


# A point's label: the forcing (forcing_label) and, unless it is the default, _N and the truncation.
LABEL_PATTERN = r"f[0-9][0-9.e+-]*(?:_N[0-9]+)?"


def point_of(label):
    """The Point a label names (the inverse of Point.label); ValueError for a text that is none."""
    found = re.fullmatch(r"f([0-9][0-9.e+-]*)(?:_N([0-9]+))?", label)
    if not found:
        raise ValueError(f"{label!r} names no point of a study (f0.72 or f0.72_N5)")
    point = Point(float(found.group(1)), int(found.group(2)) if found.group(2) else DEFAULT_TRUNCATION)
    if point.label != label:
        raise ValueError(f"{label!r} is not the label of a point of a study (it would be {point.label!r})")
    return point


@dataclass(frozen=True)
class Run:
    forcing: float
    mode: int
    seed: int
    offset: int = 0  # a sensitivity run's target: the viscous mean + offset x target_sensitivity errors
    truncation: int = DEFAULT_TRUNCATION

    @property
    def point(self):
        return Point(self.forcing, self.truncation)

    @property
    def id(self):
        side = f"_{OFFSETS[self.offset]}" if self.offset else ""
        return f"{self.point.label}_m{self.mode}_s{self.seed}{side}"

    @property
    def held(self):
        """The quantity a reversible run holds at the viscous runs' mean, or None."""
        return REVERSIBLE_MODES.get(self.mode)


def forcing_label(f):
    """The forcing as it appears in file names: the shortest text that reads back as f."""
    return "f" + repr(float(f))


def fail(key, what):
    raise ConfigError(f"config key '{key}': {what}", key)


def finite(x, key):
    """x as a float; the schema has checked that it is a number, not that a
    double holds it (.nan, .inf, an integer of 400 digits)."""
    try:
        if math.isfinite(x):
            return float(x)
    except OverflowError:
        pass
    fail(key, f"must be a finite number of a double's range, got {x!r}")


def steps_of(t):
    """The whole number of steps nearest to t time units, halves rounded up, as simulate counts them."""
    steps = t * STEPS_PER_UNIT
    whole = math.floor(steps)
    return whole + (steps - whole >= 0.5)


def time_span(x, key, at_least_a_step):
    """A time in time units (its range the schema's); when asked, at least one step."""
    t = finite(x, key)
    if at_least_a_step and steps_of(t) < 1:
        fail(key, f"{x!r} time units is less than one step")
    return t


def whole_steps(x, key):
    """A time span of at least one step that is a whole number of steps."""
    t = time_span(x, key, at_least_a_step=True)
    if t * STEPS_PER_UNIT != math.floor(t * STEPS_PER_UNIT):
        fail(key, f"{x!r} time units is {t * STEPS_PER_UNIT:.10g} steps, not a whole number of steps "
                  f"(one time unit is {STEPS_PER_UNIT} steps)")
    return t


def with_defaults(section, node):
    """A section the schema has checked, with the schema's defaults filled in."""
    return {key: section.get(key, copy.deepcopy(sub.get("default"))) for key, sub in node["properties"].items()}


def conforming(raw):
    """raw checked against the schema (workflow/config/schema.json); a string
    that YAML did not read as the number it looks like gets a hint."""
    try:
        config_schema.validate(raw)
    except config_schema.SchemaError as e:
        hint = ""
        if isinstance(e.value, str) and re.fullmatch(r"[-+]?[0-9.]+[eE][-+]?[0-9]+", e.value):
            hint = " (YAML reads an exponent as a number only after a point and with its sign, as in 1.0e+4)"
        raise ConfigError(f"{e}{hint}", e.key) from None


def forced_modes(modes):
    """The forced modes inside simulate's window, each pair k, -k once."""
    seen = set()
    for i, (k1, k2) in enumerate(modes):
        key = f"forcing.modes[{i}]"
        if max(abs(k1), abs(k2)) > WINDOW or (k1, k2) == (0, 0):
            fail(key, f"mode ({k1}, {k2}) lies outside the window |k1|, |k2| <= {WINDOW} without (0, 0)")
        if (k1, k2) in seen or (-k1, -k2) in seen:
            fail(key, f"mode ({k1}, {k2}) or its conjugate is forced twice")
        seen.add((k1, k2))
    return tuple((k1, k2) for k1, k2 in modes)


def truncations_of(values, forced, initial_state, spectra, options):
    """The truncations of the sweep. Another than the default runs simulate's
    truncated path: it needs a simulate that has --truncation, holds the
    forced modes in its window, starts from its own spin-ups (the attractor
    state and the shipped states are of the default truncation) and computes
    no local spectrum."""
    for i, n in enumerate(values):
        key = f"truncation[{i}]"
        if n == DEFAULT_TRUNCATION:
            continue
        if "--truncation" not in options:
            fail(key, f"truncation {n} needs a simulate with the option --truncation (build one that has it)")
        outside = [(k1, k2) for k1, k2 in forced if max(abs(k1), abs(k2)) > n]
        if outside:
            fail(key, f"the forced mode {outside[0]} lies outside the window |k1|, |k2| <= {n}")
        if initial_state == "attractor":
            fail(key, f"truncation {n} cannot start from the attractor state, which is of truncation "
                      f"{DEFAULT_TRUNCATION} (initial_state: independent or random)")
        if "local" in SPECTRA[spectra]:
            fail(key, f"truncation {n} computes the Lyapunov spectrum only, not spectra: {spectra} "
                      "(spectra: lyapunov or none)")
    return tuple(values)


def exponents_of(value, truncations, spectra):
    """The K largest Lyapunov exponents the runs at a truncation other than
    the default compute, or None: all of them. (The default truncation's
    spectrum is always whole.)"""
    if value is None:
        return None
    if "lyapunov" not in SPECTRA[spectra]:
        fail("exponents", f"needs the Lyapunov spectrum (spectra: lyapunov), not spectra: {spectra}")
    if all(n == DEFAULT_TRUNCATION for n in truncations):
        fail("exponents", f"applies to a truncation other than {DEFAULT_TRUNCATION} only, whose spectrum is "
                          "always whole: add one to truncation, or leave exponents out")
    for n in truncations:
        dimension = (2 * n + 1) ** 2 - 1
        if n != DEFAULT_TRUNCATION and value > dimension:
            fail("exponents", f"{value} is more than the {dimension} exponents of truncation {n}")
    return value


def reversible_modes(values):
    """The reversible modes, each one that this simulate knows."""
    for i, m in enumerate(values):
        if m not in REVERSIBLE_MODES:
            known = " or ".join(f"{mode} ({m.equation})" for mode, m in DESCRIPTION.reversible.items())
            fail(f"reversible[{i}]", f"must be {known}, got {m!r}")
    return tuple(values)


def program_path(key, text, variable, repository):
    """$variable (relative to the working directory), else the config's path
    (relative to the repository); it must be an executable file."""
    from_environment = os.environ.get(variable)
    if from_environment:
        path, origin = os.path.abspath(from_environment), f"${variable}"
    else:
        if not isinstance(text, str) or not text:
            fail(key, f"must be a path, got {text!r}")
        path, origin = os.path.join(repository, text), f"config key '{key}'"
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise ConfigError(f"{origin}: {path} is not an executable file (build the programs first, "
                          f"or name {key} in the config or in ${variable})")
    return path


def simulate_help(path):
    """What `simulate --help` prints."""
    try:
        done = subprocess.run([path, "--help"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise ConfigError(f"{path} --help failed: {e}") from None
    return done.stdout + done.stderr


def simulate_options(text):
    """The options that simulate's help text names."""
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text))


def help_default(text, option):
    """The default in time units that simulate's help text gives `option`, or None."""
    found = re.search(rf"^\s*{re.escape(option)} T\b.*\(default ([0-9.]+)\)", text, re.MULTILINE)
    return float(found.group(1)) if found else None


def check_clv_window(text, transient, duration):
    """ConfigError unless a run of transient + duration time units leaves the
    covariant vectors a window after simulate's default transients of the
    pass, as simulate --clv would refuse the run once its job starts."""
    defaults = [help_default(text, option) for option in CLV_DEFAULTS]
    if None in defaults:
        return  # a simulate that states no defaults checks the run itself
    forward, backward, every = (steps_of(t) for t in defaults)
    if (steps_of(transient) + steps_of(duration) - forward - backward) // every <= 0:
        fail("clv", f"a run of {transient + duration!r} time units (transient + duration) leaves no window for the "
                    f"covariant vectors after simulate's {defaults[0]!r} + {defaults[1]!r} time units of the pass' "
                    f"transients: make it longer than {defaults[0] + defaults[1] + defaults[2]!r}")


def check_options(simulate, options, needs):
    """ConfigError naming the key of the first option in `needs` ({option:
    key}) that this simulate lacks."""
    for option, key in needs.items():
        if option not in options:
            fail(key, f"{simulate} has no option {option} (build a simulate that has it)")


def spectra_arguments(spectra, simulate, options):
    """simulate's options for the spectra asked for. A simulate from before
    --spectra computes the local spectrum, or none with --no-tangent."""
    if "--spectra" in options:
        return ("--spectra", spectra)
    if spectra == "local":
        return ()
    if spectra == "none":
        return ("--no-tangent",)
    fail("spectra", f"{simulate} has no option --spectra: it computes the local spectrum only "
                    "(ask for local or none)")


def fluctuation_taus(values, block, counted_steps):
    """The block lengths of the fluctuation test: each a whole number of series
    blocks, leaving at least two blocks in a run."""
    taus = []
    for i, value in enumerate(values):
        key = f"fluctuation_tau[{i}]"
        tau = time_span(value, key, at_least_a_step=True)
        steps = tau * STEPS_PER_UNIT
        if steps != round(steps) or round(steps) % block:
            fail(key, f"{value!r} time units is not a whole number of series blocks "
                      f"({block} steps = {block / STEPS_PER_UNIT!r} time units)")
        blocks = counted_steps // round(steps)
        if blocks < 2:
            fail(key, f"tau = {value!r} leaves {blocks} block(s) in a run of {counted_steps / STEPS_PER_UNIT!r} "
                      "counted time units: the test needs at least two")
        taus.append(tau)
    return tuple(taus)


def results_dir(study):
    """Where the study's files go, relative to the working directory."""
    return f"results/{study.name}"


def paths(study):
    """The StudyLayout of the study's results directory."""
    return study_layout.StudyLayout(results_dir(study))


def seed_start_name(point, seed):
    """The name of a seed's start at a point (initial_state: independent): f0.72_s1, f0.72_N5_s1."""
    return f"{point.label}_s{seed}"


def initial_state_file(study, seed, point=None):
    """The start of the replicas of one seed: its spin-up at the point
    (initial_state: independent), or the attractor state changed by the seed."""
    if study.initial_state == "independent":
        return paths(study).state(seed_start_name(point, seed))
    return paths(study).state(f"s{seed}")


def repeated_key(node, prefix="", visited=None):
    """(key, line) of the first key given twice in one mapping of a YAML node
    tree, the key named by its path (forcing.modes), or None. A node reached
    again through an alias is not walked again."""
    visited = set() if visited is None else visited
    if id(node) in visited:
        return None
    visited.add(id(node))
    if isinstance(node, yaml.MappingNode):
        seen = set()
        for key_node, value_node in node.value:
            key = prefix + str(key_node.value)
            if key in seen:
                return key, key_node.start_mark.line + 1
            seen.add(key)
            if found := repeated_key(value_node, key + ".", visited):
                return found
    elif isinstance(node, yaml.SequenceNode):
        for i, item in enumerate(node.value):
            if found := repeated_key(item, f"{prefix.rstrip('.')}[{i}].", visited):
                return found
    return None


def read_yaml(path):
    """A YAML config file's contents; a key given twice (which YAML readers
    take silently, the last one winning) raises ConfigError naming it."""
    with open(path) as f:
        text = f.read()
    try:
        found = repeated_key(yaml.compose(text, Loader=yaml.SafeLoader))
        contents = yaml.safe_load(text)
    except yaml.YAMLError as e:
        raise ConfigError(f"{path}: not YAML: {e}") from None
    if found:
        raise ConfigError(f"{path}: config key '{found[0]}': given twice (again on line {found[1]})")
    return contents


def spun_up_file(study, run):
    """The state a reversible run's spin-up at its target ended in. A
    sensitivity run starts from that of its seed's run at the target, a few
    errors of the target away from its own."""
    return paths(study).state(dataclasses.replace(run, offset=0).id)


def borrowed(study, path):
    """The file of the study named by starts_from that stands for `path`, a
    file of this study's results directory."""
    return os.path.join(results_dir(dataclasses.replace(study, name=study.starts_from)),
                        os.path.relpath(path, results_dir(study)))


def starts_from(raw, cfg, name):
    """The study whose seed starts, reversible spin-ups and targets this one
    takes (a shorter study of the spectra at the same states), or None. Those
    keys then come from that study: giving them here is refused."""
    source = cfg["starts_from"]
    if source is None:
        return None
    if source == name:
        fail("starts_from", f"must name another study, got {source!r}")
    for key in ("spin_up", "reversible_spin_up", "initial_state"):
        if key in raw:
            fail(key, f"comes from the study {source!r} that starts_from names: leave it out")
    if cfg["target_sensitivity"]:
        fail("target_sensitivity", f"must be 0: the targets are those of the study {source!r}")
    return source


def spin_up_names(study):
    """The spin-ups this study computes itself, by name: the viscous starts of
    its seeds that are not shipped, and the reversible runs' spin-ups at their
    targets; none when it takes them from the study that starts_from names."""
    if study.starts_from:
        return []
    seeds = [seed_start_name(p, s) for p in points(study) for s in study.seeds
             if study.initial_state == "independent" and not shipped_state(study, p, s)]
    held = [r.id for r in runs(study) if r.held and not r.offset and study.reversible_spin_up > 0]
    return seeds + held


def spin_up_dir(study, name):
    """The simulate run of a spin-up: name is a seed's state (f0.72_s1) or a reversible run's id."""
    return paths(study).spin_up(name)


def shipped_states(repository, forced, spin_up):
    """((forcing, seed, path), ...) of the shipped spin-up states made with these
    forced modes and this spin-up; () when none are."""
    path = os.path.join(repository, SHIPPED_STATES)
    try:
        with open(path) as f:
            index = json.load(f)
    except OSError:
        return ()
    if [tuple(m) for m in index["forced_modes"]] != list(forced) or index["spin_up"] != spin_up:
        return ()
    here = os.path.dirname(path)
    return tuple((float(index["amplitude"]), int(seed), os.path.join(here, name))
                 for seed, name in sorted(index["states"].items(), key=lambda item: int(item[0])))


def shipped_state(study, point, seed):
    """The shipped spin-up state of a seed at this point, or None: then the
    workflow makes it. The shipped states are of the default truncation."""
    if point.truncation != DEFAULT_TRUNCATION:
        return None
    return next((path for f, s, path in study.shipped if f == point.forcing and s == seed), None)


def held_target_file(study, label, offset=0):
    """The target the reversible runs of the forcing `label` hold (with an
    offset, its sensitivity runs): fixed when the first of them starts."""
    if offset:
        return paths(study).target(label, OFFSETS[offset], held=True)
    return paths(study).target(label, held=True)


def retarget_command(study, label):
    """The shell command that starts the reversible runs of forcing `label`
    again, at the current viscous mean: it moves them and their held target
    aside (nothing is deleted), then runs the workflow, whose table asks for
    them again (--forcerun table: Snakemake makes no missing input of a table
    that is up to date)."""
    configs = [a for c in study.config_files for a in ("--configfile", c)]
    snakefile = os.path.join(os.path.dirname(SCRIPTS), "Snakefile")
    # Run by hand, the script finds the package and its neighbours as the workflow's jobs do.
    path = "PYTHONPATH=" + os.pathsep.join([SCRIPTS, os.path.join(os.path.dirname(os.path.dirname(SCRIPTS)), "python")])
    return (shlex.join(["env", path, sys.executable, os.path.join(SCRIPTS, "retarget.py"), results_dir(study), label])
            + " && "
            + shlex.join(["snakemake", "-s", snakefile, "--cores", "all", "--rerun-incomplete", *configs, "--forcerun", "table"]))


def counted_steps_done(directory):
    """The counted steps of the run in a directory by its summary, or None without one."""
    try:
        with open(os.path.join(directory, layout.of_run(directory).name("summary"))) as f:
            return json.load(f)["run"]["counted_steps"]
    except (OSError, ValueError, KeyError, TypeError):
        return None


def check_done(study):
    """ConfigError when the config asks for less than the study's run
    directories hold: a duration below what a run has counted, or a spin-up
    other than the one its runs started from. Nothing is touched."""
    wanted = round(study.duration * STEPS_PER_UNIT)
    for run in runs(study):
        done = counted_steps_done(paths(study).run(run.id))
        if done is not None and done > wanted:
            fail("duration", f"{study.duration!r} time units is shorter than the {done / STEPS_PER_UNIT!r} that "
                             f"the run {run.id} has already counted in {paths(study).runs()}: runs are never "
                             "shortened (nothing was changed; ask for at least that, or start another study)")
    spin_ups = [("spin_up", study.spin_up, seed_start_name(p, s)) for p in points(study)
                for s in study.seeds if study.initial_state == "independent"]
    spin_ups += [("reversible_spin_up", study.reversible_spin_up, r.id) for r in runs(study)
                 if r.held and study.reversible_spin_up > 0]
    for key, length, name in spin_ups:
        done = counted_steps_done(spin_up_dir(study, name))
        wanted = round(length * STEPS_PER_UNIT)
        # An interrupted spin-up goes on where it stopped; a finished one has
        # started runs, which its length must keep describing.
        finished = os.path.exists(paths(study).state(name))
        if done is not None and (done > wanted or (finished and done != wanted)):
            fail(key, f"{length!r} time units differs from the {done / STEPS_PER_UNIT!r} of the spin-up in "
                      f"{spin_up_dir(study, name)}, which runs of this study started from (nothing was changed: "
                      "set it back, or start another study)")


def load(config, configfiles, default, repository, given=None):
    """The Study of Snakemake's config: the --configfile files as given, or
    without them the default config, with the --config values (`given`) on
    top. A refusal names where its key came from: --config or the file."""
    given = given or {}
    raw = config
    for path in configfiles:
        read_yaml(path)  # Snakemake has read them; this refuses what it took silently
    if not configfiles:
        raw = {**read_yaml(default), **config}
    try:
        return dataclasses.replace(check(raw, repository), config_files=tuple(configfiles))
    except ConfigError as e:
        top = re.split(r"[.\[]", e.key)[0] if e.key else None
        origin = "given with --config" if top in given else ", ".join(configfiles) or default
        raise ConfigError(f"{origin}: {e}", e.key) from None


def check(raw, repository):
    """The Study of a config mapping, or ConfigError naming the first bad key:
    the schema's checks first, then those of keys that constrain each other
    and of what simulate takes."""
    conforming(raw)
    schema = config_schema.schema()
    cfg = with_defaults(raw, schema)
    forcing = cfg["forcing"]
    resources = with_defaults(cfg["resources"], schema["properties"]["resources"])
    name, spectra, initial_state, clv = cfg["study"], cfg["spectra"], cfg["initial_state"], cfg["clv"]
    duration = time_span(cfg["duration"], "duration", at_least_a_step=True)
    counted_steps = steps_of(duration)
    block = cfg["block"]
    if block > counted_steps:
        fail("block", f"{block} steps is longer than the counted duration ({counted_steps} steps)")
    replicas, first_seed = cfg["replicas"], cfg["first_seed"]
    if first_seed + replicas - 1 > MAX_SEED:
        fail("first_seed", f"the seeds {first_seed} ... {first_seed + replicas - 1} pass {MAX_SEED}")
    checkpoint = None if cfg["checkpoint_every"] is None else time_span(cfg["checkpoint_every"], "checkpoint_every",
                                                                       at_least_a_step=True)
    snapshot = None if cfg["snapshot_every"] is None else whole_steps(cfg["snapshot_every"], "snapshot_every")
    taus = fluctuation_taus(cfg["fluctuation_tau"], block, counted_steps)
    if clv and "lyapunov" not in SPECTRA[spectra]:
        fail("clv", f"the covariant vectors need the Lyapunov spectrum (spectra: lyapunov or both), not {spectra}")
    reversible = reversible_modes(cfg["reversible"])
    simulate = program_path("simulate", cfg["simulate"], SIMULATE_VARIABLE, repository)
    help_text = simulate_help(simulate)
    options = simulate_options(help_text)
    needs = {TARGET_OPTIONS[m]: f"reversible[{i}]" for i, m in enumerate(reversible)}
    needs.update({"--snapshot-every": "snapshot_every"} if snapshot is not None else {})
    needs.update({"--random-state": "initial_state"} if initial_state == "random" else {})
    needs.update({"--clv": "clv"} if clv else {})
    check_options(simulate, options, needs)
    if initial_state == "attractor" and not os.path.isfile(os.path.join(repository, ATTRACTOR_STATE)):
        fail("initial_state", f"{os.path.join(repository, ATTRACTOR_STATE)} is missing")
    transient = time_span(cfg["transient"], "transient", at_least_a_step=False)
    if clv:
        check_clv_window(help_text, transient, duration)
    speed = resources["steps_per_second"]
    if speed is not None:
        speed = finite(speed, "resources.steps_per_second")
    time_factor = finite(resources["time_factor"], "resources.time_factor")
    minutes = None if speed is None else wall_minutes(transient + duration, speed, time_factor)
    if minutes is not None and not minutes <= MAX_COUNT:
        fail("resources.steps_per_second", f"{speed!r} steps/s (with resources.time_factor {time_factor!r}) gives "
                                           f"each run a wall-time limit of {minutes:g} minutes, more than {MAX_COUNT}")
    spin_up = time_span(cfg["spin_up"], "spin_up", at_least_a_step=True)
    forced = forced_modes(forcing["modes"])
    truncations = truncations_of(cfg["truncation"], forced, initial_state, spectra, options)
    return Study(
        name=name, simulate=simulate,
        histogram=program_path("histogram", cfg["histogram"], HISTOGRAM_VARIABLE, repository) if taus else None,
        forced_modes=forced,
        amplitudes=tuple(finite(f, f"forcing.amplitudes[{i}]") for i, f in enumerate(forcing["amplitudes"])),
        truncations=truncations, exponents=exponents_of(cfg["exponents"], truncations, spectra),
        reversible=reversible, seeds=tuple(range(first_seed, first_seed + replicas)), initial_state=initial_state,
        spin_up=spin_up,
        reversible_spin_up=time_span(cfg["reversible_spin_up"], "reversible_spin_up", at_least_a_step=False),
        transient=transient, duration=duration,
        spectra=spectra, block=block, sample=cfg["sample"], checkpoint_every=checkpoint, snapshot_every=snapshot,
        fluctuation_tau=taus, spectra_arguments=spectra_arguments(spectra, simulate, options), clv=clv,
        target_sensitivity=finite(cfg["target_sensitivity"], "target_sensitivity"),
        steps_per_second=speed, time_factor=time_factor, memory_mb=resources["memory_mb"],
        calibration_seconds=float(resources["calibration_seconds"]),
        sbatch_arguments=sbatch_arguments(with_defaults(cfg["slurm"], schema["properties"]["slurm"])),
        shipped=shipped_states(repository, forced, spin_up) if initial_state == "independent" else (),
        starts_from=starts_from(raw, cfg, name))


def sbatch_arguments(slurm):
    """The sbatch options of the config's slurm section: account, partition,
    qos and constraint, then the extra options of slurm.sbatch as given."""
    named = [f"{flag}={slurm[key]}" for key, flag in SLURM_KEYS.items() if slurm[key] is not None]
    return tuple(named + slurm["sbatch"])


def points(study):
    """The points of the sweep: every forcing amplitude at every truncation."""
    return [Point(f, n) for n in study.truncations for f in study.amplitudes]


def runs(study):
    """Every run of the study: per point, the viscous replicas, then each
    reversible mode's, then with target_sensitivity its two sensitivity runs
    (the first seed, held below and above the target)."""
    sensitivity = [Run(p.forcing, mode, study.seeds[0], offset, p.truncation) for p in points(study)
                   for mode in study.reversible for offset in OFFSETS] if study.target_sensitivity > 0 else []
    return [Run(p.forcing, mode, seed, truncation=p.truncation) for p in points(study)
            for mode in (VISCOUS_MODE,) + study.reversible for seed in study.seeds] + sensitivity


def point_arguments(study, point):
    """simulate's options of the forcing and the truncation of a point."""
    truncation = [] if point.truncation == DEFAULT_TRUNCATION else ["--truncation", str(point.truncation)]
    forcing = [a for k1, k2 in study.forced_modes for a in ("--forcing", f"{k1},{k2},{point.forcing!r}")]
    return truncation + forcing


def seed_start(study, point, seed):
    """simulate's options for the start of the runs of one seed at a point."""
    if study.initial_state == "random":
        return ["--random-state"]
    return ["--state", initial_state_file(study, seed, point)]


def run_start(study, run):
    """A reversible run with a spin-up starts where it ended; any other from its seed's start."""
    if run.held and study.reversible_spin_up > 0:
        return ["--state", spun_up_file(study, run)]
    return seed_start(study, run.point, run.seed)


def simulate_arguments(study, run, start=None):
    """simulate's options of a run, except --out/--resume, --duration and the
    target; its start, unless given, the run's own."""
    spectra = study.spectra_arguments
    if run.offset:  # a sensitivity run measures averages only
        spectra = ("--spectra", "none") if "--spectra" in spectra else ("--no-tangent",)
    start = run_start(study, run) if start is None else start
    args = ["--mode", str(run.mode), "--seed", str(run.seed)] + start + [
        "--transient", repr(study.transient), *spectra, "--block", str(study.block)]
    args += point_arguments(study, run.point)
    if study.exponents is not None and run.truncation != DEFAULT_TRUNCATION and not run.offset:
        args += ["--exponents", str(study.exponents)]
    args += ["--clv"] if study.clv and not run.offset else []  # sensitivity runs have no tangent dynamics
    for flag, value in (("--sample", study.sample), ("--checkpoint-every", study.checkpoint_every),
                        ("--snapshot-every", study.snapshot_every)):
        if value is not None:
            args += [flag, str(value) if isinstance(value, int) else repr(value)]
    return args


def wall_minutes(time_units, steps_per_second, time_factor):
    """The minutes of a run of `time_units` at the measured speed, times the safety factor."""
    return time_factor * time_units * STEPS_PER_UNIT / steps_per_second / 60


# The spin-ups: no tangent dynamics, one row of observables and a checkpoint
# now and then; they count their whole length, so that the drift test of
# their summary covers it.
SPIN_UP_OPTIONS = ["--transient", "0", "--spectra", "none", "--sample", str(STEPS_PER_UNIT), "--checkpoint-every", "50"]


def spin_up_arguments(study, point, seed):
    """simulate's options of the viscous spin-up of one seed at a point (initial_state: independent), but --duration."""
    return ["--mode", str(VISCOUS_MODE), "--seed", str(seed), "--random-state",
            *SPIN_UP_OPTIONS, *point_arguments(study, point)]


def reversible_spin_up_arguments(study, run):
    """simulate's options of a reversible run's spin-up at its target, but --duration and the target."""
    return ["--mode", str(run.mode), "--seed", str(run.seed), *seed_start(study, run.point, run.seed),
            *SPIN_UP_OPTIONS, *point_arguments(study, run.point)]


# The calibration job's measurements, by name: a run with the study's spectra
# (its first run) and one without (a spin-up; sensitivity runs alike).
CALIBRATIONS = ("runs", "without_spectra")


def calibration_arguments(study):
    """simulate's options of each measurement of the calibration job, by
    name: from a random state, as the speed does not depend on it and the job
    must not wait for a spin-up; at the largest truncation, the slowest, so
    that the time limits it sizes hold for every run."""
    first = next(r for r in runs(study) if r.truncation == max(study.truncations))
    return {"runs": simulate_arguments(study, first, start=["--random-state"]) + ["--duration", repr(study.duration)],
            "without_spectra": spin_up_arguments(study, first.point, first.seed) + ["--duration", repr(study.spin_up)]}


def runtime_minutes(study, steps_per_second, time_units=None):
    """The wall-time limit of one job, in whole minutes: its steps at the measured speed, times the safety factor."""
    time_units = study.transient + study.duration if time_units is None else time_units
    return max(1, math.ceil(wall_minutes(time_units, steps_per_second, study.time_factor)))


def calibration_minutes(study):
    """The wall-time limit of the calibration job: its two measurements and a minute to start and stop."""
    return math.ceil(len(CALIBRATIONS) * study.calibration_seconds / 60) + 1


def plot_names(study):
    """The files the plot step writes into results/<study>/plots/."""
    return ["friction.png", "averages.png"] + (["exponents.png"] if SPECTRA[study.spectra] else [])
