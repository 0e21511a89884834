"""Running the study workflow in a scratch directory, for the workflow tests.

The tests run the real Snakefile with this build's simulate on a tiny sweep:
two forcings x (viscous, constant enstrophy, constant energy) x two replicas,
a quarter of a time unit each. The programs come from $NS48_SIMULATE and
$NS48_HISTOGRAM (set by ctest), else from build/bin.
"""
import copy
import csv
import glob
import json
import math
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import time

import pytest
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
SNAKEFILE = os.path.join(REPOSITORY, "workflow", "Snakefile")
SNAKEMAKE = shutil.which("snakemake") or "/usr/bin/snakemake"
SIMULATE = os.environ.get("NS48_SIMULATE") or os.path.join(REPOSITORY, "build", "bin", "simulate")
HISTOGRAM = os.environ.get("NS48_HISTOGRAM") or os.path.join(REPOSITORY, "build", "bin", "histogram")
from ns48 import layout

STEPS_PER_UNIT = layout.current().steps_per_time_unit

TINY = {
    "study": "tiny",
    "simulate": SIMULATE,
    "histogram": HISTOGRAM,
    "forcing": {"modes": [[2, -1]], "amplitudes": [0.70, 0.74]},
    "reversible": [1, 3],
    "replicas": 2,
    "spin_up": 0.125,
    "reversible_spin_up": 0.0625,
    "transient": 0.125,
    "duration": 0.25,
    "spectra": "both",
    "block": 512,
    "sample": 128,
    "checkpoint_every": 0.03125,
    "snapshot_every": 0.125,
    "fluctuation_tau": [0.0625, 0.125],
}
TOTAL_STEPS = round((TINY["transient"] + TINY["duration"]) * STEPS_PER_UNIT)
RUN_IDS = [f"f{f!r}_m{m}_s{s}" for f in (0.7, 0.74) for m in (0, 1, 3) for s in (1, 2)]

requires_snakemake = pytest.mark.skipif(not os.path.exists(SNAKEMAKE),
                                        reason="snakemake is not installed (Debian: apt-get install snakemake)")
requires_programs = [
    pytest.mark.skipif(not os.access(SIMULATE, os.X_OK),
                       reason=f"no simulate program at {SIMULATE} (build it, or set NS48_SIMULATE)"),
    pytest.mark.skipif(not os.access(HISTOGRAM, os.X_OK),
                       reason=f"no histogram program at {HISTOGRAM} (build it, or set NS48_HISTOGRAM)"),
]


def tiny_config(**changes):
    config = copy.deepcopy(TINY)
    config.update(changes)
    return config


# Runs long enough to be caught in the middle: one forcing, two time units
# with both spectra (a few seconds each), a checkpoint every 256 steps.
SLOW_RUN = "f0.7_m0_s1"


def slow_config(**changes):
    return tiny_config(**{"forcing": {"modes": [[2, -1]], "amplitudes": [0.7]}, "reversible": [1], "replicas": 1,
                          "duration": 2.0, "fluctuation_tau": [], "snapshot_every": None, **changes})


def environment(**variables):
    """The environment of a workflow as a user starts it: no simulate from
    outside, no PYTHONPATH (the Snakefile sets it for its jobs); fast cluster
    polling (Snakemake asks for job status every second instead of ten when
    CI=true)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("NS48_") and k != "PYTHONPATH"}
    env.update(CI="true", PYTHONDONTWRITEBYTECODE="1", MPLBACKEND="Agg")
    env.update(variables)
    return env


def snakemake_command(workdir, config, *options, snakefile=SNAKEFILE):
    """Snakemake on `config` written to a file; config None: the workflow's default config."""
    configfile = []
    if config is not None:
        configfile = ["--configfile", os.path.join(workdir, "config.yaml")]
        with open(configfile[1], "w") as f:
            yaml.safe_dump(config, f)
    return [SNAKEMAKE, "-s", snakefile, *configfile, "--directory", workdir, "--nocolor", *options]


def run_workflow(workdir, config, *options, env=None, timeout=240, snakefile=SNAKEFILE):
    """Runs Snakemake to the end; the CompletedProcess has stdout and stderr merged."""
    os.makedirs(workdir, exist_ok=True)
    options = options or ("--cores", "8")
    return subprocess.run(snakemake_command(workdir, config, *options, snakefile=snakefile), env=env or environment(),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)


PLANTED = "PWNED"
HOSTILE_SIMULATE = "the simulate"


def hostile_checkout(directory):
    """A copy of what a study runs from (the workflow, the Python package, the
    attractor state and simulate, as HOSTILE_SIMULATE) in a directory whose
    name holds a space and a command substitution that would create a file
    PLANTED: its root."""
    checkout = os.path.join(directory, f"a b$(touch {PLANTED})c")
    for part in ("workflow", "python", "examples"):
        shutil.copytree(os.path.join(REPOSITORY, part), os.path.join(checkout, part),
                        ignore=shutil.ignore_patterns("__pycache__", "tests"))
    shutil.copy2(SIMULATE, os.path.join(checkout, HOSTILE_SIMULATE))
    return checkout


def planted_files(*roots):
    """The files PLANTED under the roots: each one a command that ran from a path."""
    return [p for root in roots for p in glob.glob(os.path.join(root, "**", PLANTED), recursive=True)]


def start_workflow(workdir, config, *options, env=None, own_group=False):
    """Snakemake started in the background; own_group: in a process group of
    its own, with its jobs, as a terminal's foreground group (see interrupt_group)."""
    os.makedirs(workdir, exist_ok=True)
    options = options or ("--cores", "8")
    return subprocess.Popen(snakemake_command(workdir, config, *options), env=env or environment(),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=own_group)


def interrupt_group(workflow):
    """Ctrl-C at the terminal: SIGINT to a workflow started with own_group and to all its jobs."""
    os.killpg(workflow.pid, signal.SIGINT)


def readme_options(cores="4"):
    """The options of the README's command that runs a study on one machine
    (less its Snakefile and config file, which the tests give), with `cores`
    for its --cores all: the command a user runs again after an interruption."""
    with open(os.path.join(REPOSITORY, "README.md"), encoding="utf-8") as f:
        line = next(x for x in f if x.strip().startswith("snakemake -s workflow/Snakefile --cores"))
    words, options = shlex.split(line)[3:], []
    while words:
        word = words.pop(0)
        if word == "--configfile":
            words.pop(0)
        else:
            options.append(cores if word == "all" else word)
    return options


def assert_succeeded(result):
    assert result.returncode == 0, f"snakemake failed ({result.returncode}):\n{result.stdout}"


def results(workdir, study="tiny"):
    return os.path.join(workdir, "results", study)


def run_dir(workdir, run_id):
    return os.path.join(results(workdir), "runs", run_id)


def read_table(workdir, study="tiny"):
    with open(os.path.join(results(workdir, study), "table.csv"), newline="") as f:
        return list(csv.DictReader(f))


def table_text(workdir):
    with open(os.path.join(results(workdir), "table.csv")) as f:
        return f.read()


def summary(workdir, run_id):
    with open(os.path.join(run_dir(workdir, run_id), "summary.json")) as f:
        return json.load(f)


JOB_START = re.compile(r": (starting|continuing) the run in \S+(?: from step (\d+))?$")
JOB_END = re.compile(r": exit (\d+): (?:(?:the run is complete|stopped with a checkpoint) at step (\d+)$)?")


def invocations(workdir, name):
    """The jobs of a run (or of a spin-up, named spinup-<name>) by the list
    run_simulate.py keeps beside its log: [(how, first step, last step, exit
    status)], how "start" or "resume", the last step None when simulate
    failed without a checkpoint."""
    with open(os.path.join(results(workdir), "logs", f"{name}.jobs")) as f:
        lines = f.read().splitlines()
    out = []
    for line in lines:
        if started := JOB_START.search(line):
            how = "start" if started.group(1) == "starting" else "resume"
            out.append([how, int(started.group(2) or 0), None, None])
        elif ended := JOB_END.search(line):
            out[-1][2:] = [None if ended.group(2) is None else int(ended.group(2)), int(ended.group(1))]
    return [tuple(x) for x in out]


def assert_computed_once(workdir, name, total=TOTAL_STEPS):
    """Every step of the run was computed exactly once over all its jobs: each
    went on from the checkpoint the one before it stopped at."""
    calls = invocations(workdir, name)
    position = 0
    for how, first, last, _ in calls:
        assert first == position, f"{name}: {how} at step {first} after step {position} was reached: {calls}"
        position = last if last is not None else first
    assert position == total, f"{name}: ended at step {position} of {total}: {calls}"


RUN_OUTPUTS = ("observables", "shells", "series", "spectrum.local", "spectrum.lyapunov", "convergence.local",
               "convergence.lyapunov")


def assert_equals_uninterrupted(workdir, run_id, scratch):
    """The run equals the same run made by simulate in one go (from its
    options file), file for file, average for average."""
    directory = run_dir(workdir, run_id)
    reference = os.path.join(str(scratch), f"uninterrupted-{run_id}")
    done = subprocess.run([SIMULATE, "--quiet", "--options", os.path.join(directory, "options"), "--out", reference],
                          cwd=workdir, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    for name in RUN_OUTPUTS:
        if os.path.exists(os.path.join(reference, name)):
            with open(os.path.join(directory, name), "rb") as a, open(os.path.join(reference, name), "rb") as b:
                assert a.read() == b.read(), f"{run_id}: {name} differs from the uninterrupted run's"
    with open(os.path.join(reference, "summary.json")) as f:
        uninterrupted = json.load(f)
    for part in ("averages", "spectra", "energy_spectrum"):
        assert summary(workdir, run_id)[part] == uninterrupted[part], f"{run_id}: {part}"


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


def mid_run(workdir, run_id):
    """True once the run has written a checkpoint past its first counted step and is not complete."""
    try:
        s = summary(workdir, run_id)
    except (OSError, ValueError):
        return False
    return s["run"]["counted_steps"] > 0 and not s["complete"]


def is_complete(workdir, run_id):
    """True once the run's summary says it is complete."""
    try:
        return summary(workdir, run_id)["complete"]
    except (OSError, ValueError):
        return False


def plant_bad_state(workdir, name, study="tiny"):
    """A start state of the seed's runs that simulate refuses (exit 2): the path of the file."""
    path = os.path.join(results(workdir, study), "states", f"{name}.state")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("u 0 1 0.5 x\n")
    return path


def workflow_processes(workdir, wanted):
    """Process ids of the processes working in `workdir` whose argument list
    `wanted` accepts (other tests may run the same programs at once)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().decode().split("\0")
            if os.readlink(f"/proc/{entry}/cwd") != os.path.realpath(workdir):
                continue
        except OSError:
            continue
        if wanted(argv):
            pids.append(int(entry))
    return pids


def simulate_processes(executable, run_id, workdir):
    """Process ids of the simulate processes working on a run of the workflow in `workdir`."""
    return workflow_processes(workdir, lambda argv: argv[0] == executable
                              and any(a.endswith(f"/runs/{run_id}") for a in argv))


def signal_run(run_id, workdir, number=signal.SIGTERM):
    """A signal to the simulate that computes the run (SIGTERM: as a pre-emption would send)."""
    pids = simulate_processes(SIMULATE, run_id, workdir)
    assert len(pids) == 1, f"expected one process running {run_id}, found {pids}"
    os.kill(pids[0], number)


def is_finite(text):
    return text != "" and math.isfinite(float(text))


# A single-node Slurm started by scripts/slurm-node, for the Slurm tests.
SLURM_NODE = os.path.join(REPOSITORY, "scripts", "slurm-node")
PROFILE = ("--profile", os.path.join(REPOSITORY, "workflow", "profiles", "slurm"))
DAEMONS = ("munged", "slurmctld", "slurmd")
SLURM_PROGRAMS = DAEMONS + ("mungekey", "sbatch", "squeue", "scontrol", "scancel", "sinfo")


def installed(program):
    return shutil.which(program) or os.path.exists(f"/usr/sbin/{program}")


requires_slurm = [
    pytest.mark.skipif(os.geteuid() != 0, reason="the single-node Slurm runs its daemons as root"),
    pytest.mark.skipif(not all(installed(p) for p in SLURM_PROGRAMS),
                       reason="slurm-wlm or munge is not installed (Debian: apt-get install slurm-wlm munge)"),
]


def free_port_pair():
    """A port p with p and p + 1 free (slurmctld and slurmd)."""
    for _ in range(100):
        with socket.socket() as s:
            s.bind(("", 0))
            port = s.getsockname()[1]
        try:
            with socket.socket() as s:
                s.bind(("", port + 1))
            return port
        except OSError:
            continue
    raise RuntimeError("no pair of free ports")


def daemon_pids(directory):
    pids = {}
    for name in DAEMONS:
        with open(os.path.join(directory, f"{name}.pid")) as f:
            pids[name] = int(f.read())
    return pids


def alive(pid, name):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip() == name
    except OSError:
        return False


def study_status(workdir, study="tiny"):
    """ns48-status of the study: ({run id: its line}, exit status)."""
    out = subprocess.run(["/usr/bin/python3", "-m", "ns48.commands.status", results(workdir, study)],
                         capture_output=True, text=True, timeout=60)
    lines = out.stdout.splitlines()[:-1]  # the last line holds the counts
    return {line.split()[0]: line for line in lines}, out.returncode


def percent(line):
    """The percentage of a running or stopped run's status line."""
    return float(line.split()[2].rstrip("%"))
