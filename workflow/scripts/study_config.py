"""The study configuration: its keys, their checks, and the runs it asks for.

Every check runs when the workflow is parsed, before any job starts; a bad
config raises ConfigError with a message that names the offending key.
"""
import math
import os
import re
import subprocess
from dataclasses import dataclass

import yaml

STEPS_PER_UNIT = 8192  # one time unit is 8192 steps of length 2^-13
WINDOW = 3             # forced modes lie in |k1|, |k2| <= 3
VISCOUS_MODE = 0
REVERSIBLE_MODES = {1: "enstrophy", 3: "energy"}  # friction mode -> quantity it holds
SPECTRA = {"local": ["local"], "lyapunov": ["lyapunov"], "both": ["local", "lyapunov"], "none": []}
MAX_SEED = 4294967295
SIMULATE_VARIABLE = "NS48_SIMULATE"
HISTOGRAM_VARIABLE = "NS48_HISTOGRAM"
INITIAL_STATES = ("attractor", "random")
ATTRACTOR_STATE = "examples/attractor.state"  # relative to the repository
PERTURBATION = 1e-6  # relative size of each replica's change to the attractor state

# key: (required, default) of the top level and of resources
TOP_KEYS = {
    "study": (True, None), "forcing": (True, None), "reversible": (True, None),
    "replicas": (True, None), "transient": (True, None), "duration": (True, None),
    "spectra": (True, None), "block": (True, None),
    "simulate": (False, "build/bin/simulate"), "histogram": (False, "build/bin/histogram"),
    "first_seed": (False, 1), "initial_state": (False, "attractor"), "sample": (False, None),
    "checkpoint_every": (False, None), "snapshot_every": (False, None), "fluctuation_tau": (False, []),
    "resources": (False, {}), "slurm": (False, {}),
}
FORCING_KEYS = {"modes": (True, None), "amplitudes": (True, None)}
RESOURCE_KEYS = {"steps_per_second": (False, None), "time_factor": (False, 2.0), "memory_mb": (False, 256),
                 "calibration_seconds": (False, 30)}
# key: the sbatch option it gives, for every job submitted
SLURM_KEYS = {"account": "--account", "partition": "--partition", "qos": "--qos", "constraint": "--constraint"}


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
    histogram: object         # the histogram program, or None without a fluctuation test
    initial_state: str        # "attractor" or "random"
    transient: float          # time units
    duration: float           # counted time units
    spectra: str
    block: int                # steps
    sample: object            # steps, or None for simulate's default
    checkpoint_every: object  # time units, or None for simulate's default
    snapshot_every: object    # time units, or None: no snapshots
    fluctuation_tau: tuple    # block lengths (time units) of the fluctuation test
    spectra_arguments: tuple  # simulate's options that ask for the spectra
    steps_per_second: object   # steps/s of a run, or None: measured by the calibration job
    time_factor: float
    memory_mb: int
    calibration_seconds: float
    sbatch_arguments: tuple    # the site's options of every sbatch (account, partition, ...)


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


def simulate_options(path):
    """The options that `simulate --help` names."""
    try:
        done = subprocess.run([path, "--help"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise ConfigError(f"{path} --help failed: {e}") from None
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", done.stdout + done.stderr))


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
    if not isinstance(values, list):
        fail("fluctuation_tau", f"must be a list of time spans, got {values!r}")
    taus = []
    for i, value in enumerate(values):
        key = f"fluctuation_tau[{i}]"
        tau = number(value, key, 0, strictly=True)
        steps = tau * STEPS_PER_UNIT
        if steps != round(steps) or round(steps) % block:
            fail(key, f"{value!r} time units is not a whole number of series blocks "
                      f"({block} steps = {block / STEPS_PER_UNIT!r} time units)")
        blocks = counted_steps // round(steps)
        if blocks < 2:
            fail(key, f"tau = {value!r} leaves {blocks} block(s) in a run of {counted_steps / STEPS_PER_UNIT!r} "
                      "counted time units: the test needs at least two")
        taus.append(tau)
    if len(set(taus)) != len(taus):
        fail("fluctuation_tau", "a block length is given twice")
    return tuple(taus)


def results_dir(study):
    """Where the study's files go, relative to the working directory."""
    return f"results/{study.name}"


def initial_state_file(study, seed):
    """The start of the replicas of one seed (initial_state: attractor)."""
    return f"{results_dir(study)}/states/s{seed}.state"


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
    initial_state = cfg["initial_state"]
    if initial_state not in INITIAL_STATES:
        fail("initial_state", f"must be one of {', '.join(INITIAL_STATES)}, got {initial_state!r}")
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
    checkpoint, snapshot = (None if cfg[k] is None else time_span(cfg[k], k, at_least_a_step=True)
                            for k in ("checkpoint_every", "snapshot_every"))
    taus = fluctuation_taus(cfg["fluctuation_tau"], block, counted_steps)
    if taus and spectra == "none":
        fail("fluctuation_tau", "the test needs the sigma series, which runs without tangent dynamics "
                                "(spectra: none) do not write")
    reversible = reversible_modes(cfg["reversible"])
    simulate = program_path("simulate", cfg["simulate"], SIMULATE_VARIABLE, repository)
    options = simulate_options(simulate)
    needs = {f"--{REVERSIBLE_MODES[m]}": f"reversible[{i}]" for i, m in enumerate(reversible)}
    needs.update({"--snapshot-every": "snapshot_every"} if snapshot is not None else {})
    needs.update({"--random-state": "initial_state"} if initial_state == "random" else {})
    check_options(simulate, options, needs)
    if initial_state == "attractor" and not os.path.isfile(os.path.join(repository, ATTRACTOR_STATE)):
        fail("initial_state", f"{os.path.join(repository, ATTRACTOR_STATE)} is missing")
    return Study(
        name=name, simulate=simulate,
        histogram=program_path("histogram", cfg["histogram"], HISTOGRAM_VARIABLE, repository) if taus else None,
        forced_modes=forced_modes(forcing["modes"]), amplitudes=amplitudes(forcing["amplitudes"]),
        reversible=reversible, seeds=tuple(range(first_seed, first_seed + replicas)), initial_state=initial_state,
        transient=time_span(cfg["transient"], "transient", at_least_a_step=False), duration=duration,
        spectra=spectra, block=block, sample=sample, checkpoint_every=checkpoint, snapshot_every=snapshot,
        fluctuation_tau=taus, spectra_arguments=spectra_arguments(spectra, simulate, options),
        steps_per_second=None if resources["steps_per_second"] is None else
        number(resources["steps_per_second"], "resources.steps_per_second", 0, strictly=True),
        time_factor=number(resources["time_factor"], "resources.time_factor", 1),
        memory_mb=integer(resources["memory_mb"], "resources.memory_mb", 1),
        calibration_seconds=number(resources["calibration_seconds"], "resources.calibration_seconds", 1),
        sbatch_arguments=sbatch_arguments(cfg["slurm"]))


def sbatch_arguments(section):
    """The sbatch options of the config's slurm section: account, partition,
    qos and constraint, then the extra options of slurm.sbatch as given."""
    keys = {**{k: (False, None) for k in SLURM_KEYS}, "sbatch": (False, [])}
    slurm = with_defaults(section, keys, "slurm.")
    args = []
    for key, flag in SLURM_KEYS.items():
        value = slurm[key]
        if value is None:
            continue
        if not (isinstance(value, str) and re.fullmatch(r"[^\s=]+", value)):
            fail(f"slurm.{key}", f"must be a name without spaces, got {value!r}")
        args.append(f"{flag}={value}")
    extra = slurm["sbatch"]
    if not (isinstance(extra, list) and all(isinstance(a, str) and a.startswith("-") for a in extra)):
        fail("slurm.sbatch", f"must be a list of sbatch options such as '--gres=gpu:0', got {extra!r}")
    return tuple(args + extra)


def runs(study):
    """Every run of the study: per forcing, the viscous replicas, then each reversible mode's."""
    return [Run(f, mode, seed) for f in study.amplitudes
            for mode in (VISCOUS_MODE,) + study.reversible for seed in study.seeds]


def simulate_arguments(study, run):
    """simulate's options of a run, except --out/--resume, --duration and the target."""
    start = (["--state", initial_state_file(study, run.seed)] if study.initial_state == "attractor"
             else ["--random-state"])
    args = ["--mode", str(run.mode), "--seed", str(run.seed)] + start + [
        "--transient", repr(study.transient), *study.spectra_arguments, "--block", str(study.block)]
    for k1, k2 in study.forced_modes:
        args += ["--forcing", f"{k1},{k2},{run.forcing!r}"]
    for flag, value in (("--sample", study.sample), ("--checkpoint-every", study.checkpoint_every),
                        ("--snapshot-every", study.snapshot_every)):
        if value is not None:
            args += [flag, str(value) if isinstance(value, int) else repr(value)]
    return args


def runtime_minutes(study, steps_per_second):
    """The wall-time limit of one run: its steps at the measured speed, times the safety factor."""
    steps = (study.transient + study.duration) * STEPS_PER_UNIT
    return max(1, math.ceil(study.time_factor * steps / steps_per_second / 60))


def calibration_minutes(study):
    """The wall-time limit of the calibration job: its measurement and a minute to start and stop."""
    return math.ceil(study.calibration_seconds / 60) + 1


def plot_names(study):
    """The files the plot step writes into results/<study>/plots/."""
    return ["friction.png", "averages.png"] + (["exponents.png"] if SPECTRA[study.spectra] else [])
