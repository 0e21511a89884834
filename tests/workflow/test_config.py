"""Malformed study configs are refused before any job starts, naming the key."""
import json
import os
import re
import subprocess

import pytest
import study_config
import yaml

from harness import (REPOSITORY, SNAKEFILE, SNAKEMAKE, STANDIN, environment, requires_snakemake, run_workflow,
                     tiny_config)

pytestmark = requires_snakemake


def without(key):
    config = tiny_config()
    del config[key]
    return config


def forcing(**changes):
    return tiny_config(forcing={**tiny_config()["forcing"], **changes})


CASES = [
    ("unknown key", tiny_config(durration=1), "durration"),
    ("missing key", without("duration"), "duration"),
    ("negative duration", tiny_config(duration=-1), "duration"),
    ("duration below one step", tiny_config(duration=1e-5), "duration"),
    ("negative transient", tiny_config(transient=-0.5), "transient"),
    ("duration as text", tiny_config(duration="long"), "duration"),
    ("mode outside the window", forcing(modes=[[4, 0]]), "forcing.modes[0]"),
    ("mode (0, 0)", forcing(modes=[[0, 0]]), "forcing.modes[0]"),
    ("a pair forced twice", forcing(modes=[[2, -1], [-2, 1]]), "forcing.modes[1]"),
    ("mode not a pair", forcing(modes=[[2, -1, 0]]), "forcing.modes[0]"),
    ("no forced mode", forcing(modes=[]), "forcing.modes"),
    ("no amplitude", forcing(amplitudes=[]), "forcing.amplitudes"),
    ("amplitude as text", forcing(amplitudes=["0.7"]), "forcing.amplitudes[0]"),
    ("negative amplitude", forcing(amplitudes=[0.7, -0.7]), "forcing.amplitudes[1]"),
    ("unknown forcing key", forcing(phase=0), "forcing.phase"),
    ("no reversible mode", tiny_config(reversible=[]), "reversible"),
    ("viscous mode as reversible", tiny_config(reversible=[2]), "reversible[0]"),
    ("replicas zero", tiny_config(replicas=0), "replicas"),
    ("replicas a boolean", tiny_config(replicas=True), "replicas"),
    ("replicas fractional", tiny_config(replicas=1.5), "replicas"),
    ("unknown spectra", tiny_config(spectra="true"), "spectra"),
    ("spectra a list", tiny_config(spectra=["local"]), "spectra"),
    ("checkpoints below one step", tiny_config(checkpoint_every=1e-5), "checkpoint_every"),
    ("block longer than the run", tiny_config(block=4096), "block"),
    ("study name with a slash", tiny_config(study="a/b"), "study"),
    ("resources not a mapping", tiny_config(resources=4), "resources"),
    ("unknown resource", tiny_config(resources={"cores": 4}), "resources.cores"),
    ("zero speed", tiny_config(resources={"steps_per_second": 0}), "resources.steps_per_second"),
    ("calibration under a second", tiny_config(resources={"calibration_seconds": 0.5}),
     "resources.calibration_seconds"),
    ("unknown slurm key", tiny_config(slurm={"queue": "short"}), "slurm.queue"),
    ("partition with a space", tiny_config(slurm={"partition": "short --mem=1"}), "slurm.partition"),
    ("sbatch options not a list", tiny_config(slurm={"sbatch": "--gres=gpu:1"}), "slurm.sbatch"),
    ("no simulate there", tiny_config(simulate="no/such/simulate"), "simulate"),
    ("no histogram there", tiny_config(histogram="no/such/histogram"), "histogram"),
    ("unknown initial state", tiny_config(initial_state="zero"), "initial_state"),
    ("spin-up of no step", tiny_config(spin_up=0), "spin_up"),
    ("negative reversible spin-up", tiny_config(reversible_spin_up=-1), "reversible_spin_up"),
    ("snapshots every zero", tiny_config(snapshot_every=0), "snapshot_every"),
    ("taus not a list", tiny_config(fluctuation_tau=0.125), "fluctuation_tau"),
    ("negative tau", tiny_config(fluctuation_tau=[-0.125]), "fluctuation_tau[0]"),
    ("tau not a whole number of blocks", tiny_config(fluctuation_tau=[0.0625, 0.1]), "fluctuation_tau[1]"),
    ("tau leaving one block", tiny_config(fluctuation_tau=[0.25]), "fluctuation_tau[0]"),
    ("a tau twice", tiny_config(fluctuation_tau=[0.0625, 0.0625]), "fluctuation_tau"),
    ("fluctuation test without sigma series", tiny_config(spectra="none"), "fluctuation_tau"),
    ("negative target sensitivity", tiny_config(target_sensitivity=-1), "target_sensitivity"),
    ("clv not a boolean", tiny_config(clv="yes"), "clv"),
    ("clv without the Lyapunov spectrum", tiny_config(clv=True, spectra="local"), "clv"),
]


@pytest.mark.parametrize("config,key", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_config_is_refused_naming_the_key(tmp_path, config, key):
    result = run_workflow(str(tmp_path), config)
    assert result.returncode != 0, result.stdout
    assert f"config key '{key}'" in result.stdout, result.stdout
    assert not os.path.exists(tmp_path / "results"), "a job started"


def test_simulate_from_the_environment_must_exist(tmp_path):
    result = run_workflow(str(tmp_path), tiny_config(), env=environment(NS48_SIMULATE=str(tmp_path / "missing")))
    assert result.returncode != 0
    assert "$NS48_SIMULATE" in result.stdout and "missing" in result.stdout, result.stdout
    assert not os.path.exists(tmp_path / "results")


def simulate_without(tmp_path, option):
    """The stand-in behind a wrapper whose --help does not name `option`."""
    wrapper = tmp_path / "simulate"
    wrapper.write_text(f'#!/bin/sh\nif [ "$1" = --help ]; then {STANDIN} --help | grep -v -- "{option}$"; '
                       f'else exec {STANDIN} "$@"; fi\n')
    wrapper.chmod(0o755)
    return str(wrapper)


@pytest.mark.parametrize("option,changes,key", [
    ("--energy", {}, "reversible[1]"),
    ("--snapshot-every", {}, "snapshot_every"),
    ("--random-state", {"initial_state": "random"}, "initial_state"),
    ("--spectra", {"spectra": "both"}, "spectra"),
    ("--clv", {"clv": True, "spectra": "both"}, "clv"),
])
def test_simulate_lacking_an_option_the_config_needs(tmp_path, option, changes, key):
    config = tiny_config(simulate=simulate_without(tmp_path, option), **changes)
    result = run_workflow(str(tmp_path), config)
    assert result.returncode != 0, result.stdout
    assert f"config key '{key}'" in result.stdout and f"has no option {option}" in result.stdout, result.stdout
    assert not os.path.exists(tmp_path / "results"), "a job started"


def test_simulate_without_spectra_option_computes_the_local_spectrum(tmp_path):
    """A simulate from before --spectra is asked for nothing (it computes the local
    spectrum by default)."""
    config = tiny_config(simulate=simulate_without(tmp_path, "--spectra"), spectra="local", reversible=[1],
                         replicas=1, forcing={"modes": [[2, -1]], "amplitudes": [0.7]})
    result = run_workflow(str(tmp_path), config, "--cores", "8", "--until", "table")
    assert result.returncode == 0, result.stdout
    with open(tmp_path / "results" / "tiny" / "runs" / "f0.7_m1_s1" / "workflow.json") as f:
        options = json.load(f)["options"]
    assert "--spectra" not in options and "--no-tangent" not in options, options


def load_submit():
    """The profile's submit.py as a module."""
    import importlib.machinery
    import types
    path = os.path.join(REPOSITORY, "workflow", "profiles", "slurm", "submit.py")
    loader = importlib.machinery.SourceFileLoader("submit", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module


def job_properties(runtime, sbatch=(), run_dir="results/s/runs/f0.7_m0_s1"):
    return {"rule": "run", "wildcards": {"id": "f0.7_m0_s1"}, "threads": 1, "log": ["results/s/logs/f0.7_m0_s1.log"],
            "resources": {"runtime": runtime, "mem_mb": 256}, "params": {"sbatch": list(sbatch), "dir": run_dir}}


@pytest.mark.parametrize("minutes,warning", [(1, None), (9, None), (10, "--signal=B:TERM@60"),
                                             (600, "--signal=B:TERM@120")])
def test_sbatch_options_of_a_job(monkeypatch, minutes, warning):
    """The limit and its warning, then the config's site options, then those of
    the environment, which sbatch lets override the earlier ones."""
    monkeypatch.setenv("NS48_SBATCH_ARGS", "--qos=long '--comment=two words'")
    args = load_submit().sbatch_command(job_properties(minutes, ["--account=a", "--qos=short"]), "job.sh")
    assert args[:2] == ["sbatch", "--parsable"] and args[-1] == "job.sh"
    assert "--job-name=ns48-run-f0.7_m0_s1" in args and f"--time={minutes}" in args
    assert "--output=results/s/logs/f0.7_m0_s1.log.slurm-%j" in args
    assert [a for a in args if a.startswith("--signal")] == ([warning] if warning else [])
    assert args[-5:-1] == ["--account=a", "--qos=short", "--qos=long", "--comment=two words"]


def test_a_run_that_failed_for_good_is_not_submitted_again(tmp_path):
    """submit.py prints no job id for a run whose failure is recorded (and
    runs no sbatch): status.py reports that pseudo job failed."""
    from run_files import status
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    status.write_failure(str(run_dir), 2, "simulate: state file s2.state line 1: 'x' is not a finite number",
                         "results/s/logs/f0.7_m0_s1.log")
    jobscript = tmp_path / "job.sh"
    jobscript.write_text("#!/bin/sh\n# properties = " + json.dumps(job_properties(1, run_dir=str(run_dir))) + "\n")
    profile = os.path.join(REPOSITORY, "workflow", "profiles", "slurm")
    submitted = subprocess.run([os.path.join(profile, "submit.py"), str(jobscript)], capture_output=True, text=True,
                               env={"PATH": str(tmp_path)})  # no sbatch to be found
    assert submitted.returncode == 0, submitted.stderr
    assert submitted.stdout == "NOT_SUBMITTED:run\n"
    assert "failed with exit status 2: simulate: state file s2.state" in submitted.stderr
    assert "see results/s/logs/f0.7_m0_s1.log" in submitted.stderr
    state = subprocess.run([os.path.join(profile, "status.py"), submitted.stdout.strip()], capture_output=True,
                           text=True)
    assert state.stdout == "failed\n"


# Values that simulate, Slurm or a double would refuse at run time, and values
# whose conversion used to end in a traceback: refused when the config is read.
HUGE = 10**400
EDGES = [
    ("snapshots not a whole number of steps", tiny_config(snapshot_every=0.3), "snapshot_every"),
    ("sample beyond a 64-bit count", tiny_config(sample=99999999999999999999999), "sample"),
    ("block beyond a 64-bit count", tiny_config(block=2**63), "block"),
    ("duration longer than simulate takes", tiny_config(duration=1.0e+13), "duration"),
    ("transient longer than simulate takes", tiny_config(transient=1.0e+13), "transient"),
    ("checkpoints further apart than simulate takes", tiny_config(checkpoint_every=1.0e+13), "checkpoint_every"),
    ("memory as a float", tiny_config(resources={"memory_mb": 1e30}), "resources.memory_mb"),
    ("memory beyond a 64-bit count", tiny_config(resources={"memory_mb": 10**30}), "resources.memory_mb"),
    ("duration of 400 digits", tiny_config(duration=HUGE), "duration"),
    ("amplitude of 400 digits", forcing(amplitudes=[0.7, HUGE]), "forcing.amplitudes[1]"),
    ("tau of 400 digits", tiny_config(fluctuation_tau=[HUGE]), "fluctuation_tau[0]"),
    ("tau beyond any run", tiny_config(fluctuation_tau=[1e300]), "fluctuation_tau[0]"),
    ("speed that makes the time limit infinite", tiny_config(resources={"steps_per_second": 1.0e-320}),
     "resources.steps_per_second"),
    ("time factor that makes the time limit infinite",
     tiny_config(resources={"steps_per_second": 8000, "time_factor": 1e308}),
     "resources.steps_per_second"),
    ("speed of 400 digits", tiny_config(resources={"steps_per_second": HUGE}), "resources.steps_per_second"),
]


@pytest.mark.parametrize("config,key", [c[1:] for c in EDGES], ids=[c[0] for c in EDGES])
def test_values_beyond_what_the_programs_take_are_refused_naming_the_key(config, key):
    with pytest.raises(study_config.ConfigError, match=re.escape(f"config key '{key}'")):
        study_config.check(config, REPOSITORY)


def test_the_largest_values_the_programs_take_pass():
    study = study_config.check(tiny_config(duration=1.0e+12, sample=2**63 - 1, snapshot_every=0.25,
                                           resources={"memory_mb": 2**63 - 1}), REPOSITORY)
    assert study_config.runtime_minutes(study, study_config.SPIN_UP_STEPS_PER_SECOND) > 0


def test_exponent_read_as_text_gets_a_hint_that_yaml_reads_as_a_number(tmp_path):
    with pytest.raises(study_config.ConfigError) as refused:
        study_config.check(yaml.safe_load("duration: 1.0e1\n") | without("duration"), REPOSITORY)
    hinted = re.search(r"as in (\S+)\)", str(refused.value)).group(1)
    assert isinstance(yaml.safe_load(f"x: {hinted}")["x"], float), str(refused.value)


REPEATED = [
    ("top level", "study: a\nduration: 1\nduration: 2\n", "duration", 3),
    ("nested", "forcing:\n  modes: [[2, -1]]\n  amplitudes: [0.7]\n  modes: [[1, 0]]\n", "forcing.modes", 4),
    ("in a list", "taus:\n  - {a: 1, a: 2}\n", "taus[0].a", 2),
]


@pytest.mark.parametrize("text,key,line", [c[1:] for c in REPEATED], ids=[c[0] for c in REPEATED])
def test_a_key_given_twice_is_refused_naming_it(tmp_path, text, key, line):
    path = tmp_path / "config.yaml"
    path.write_text(text)
    with pytest.raises(study_config.ConfigError, match=re.escape(f"config key '{key}': given twice "
                                                                 f"(again on line {line})")):
        study_config.read_yaml(str(path))


def write_config_text(workdir, text):
    """A config file holding `text`, after the tiny config's keys that `text` does not name."""
    os.makedirs(workdir, exist_ok=True)
    named = yaml.safe_load(text).keys()
    path = os.path.join(workdir, "config.yaml")
    with open(path, "w") as f:
        f.write(yaml.safe_dump({k: v for k, v in tiny_config().items() if k not in named}) + text)
    return path


@pytest.mark.parametrize("text,key", [
    ("duration: 0.25\nduration: 0.5\n", "duration"),
    ("snapshot_every: 0.3\n", "snapshot_every"),
    ("sample: 99999999999999999999999\n", "sample"),
    ("duration: 1.0e+13\n", "duration"),
    ("resources:\n  memory_mb: 1e30\n", "resources.memory_mb"),
    (f"transient: {10**399}\n", "transient"),
    ("resources:\n  steps_per_second: 1.0e-320\n", "resources.steps_per_second"),
])
def test_snakemake_refuses_before_any_job(tmp_path, text, key):
    path = write_config_text(str(tmp_path), text)
    result = subprocess.run([SNAKEMAKE, "-s", SNAKEFILE, "--configfile", path, "--directory", str(tmp_path), "-n"],
                            env=environment(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=120)
    assert result.returncode != 0, result.stdout
    assert f"config key '{key}'" in result.stdout and "Traceback" not in result.stdout, result.stdout
    assert not os.path.exists(tmp_path / "results"), "a job started"
