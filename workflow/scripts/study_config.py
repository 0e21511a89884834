"""The study configuration: its keys, their checks, and the runs it asks for.

Every check runs when the workflow is parsed, before any job starts; a bad
config raises ConfigError with a message that names the offending key.
"""
import math
import os
import re
from dataclasses import dataclass

import yaml

STEPS_PER_UNIT = 8192  # one time unit is 8192 steps of length 2^-13
WINDOW = 3             # forced modes lie in |k1|, |k2| <= 3
VISCOUS_MODE = 0
REVERSIBLE_MODES = {1: "enstrophy", 3: "energy"}  # friction mode -> quantity it holds
SPECTRA = {"local": ["local"], "lyapunov": ["lyapunov"], "both": ["local", "lyapunov"], "none": []}
MAX_SEED = 4294967295
SIMULATE_VARIABLE = "NS48_SIMULATE"

# key: (required, default) of the top level and of resources
TOP_KEYS = {
    "study": (True, None), "forcing": (True, None), "reversible": (True, None),
    "replicas": (True, None), "transient": (True, None), "duration": (True, None),
    "spectra": (True, None), "block": (True, None),
    "simulate": (False, "build/bin/simulate"), "first_seed": (False, 1),
    "sample": (False, None), "checkpoint_every": (False, None), "resources": (False, {}),
}
FORCING_KEYS = {"modes": (True, None), "amplitudes": (True, None)}
RESOURCE_KEYS = {"steps_per_second": (False, 8000), "time_factor": (False, 2.0), "memory_mb": (False, 256)}


class ConfigError(ValueError):
    pass


@dataclass(frozen=True)
class Study:
    name: str
    simulate: str
    forced_modes: tuple       # ((k1, k2), ...)
    amplitudes: tuple         # forcing amplitudes f of the sweep
    reversible: tuple         # reversible friction modes, 1 and/or 3
    seeds: tuple
    transient: float          # time units
    duration: float           # counted time units
    spectra: str
    block: int                # steps
    sample: object            # steps, or None for simulate's default
    checkpoint_every: object  # time units, or None for simulate's default
    steps_per_second: float
    time_factor: float
    memory_mb: int


@dataclass(frozen=True)
class Run:
    forcing: float
    mode: int
    seed: int

    @property
    def id(self):
        return f"{forcing_label(self.forcing)}_m{self.mode}_s{self.seed}"

    @property
    def held(self):
        """The quantity a reversible run holds at the viscous runs' mean, or None."""
        return REVERSIBLE_MODES.get(self.mode)


def forcing_label(f):
    """The forcing as it appears in file names: the shortest text that reads back as f."""
    return "f" + repr(float(f))


def fail(key, what):
    raise ConfigError(f"config key '{key}': {what}")


def is_number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x)


def is_integer(x):
    return isinstance(x, int) and not isinstance(x, bool)


def number(x, key, least, strictly=False):
    if not is_number(x):
        hint = ""
        if isinstance(x, str) and re.fullmatch(r"[-+]?[0-9.]+[eE][-+]?[0-9]+", x):
            hint = " (YAML reads such an exponent as text: write it with a point, as in 1.0e4)"
        fail(key, f"must be a number, got {x!r}{hint}")
    if x < least or (strictly and x == least):
        fail(key, f"must be {'greater than' if strictly else 'at least'} {least}, got {x!r}")
    return float(x)


def integer(x, key, least):
    if not is_integer(x):
        fail(key, f"must be an integer, got {x!r}")
    if x < least:
        fail(key, f"must be at least {least}, got {x!r}")
    return x


def time_span(x, key, at_least_a_step):
    """A time in time units: not negative, and when asked at least one step."""
    t = number(x, key, 0, strictly=at_least_a_step)
    if at_least_a_step and round(t * STEPS_PER_UNIT) < 1:
        fail(key, f"{x!r} time units is less than one step")
    return t


def with_defaults(section, keys, prefix):
    """The section with its defaults filled in; unknown and missing keys refused."""
    if not isinstance(section, dict):
        fail(prefix.rstrip(".") or "(top level)", f"must be a mapping, got {section!r}")
    for key in section:
        if key not in keys:
            fail(prefix + str(key), f"unknown key (known: {', '.join(sorted(keys))})")
    merged = {}
    for key, (required, default) in keys.items():
        if key in section:
            merged[key] = section[key]
        elif required:
            fail(prefix + key, "missing")
        else:
            merged[key] = default
    return merged


def nonempty_list(x, key):
    if not isinstance(x, list):
        fail(key, f"must be a list, got {x!r}")
    if not x:
        fail(key, "must not be empty")
    return x


def forced_modes(modes):
    modes = nonempty_list(modes, "forcing.modes")
    seen = set()
    for i, m in enumerate(modes):
        key = f"forcing.modes[{i}]"
        if not (isinstance(m, list) and len(m) == 2 and all(is_integer(k) for k in m)):
            fail(key, f"must be a pair of integers [k1, k2], got {m!r}")
        k1, k2 = m
        if max(abs(k1), abs(k2)) > WINDOW or (k1, k2) == (0, 0):
            fail(key, f"mode ({k1}, {k2}) lies outside the window |k1|, |k2| <= {WINDOW} without (0, 0)")
        if (k1, k2) in seen or (-k1, -k2) in seen:
            fail(key, f"mode ({k1}, {k2}) or its conjugate is forced twice")
        seen.add((k1, k2))
    return tuple((k1, k2) for k1, k2 in modes)


def amplitudes(values):
    values = nonempty_list(values, "forcing.amplitudes")
    for i, f in enumerate(values):
        if not is_number(f) or f <= 0:
            fail(f"forcing.amplitudes[{i}]", f"must be a positive number, got {f!r}")
    if len({float(f) for f in values}) != len(values):
        fail("forcing.amplitudes", "an amplitude is given twice")
    return tuple(float(f) for f in values)


def reversible_modes(values):
    values = nonempty_list(values, "reversible")
    for i, m in enumerate(values):
        if not is_integer(m) or m not in REVERSIBLE_MODES:
            fail(f"reversible[{i}]", f"must be 1 (constant enstrophy) or 3 (constant energy), got {m!r}")
    if len(set(values)) != len(values):
        fail("reversible", "a mode is given twice")
    return tuple(values)


def simulate_path(text, repository):
    """$NS48_SIMULATE (relative to the working directory), else the config's
    path (relative to the repository); it must be an executable file."""
    from_environment = os.environ.get(SIMULATE_VARIABLE)
    if from_environment:
        path, origin = os.path.abspath(from_environment), f"${SIMULATE_VARIABLE}"
    else:
        if not isinstance(text, str) or not text:
            fail("simulate", f"must be a path, got {text!r}")
        path, origin = os.path.join(repository, text), "config key 'simulate'"
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise ConfigError(f"{origin}: {path} is not an executable file (build the programs first, "
                          "or name simulate in the config or in $NS48_SIMULATE)")
    return path


def load(config, configfiles, default, repository):
    """The Study of Snakemake's config: the --configfile files as given, or
    without them the default config with --config values on top."""
    raw = config
    if not configfiles:
        with open(default) as f:
            raw = {**yaml.safe_load(f), **config}
    try:
        return check(raw, repository)
    except ConfigError as e:
        raise ConfigError(f"{', '.join(configfiles) or default}: {e}") from None


def check(raw, repository):
    """The Study of a config mapping, or ConfigError naming the first bad key."""
    cfg = with_defaults(raw, TOP_KEYS, "")
    name = cfg["study"]
    if not (isinstance(name, str) and re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_.-]*", name)):
        fail("study", f"must be a name of letters, digits, '_', '.' and '-', got {name!r}")
    forcing = with_defaults(cfg["forcing"], FORCING_KEYS, "forcing.")
    resources = with_defaults(cfg["resources"], RESOURCE_KEYS, "resources.")
    spectra = cfg["spectra"]
    if not isinstance(spectra, str) or spectra not in SPECTRA:
        fail("spectra", f"must be one of {', '.join(SPECTRA)}, got {spectra!r}")
    duration = time_span(cfg["duration"], "duration", at_least_a_step=True)
    counted_steps = round(duration * STEPS_PER_UNIT)
    block = integer(cfg["block"], "block", 1)
    if block > counted_steps:
        fail("block", f"{block} steps is longer than the counted duration ({counted_steps} steps)")
    replicas = integer(cfg["replicas"], "replicas", 1)
    first_seed = integer(cfg["first_seed"], "first_seed", 0)
    if first_seed + replicas - 1 > MAX_SEED:
        fail("first_seed", f"the seeds {first_seed} ... {first_seed + replicas - 1} pass {MAX_SEED}")
    sample = None if cfg["sample"] is None else integer(cfg["sample"], "sample", 1)
    checkpoint = cfg["checkpoint_every"]
    if checkpoint is not None:
        checkpoint = time_span(checkpoint, "checkpoint_every", at_least_a_step=True)
    return Study(
        name=name, simulate=simulate_path(cfg["simulate"], repository),
        forced_modes=forced_modes(forcing["modes"]), amplitudes=amplitudes(forcing["amplitudes"]),
        reversible=reversible_modes(cfg["reversible"]),
        seeds=tuple(range(first_seed, first_seed + replicas)),
        transient=time_span(cfg["transient"], "transient", at_least_a_step=False), duration=duration,
        spectra=spectra, block=block, sample=sample, checkpoint_every=checkpoint,
        steps_per_second=number(resources["steps_per_second"], "resources.steps_per_second", 0, strictly=True),
        time_factor=number(resources["time_factor"], "resources.time_factor", 1),
        memory_mb=integer(resources["memory_mb"], "resources.memory_mb", 1))


def runs(study):
    """Every run of the study: per forcing, the viscous replicas, then each reversible mode's."""
    return [Run(f, mode, seed) for f in study.amplitudes
            for mode in (VISCOUS_MODE,) + study.reversible for seed in study.seeds]


def simulate_arguments(study, run):
    """simulate's options of a run, except --out/--resume, --duration and the target."""
    args = ["--mode", str(run.mode), "--seed", str(run.seed), "--transient", repr(study.transient),
            "--spectra", study.spectra, "--block", str(study.block)]
    for k1, k2 in study.forced_modes:
        args += ["--forcing", f"{k1},{k2},{run.forcing!r}"]
    if study.sample is not None:
        args += ["--sample", str(study.sample)]
    if study.checkpoint_every is not None:
        args += ["--checkpoint-every", repr(study.checkpoint_every)]
    return args


def runtime_minutes(study):
    """The wall-time limit of one run: its steps at the measured speed, times the safety factor."""
    steps = (study.transient + study.duration) * STEPS_PER_UNIT
    return max(1, math.ceil(study.time_factor * steps / study.steps_per_second / 60))


def spectra_plot_name(f):
    return f"spectra-{forcing_label(f)}.png"


def plot_names(study):
    """The files the plot step writes into results/<study>/plots/."""
    names = ["friction.png", "averages.png"]
    if SPECTRA[study.spectra]:
        names += ["exponents.png"] + [spectra_plot_name(f) for f in study.amplitudes]
    return names
