"""Malformed study configs are refused before any job starts, naming the key:
study_config.check on config mappings, and a few configs given to Snakemake."""
import json
import os
import re
import subprocess

import config_schema
import plan
import pytest
import study_config
import yaml

from harness import (REPOSITORY, SIMULATE, SNAKEFILE, SNAKEMAKE, environment, requires_programs, requires_snakemake,
                     run_workflow, tiny_config)

pytestmark = requires_programs


@pytest.fixture(autouse=True)
def programs_from_the_config(monkeypatch):
    """The programs the configs name, not those of the environment (ctest sets them)."""
    monkeypatch.delenv(study_config.SIMULATE_VARIABLE, raising=False)
    monkeypatch.delenv(study_config.HISTOGRAM_VARIABLE, raising=False)


def refused(config, key, message):
    """study_config.check refuses the config with `message` about `key`."""
    with pytest.raises(study_config.ConfigError) as e:
        study_config.check(config, REPOSITORY)
    assert str(e.value).startswith(f"config key '{key}': {message}"), str(e.value)


def without(key):
    config = tiny_config()
    del config[key]
    return config


def forcing(**changes):
    return tiny_config(forcing={**tiny_config()["forcing"], **changes})


CASES = [
    ("unknown key", tiny_config(durration=1), "durration",
     'unknown key (known: '),
    ("missing key", without("duration"), "duration",
     'missing'),
    ("negative duration", tiny_config(duration=-1), "duration",
     '-1 is less than or equal to the minimum of 0'),
    ("duration below one step", tiny_config(duration=1e-5), "duration",
     '1e-05 time units is less than one step'),
    ("negative transient", tiny_config(transient=-0.5), "transient",
     '-0.5 is less than the minimum of 0'),
    ("duration as text", tiny_config(duration="long"), "duration",
     "'long' is not of type 'number'"),
    ("mode outside the window", forcing(modes=[[4, 0]]), "forcing.modes[0][0]",
     '4 is greater than the maximum of 3'),
    ("mode (0, 0)", forcing(modes=[[0, 0]]), "forcing.modes[0]",
     'mode (0, 0) lies outside the window |k1|, |k2| <= 3 without (0, 0)'),
    ("a pair forced twice", forcing(modes=[[2, -1], [-2, 1]]), "forcing.modes[1]",
     'mode (-2, 1) or its conjugate is forced twice'),
    ("mode not a pair", forcing(modes=[[2, -1, 0]]), "forcing.modes[0]",
     '[2, -1, 0] is too long'),
    ("no forced mode", forcing(modes=[]), "forcing.modes",
     '[] is too short'),
    ("no amplitude", forcing(amplitudes=[]), "forcing.amplitudes",
     '[] is too short'),
    ("amplitude as text", forcing(amplitudes=["0.7"]), "forcing.amplitudes[0]",
     "'0.7' is not of type 'number'"),
    ("negative amplitude", forcing(amplitudes=[0.7, -0.7]), "forcing.amplitudes[1]",
     '-0.7 is less than or equal to the minimum of 0'),
    ("unknown forcing key", forcing(phase=0), "forcing.phase",
     'unknown key (known: '),
    ("no reversible mode", tiny_config(reversible=[]), "reversible",
     '[] is too short'),
    ("viscous mode as reversible", tiny_config(reversible=[2]), "reversible[0]",
     '2 is not one of [1, 3]'),
    ("replicas zero", tiny_config(replicas=0), "replicas",
     '0 is less than the minimum of 1'),
    ("replicas a boolean", tiny_config(replicas=True), "replicas",
     "True is not of type 'integer'"),
    ("replicas fractional", tiny_config(replicas=1.5), "replicas",
     "1.5 is not of type 'integer'"),
    ("unknown spectra", tiny_config(spectra="true"), "spectra",
     "'true' is not one of ['local', 'lyapunov', 'both', 'none']"),
    ("spectra a list", tiny_config(spectra=["local"]), "spectra",
     "['local'] is not one of ['local', 'lyapunov', 'both', 'none']"),
    ("checkpoints below one step", tiny_config(checkpoint_every=1e-5), "checkpoint_every",
     '1e-05 time units is less than one step'),
    ("block longer than the run", tiny_config(block=4096), "block",
     '4096 steps is longer than the counted duration (2048 steps)'),
    ("study name with a slash", tiny_config(study="a/b"), "study",
     "'a/b' does not match '^[A-Za-z0-9][A-Za-z0-9_.-]*$'"),
    ("resources not a mapping", tiny_config(resources=4), "resources",
     "4 is not of type 'object'"),
    ("unknown resource", tiny_config(resources={"cores": 4}), "resources.cores",
     'unknown key (known: '),
    ("zero speed", tiny_config(resources={"steps_per_second": 0}), "resources.steps_per_second",
     '0 is less than or equal to the minimum of 0'),
    ("calibration under a second", tiny_config(resources={"calibration_seconds": 0.5}),
     "resources.calibration_seconds", "0.5 is less than the minimum of 1"),
    ("unknown slurm key", tiny_config(slurm={"queue": "short"}), "slurm.queue",
     'unknown key (known: '),
    ("partition with a space", tiny_config(slurm={"partition": "short --mem=1"}), "slurm.partition",
     "'short --mem=1' does not match"),
    ("sbatch options not a list", tiny_config(slurm={"sbatch": "--gres=gpu:1"}), "slurm.sbatch",
     "'--gres=gpu:1' is not of type 'array'"),
    ("no simulate there", tiny_config(simulate="no/such/simulate"), "simulate",
     f"{REPOSITORY}/no/such/simulate is not an executable file (build the programs first,"),
    ("no histogram there", tiny_config(histogram="no/such/histogram"), "histogram",
     f"{REPOSITORY}/no/such/histogram is not an executable file (build the programs"),
    ("unknown initial state", tiny_config(initial_state="zero"), "initial_state",
     "'zero' is not one of ['independent', 'attractor', 'random']"),
    ("spin-up of no step", tiny_config(spin_up=0), "spin_up",
     '0 is less than or equal to the minimum of 0'),
    ("negative reversible spin-up", tiny_config(reversible_spin_up=-1), "reversible_spin_up",
     '-1 is less than the minimum of 0'),
    ("snapshots every zero", tiny_config(snapshot_every=0), "snapshot_every",
     '0 is less than or equal to the minimum of 0'),
    ("taus not a list", tiny_config(fluctuation_tau=0.125), "fluctuation_tau",
     "0.125 is not of type 'array'"),
    ("negative tau", tiny_config(fluctuation_tau=[-0.125]), "fluctuation_tau[0]",
     '-0.125 is less than or equal to the minimum of 0'),
    ("tau not a whole number of blocks", tiny_config(fluctuation_tau=[0.0625, 0.1]), "fluctuation_tau[1]",
     '0.1 time units is not a whole number of series blocks (512 steps ='),
    ("tau leaving one block", tiny_config(fluctuation_tau=[0.25]), "fluctuation_tau[0]",
     'tau = 0.25 leaves 1 block(s) in a run of 0.25 counted time units: the'),
    ("a tau twice", tiny_config(fluctuation_tau=[0.0625, 0.0625]), "fluctuation_tau",
     '[0.0625, 0.0625] has non-unique elements'),
    ("negative target sensitivity", tiny_config(target_sensitivity=-1), "target_sensitivity",
     '-1 is less than the minimum of 0'),
    ("clv not a boolean", tiny_config(clv="yes"), "clv",
     "'yes' is not of type 'boolean'"),
    ("clv without the Lyapunov spectrum", tiny_config(clv=True, spectra="local"), "clv",
     'the covariant vectors need the Lyapunov spectrum (spectra: lyapunov'),
    ("forced mode outside a truncation", tiny_config(truncation=[3, 1]), "truncation[1]",
     "the forced mode (2, -1) lies outside the window |k1|, |k2| <= 1"),
    ("truncation from the attractor state", tiny_config(truncation=[5], initial_state="attractor"), "truncation[0]",
     "truncation 5 cannot start from the attractor state, which is of truncation 3"),
    ("truncation with the local spectrum", tiny_config(truncation=[5], spectra="both"), "truncation[0]",
     "truncation 5 computes the Lyapunov spectrum only, not spectra: both"),
    ("truncation given twice", tiny_config(truncation=[5, 5]), "truncation", "[5, 5] has non-unique elements"),
    ("exponents without another truncation", tiny_config(spectra="lyapunov", exponents=2), "exponents",
     "applies to a truncation other than 3 only"),
    ("exponents without the Lyapunov spectrum", tiny_config(truncation=[5], spectra="none", exponents=2), "exponents",
     "needs the Lyapunov spectrum (spectra: lyapunov), not spectra: none"),
    ("more exponents than the dimension", tiny_config(truncation=[3, 4], spectra="lyapunov", exponents=81),
     "exponents", "81 is more than the 80 exponents of truncation 4"),
    ("starts_from itself", tiny_config(starts_from="tiny"), "starts_from", "must name another study, got 'tiny'"),
    ("starts_from with a spin-up of its own", tiny_config(starts_from="other", spin_up=10), "spin_up",
     "comes from the study 'other' that starts_from names: leave it out"),
    ("starts_from with sensitivity runs", {k: v for k, v in tiny_config(starts_from="other", target_sensitivity=2).items()
                                           if k not in ("spin_up", "reversible_spin_up")}, "target_sensitivity",
     "must be 0: the targets are those of the study 'other'"),
]


@pytest.mark.parametrize("config,key,message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_config_is_refused_naming_the_key(config, key, message):
    refused(config, key, message)


def test_a_sweep_over_truncations_names_and_runs_each_point():
    """Every forcing at every truncation: the default truncation keeps the
    names of a study without the key, another carries _N in its labels, runs
    simulate's truncated path from its own spin-ups, and computes the K
    largest exponents where asked (not in its sensitivity runs)."""
    study = study_config.check(tiny_config(truncation=[3, 5], spectra="lyapunov", exponents=2, target_sensitivity=2),
                               REPOSITORY)
    labels = [p.label for p in study_config.points(study)]
    assert labels == ["f0.7", "f0.74", "f0.7_N5", "f0.74_N5"]
    assert [study_config.point_of(label) for label in labels] == study_config.points(study)
    for text in ("f0.7_N3", "f0.7_N05", "f.5", "f0.7_N5*"):
        with pytest.raises(ValueError):
            study_config.point_of(text)
    runs = {r.id: r for r in study_config.runs(study)}
    assert len(runs) == 2 * len(study_config.runs(study_config.check(tiny_config(target_sensitivity=2), REPOSITORY)))
    at_three, at_five = runs["f0.7_m1_s1"], runs["f0.7_N5_m1_s1"]
    assert "--truncation" not in study_config.simulate_arguments(study, at_three)
    arguments = study_config.simulate_arguments(study, at_five)
    assert arguments[arguments.index("--truncation") + 1] == "5" and arguments[arguments.index("--exponents") + 1] == "2"
    assert study_config.spun_up_file(study, at_five).endswith("states/f0.7_N5_m1_s1.state")
    assert study_config.spin_up_arguments(study, at_five.point, 1)[-4:-2] == ["--truncation", "5"]
    sensitivity = study_config.simulate_arguments(study, runs["f0.7_N5_m1_s1_above"])
    assert "--exponents" not in sensitivity and "--truncation" in sensitivity
    assert study_config.calibration_arguments(study)["runs"][study_config.calibration_arguments(study)["runs"].index(
        "--truncation") + 1] == "5"  # the slowest truncation sizes the time limits


def test_a_fluctuation_study_without_spectra_is_taken():
    """Every run writes the sigma series, with or without spectra."""
    study = study_config.check(tiny_config(spectra="none"), REPOSITORY)
    assert study.fluctuation_tau == (0.0625, 0.125) and study.spectra_arguments == ("--spectra", "none")


@requires_snakemake
def test_snakemake_reports_a_bad_config_before_any_job(tmp_path):
    result = run_workflow(str(tmp_path), tiny_config(durration=1))
    assert result.returncode != 0, result.stdout
    assert "config key 'durration': unknown key" in result.stdout, result.stdout
    assert not os.path.exists(tmp_path / "results"), "a job started"


def test_a_refused_key_names_where_it_came_from(tmp_path):
    """A key given with --config is reported as such, not as one of the
    config file underneath (the default or a --configfile); a bad key of a
    file names the file."""
    good, bad = tmp_path / "good.yaml", tmp_path / "bad.yaml"
    good.write_text(yaml.safe_dump(tiny_config()))
    bad.write_text(yaml.safe_dump(forcing(modes=[[0, 0]])))
    typo = {"duraton": 100}
    for config, files, default in (({**typo}, [], str(good)), ({**tiny_config(), **typo}, [str(good)], None)):
        with pytest.raises(study_config.ConfigError, match=r"^given with --config: config key 'duraton': unknown"):
            study_config.load(config, files, default, REPOSITORY, given=typo)
    with pytest.raises(study_config.ConfigError, match=rf"^{re.escape(str(bad))}: config key 'forcing.modes\[0\]'"):
        study_config.load({**forcing(modes=[[0, 0]]), "replicas": 1}, [str(bad)], None, REPOSITORY,
                          given={"replicas": 1})


@requires_snakemake
def test_snakemake_names_a_typo_of_the_command_line(tmp_path):
    result = subprocess.run([SNAKEMAKE, "-s", SNAKEFILE, "--config", "duraton=100", "--directory", str(tmp_path), "-n"],
                            env=environment(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=120)
    assert result.returncode != 0
    assert "given with --config: config key 'duraton': unknown key" in result.stdout, result.stdout


@requires_snakemake
def test_simulate_from_the_environment_must_exist(tmp_path):
    result = run_workflow(str(tmp_path), tiny_config(), env=environment(NS48_SIMULATE=str(tmp_path / "missing")))
    assert result.returncode != 0
    assert "$NS48_SIMULATE" in result.stdout and "missing" in result.stdout, result.stdout
    assert not os.path.exists(tmp_path / "results")


def simulate_without(tmp_path, option):
    """simulate behind a wrapper whose --help does not name `option`."""
    wrapper = tmp_path / "simulate"
    wrapper.write_text(f'#!/bin/sh\nif [ "$1" = --help ]; then "{SIMULATE}" --help | '
                       f'sed -E "s/(^|[^a-z-]){option}([^a-z-]|$)/\\1\\2/g"; else exec "{SIMULATE}" "$@"; fi\n')
    wrapper.chmod(0o755)
    return str(wrapper)


@pytest.mark.parametrize("option,changes,key", [
    ("--energy", {}, "reversible[1]"),
    ("--snapshot-every", {}, "snapshot_every"),
    ("--random-state", {"initial_state": "random"}, "initial_state"),
    ("--clv", {"clv": True, "spectra": "both"}, "clv"),
])
def test_simulate_lacking_an_option_the_config_needs(tmp_path, option, changes, key):
    simulate = simulate_without(tmp_path, option)
    refused(tiny_config(simulate=simulate, **changes), key, f"{simulate} has no option {option}")


@pytest.mark.parametrize("spectra,arguments", [("local", ()), ("none", ("--no-tangent",))])
def test_simulate_without_spectra_option(tmp_path, spectra, arguments):
    """A simulate from before --spectra computes the local spectrum unless
    told --no-tangent, and cannot compute the Lyapunov spectrum."""
    simulate = simulate_without(tmp_path, "--spectra")
    study = study_config.check(tiny_config(simulate=simulate, spectra=spectra), REPOSITORY)
    assert study.spectra_arguments == arguments
    run = study_config.runs(study)[0]
    assert [a for a in study_config.simulate_arguments(study, run) if a in ("--spectra", "--no-tangent")] == list(
        arguments)
    refused(tiny_config(simulate=simulate, spectra="both"), "spectra", f"{simulate} has no option --spectra")


def load_submit(monkeypatch):
    """The profile's submit.py as a module (which imports the profile's status.py beside it)."""
    import importlib.machinery
    import types
    monkeypatch.syspath_prepend(os.path.join(REPOSITORY, "workflow", "profiles", "slurm"))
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
    args = load_submit(monkeypatch).sbatch_command(job_properties(minutes, ["--account=a", "--qos=short"]), "job.sh")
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
                               env={"PATH": str(tmp_path), "PYTHONPATH": os.environ["PYTHONPATH"]})  # no sbatch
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
    ("snapshots not a whole number of steps", tiny_config(snapshot_every=0.3), "snapshot_every",
     '0.3 time units is 2457.6 steps, not a whole number of steps (one time'),
    ("sample beyond a 64-bit count", tiny_config(sample=99999999999999999999999), "sample",
     '99999999999999999999999 is greater than the maximum of 9223372036854775807'),
    ("block beyond a 64-bit count", tiny_config(block=2**63), "block",
     '9223372036854775808 is greater than the maximum of 9223372036854775807'),
    ("duration longer than simulate takes", tiny_config(duration=1.0e+13), "duration",
     '10000000000000.0 is greater than the maximum of 1000000000000.0'),
    ("transient longer than simulate takes", tiny_config(transient=1.0e+13), "transient",
     '10000000000000.0 is greater than the maximum of 1000000000000.0'),
    ("checkpoints further apart than simulate takes", tiny_config(checkpoint_every=1.0e+13), "checkpoint_every",
     '10000000000000.0 is greater than the maximum of 1000000000000.0'),
    ("memory as a float", tiny_config(resources={"memory_mb": 1e30}), "resources.memory_mb",
     "1e+30 is not of type 'integer'"),
    ("memory beyond a 64-bit count", tiny_config(resources={"memory_mb": 10**30}), "resources.memory_mb",
     f'{10**30} is greater than the maximum of 9223372036854775807'),
    ("duration of 400 digits", tiny_config(duration=HUGE), "duration",
     f"{HUGE} is greater than the maximum of"),
    ("amplitude of 400 digits", forcing(amplitudes=[0.7, HUGE]), "forcing.amplitudes[1]",
     "must be a finite number of a double's range"),
    ("tau of 400 digits", tiny_config(fluctuation_tau=[HUGE]), "fluctuation_tau[0]",
     f"{HUGE} is greater than the maximum of"),
    ("tau beyond any run", tiny_config(fluctuation_tau=[1e300]), "fluctuation_tau[0]",
     '1e+300 is greater than the maximum of 1000000000000.0'),
    ("speed that makes the time limit infinite", tiny_config(resources={"steps_per_second": 1.0e-320}),
     "resources.steps_per_second", "1e-320 steps/s (with resources.time_factor 2.0) gives each run a wall-time limit "
                                   "of inf minutes"),
    ("time factor that makes the time limit infinite",
     tiny_config(resources={"steps_per_second": 8000, "time_factor": 1e308}),
     "resources.steps_per_second", "8000.0 steps/s (with resources.time_factor 1e+308) gives each run a wall-time "
                                   "limit of inf minutes"),
    ("duration not a number", tiny_config(duration=float("nan")), "duration",
     "must be a finite number of a double's range, got nan"),
    ("speed of 400 digits", tiny_config(resources={"steps_per_second": HUGE}), "resources.steps_per_second",
     "must be a finite number of a double's range"),
    ("covariant vectors without a window", tiny_config(clv=True, transient=1.0, duration=30.0), "clv",
     "a run of 31.0 time units (transient + duration) leaves no window for the covariant vectors after simulate's "
     "150.0 + 100.0"),
    ("covariant vectors a point short of a window", tiny_config(clv=True, transient=0.0, duration=250.0), "clv",
     "a run of 250.0 time units (transient + duration) leaves no window"),
    ("sensitivity that moves a target beyond a local slope", tiny_config(target_sensitivity=1.0e+30),
     "target_sensitivity", "1e+30 is greater than the maximum of 10"),
    ("study name longer than a file name", tiny_config(study="s" * 300), "study",
     f"'{'s' * 300}' is too long"),
]


@pytest.mark.parametrize("config,key,message", [c[1:] for c in EDGES], ids=[c[0] for c in EDGES])
def test_values_beyond_what_the_programs_take_are_refused_naming_the_key(config, key, message):
    refused(config, key, message)


def test_the_largest_values_the_programs_take_pass():
    study = study_config.check(tiny_config(duration=1.0e+12, sample=2**63 - 1, snapshot_every=0.25,
                                           resources={"memory_mb": 2**63 - 1}), REPOSITORY)
    assert study_config.runtime_minutes(study, study_config.SPIN_UP_STEPS_PER_SECOND) > 0
    study_config.check(tiny_config(clv=True, transient=0.0, duration=250.0625, study="s" * 255,
                                   target_sensitivity=10), REPOSITORY)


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
def test_config_file_read_as_snakemake_reads_it_is_refused(tmp_path, text, key):
    path = write_config_text(str(tmp_path), text)
    with pytest.raises(study_config.ConfigError, match=re.escape(f"config key '{key}'")):
        study_config.load(yaml.safe_load(open(path)), [path], default=None, repository=REPOSITORY)


@requires_snakemake
@pytest.mark.parametrize("text,key", [
    ("duration: 0.25\nduration: 0.5\n", "duration"),
    (f"transient: {10**399}\n", "transient"),
])
def test_snakemake_refuses_before_any_job(tmp_path, text, key):
    path = write_config_text(str(tmp_path), text)
    result = subprocess.run([SNAKEMAKE, "-s", SNAKEFILE, "--configfile", path, "--directory", str(tmp_path), "-n"],
                            env=environment(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=120)
    assert result.returncode != 0, result.stdout
    assert f"config key '{key}'" in result.stdout and "Traceback" not in result.stdout, result.stdout
    assert not os.path.exists(tmp_path / "results"), "a job started"


# The schema of the config (workflow/config/schema.json), which editors read.
SCHEMA_REFUSES = [
    ("unknown key", tiny_config(duraton=100), "duraton", "unknown key (known: "),
    ("missing key", without("block"), "block", "missing"),
    ("unknown key of a section", tiny_config(resources={"cores": 4}), "resources.cores", "unknown key"),
    ("study name", tiny_config(study="a b"), "study", "'a b' does not match"),
    ("mode outside the window", forcing(modes=[[4, 1]]), "forcing.modes[0][0]", "4 is greater than the maximum of 3"),
    ("mode not a pair", forcing(modes=[[1, 2, 3]]), "forcing.modes[0]", "[1, 2, 3] is too long"),
    ("no amplitudes", forcing(amplitudes=[]), "forcing.amplitudes", "[] is too short"),
    ("amplitude not positive", forcing(amplitudes=[0.7, 0]), "forcing.amplitudes[1]",
     "0 is less than or equal to the minimum of 0"),
    ("reversible mode", tiny_config(reversible=[2]), "reversible[0]", "2 is not one of [1, 3]"),
    ("replicas a float", tiny_config(replicas=2.5), "replicas", "2.5 is not of type 'integer'"),
    ("replicas a bool", tiny_config(replicas=True), "replicas", "True is not of type 'integer'"),
    ("duration zero", tiny_config(duration=0), "duration", "0 is less than or equal to the minimum of 0"),
    ("duration a string", tiny_config(duration="1e4"), "duration", "'1e4' is not of type 'number'"),
    ("spectra", tiny_config(spectra="all"), "spectra", "'all' is not one of"),
    ("tau twice", tiny_config(fluctuation_tau=[0.125, 0.125]), "fluctuation_tau",
     "[0.125, 0.125] has non-unique elements"),
    ("clv", tiny_config(clv="yes"), "clv", "'yes' is not of type 'boolean'"),
    ("time factor", tiny_config(resources={"time_factor": 0.5}), "resources.time_factor",
     "0.5 is less than the minimum of 1"),
    ("sbatch option", tiny_config(slurm={"sbatch": ["gres=gpu:1"]}), "slurm.sbatch[0]", "'gres=gpu:1' does not match"),
    ("partition with a space", tiny_config(slurm={"partition": "a b"}), "slurm.partition", "'a b' does not match"),
]


@pytest.mark.parametrize("config, key, message", [c[1:] for c in SCHEMA_REFUSES], ids=[c[0] for c in SCHEMA_REFUSES])
def test_schema_refuses_with_the_keys_path(config, key, message):
    with pytest.raises(config_schema.SchemaError) as e:
        config_schema.validate(config)
    assert str(e.value).startswith(f"config key '{key}': {message}"), str(e.value)


def test_schema_takes_the_shipped_configs_and_knows_every_key_and_default():
    """Every config of workflow/config conforms (the command says so too);
    the schema's keys and defaults are those study_config checks and fills in."""
    configs = [os.path.join(REPOSITORY, "workflow", "config", name)
               for name in ("default.yaml", "study.yaml", "results.yaml", "results-spectra.yaml",
                            "results-truncation.yaml")]
    config_schema.validate(tiny_config())
    done = subprocess.run([os.path.join(REPOSITORY, "workflow", "scripts", "config_schema.py"), *configs],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    for path in configs:
        with open(path) as f:
            assert f.readline() == "# yaml-language-server: $schema=schema.json\n", path
    study = study_config.check({k: v for k, v in tiny_config().items() if k in config_schema.schema()["required"]},
                               REPOSITORY)
    defaults = {k: sub["default"] for k, sub in config_schema.schema()["properties"].items() if "default" in sub}
    assert (study.spin_up, study.reversible_spin_up, study.initial_state, study.seeds[0], study.clv) == (
        defaults["spin_up"], defaults["reversible_spin_up"], defaults["initial_state"], defaults["first_seed"],
        defaults["clv"])
    assert (study.time_factor, study.memory_mb, study.steps_per_second, study.sbatch_arguments) == (2.0, 256, None, ())
    assert set(config_schema.schema()["properties"]["slurm"]["properties"]) == set(study_config.SLURM_KEYS) | {"sbatch"}


def test_readme_key_table_is_the_schemas():
    with open(os.path.join(REPOSITORY, "workflow", "README.md")) as f:
        text = f.read()
    found = text[text.index("| key | meaning |"):].split("\n\n", 1)[0] + "\n"
    assert found == config_schema.table(), "regenerate it: workflow/scripts/config_schema.py --table"


def test_plan_counts_every_job_and_its_cost(tmp_path):
    """plan.py on the tiny sweep at a given speed: every job of the
    workflow's plan (made spin-ups, runs, reversible spin-ups) with its steps
    at its speed, the total in core-hours; the wall time no less than the
    total over the cores nor the longest job, and the total on one core."""
    speed = 20000.0
    study = study_config.check(tiny_config(resources={"steps_per_second": speed}), REPOSITORY)
    phases = plan.phases(study, speed, 40000.0)
    counts = [len(jobs) for _, jobs in phases]
    assert counts == [4, 4, 8, 8]  # 2 forcings x 2 seeds; their viscous runs; the 8 reversible runs' spin-ups; those
    seconds = [s for _, jobs in phases for _, s in jobs]
    unit = study_config.STEPS_PER_UNIT
    expected = (12 * 0.375 * unit / speed) + (4 * 0.125 + 8 * 0.0625) * unit / 40000
    assert abs(sum(seconds) - expected) < 1e-9 * expected
    for cores in (1, 3):
        wall = sum(plan.wall_seconds([s for _, s in jobs], cores) for _, jobs in phases if jobs)
        assert wall >= sum(seconds) / cores - 1e-9 and wall >= max(seconds)
        assert cores > 1 or abs(wall - sum(seconds)) < 1e-9
    config = tmp_path / "config.yaml"
    config.write_text(yaml.safe_dump(tiny_config(resources={"steps_per_second": speed})))
    done = subprocess.run([os.path.join(REPOSITORY, "workflow", "scripts", "plan.py"), str(config), "--cores", "3"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1].startswith(f"total: 24 jobs, {expected / 3600:.2f} core-hours; wall time on 3 "
                                                   "cores about "), done.stdout
    config.write_text(yaml.safe_dump(tiny_config(replicas=0)))
    refused = subprocess.run([os.path.join(REPOSITORY, "workflow", "scripts", "plan.py"), str(config)],
                             capture_output=True, text=True)
    assert refused.returncode == 2 and "config key 'replicas'" in refused.stderr, refused.stderr
