"""Studies on the single-node Slurm with this build's simulate: runs longer than their time limit, a run that fails
for good, and time limits sized by the calibration job. The runs are sized
from the speed simulate shows on this machine now, so that their jobs take
minutes whatever the machine."""
import glob
import json
import math
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from harness import (PROFILE, REPOSITORY, SIMULATE, STEPS_PER_UNIT, environment, percent, requires_programs,
                     requires_slurm, requires_snakemake, results, run_workflow, start_workflow, study_status,
                     tiny_config, wait_until)

pytestmark = [requires_snakemake, *requires_programs, *requires_slurm]

SPECTRA = "local"
LIMIT_SECONDS = 60  # the shortest Slurm time limit


@pytest.fixture(scope="module")
def speed(tmp_path_factory):
    """The highest speed, steps per second, that simulate shows with the
    studies' options over half-second stretches of 5 s: sized by it, runs
    take at least the time asked for, however busy the machine."""
    directory = str(tmp_path_factory.mktemp("speed") / "run")
    child = subprocess.Popen([SIMULATE, "--mode", "0", "--forcing", "2,-1,0.7", "--spectra", SPECTRA, "--sample", str(STEPS_PER_UNIT),
                              "--duration", "100000", "--progress", "0.5", "--out", directory],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seen = []  # (seconds, step)
    start = time.monotonic()
    for line in child.stderr:
        seen.append((time.monotonic(), int(re.search(r": step (\d+) of", line).group(1))))
        if seen[-1][0] - start > 5:
            break
    child.send_signal(signal.SIGTERM)
    child.communicate(timeout=60)
    return max((b[1] - a[1]) / (b[0] - a[0]) for a, b in zip(seen, seen[1:]))


def time_units(seconds, speed):
    """The time span, in whole sixteenths of a time unit, that simulate computes in `seconds`."""
    return max(1, round(seconds * speed / STEPS_PER_UNIT * 16)) / 16


def study(name, speed, seconds, **changes):
    """Viscous and constant-enstrophy runs of one forcing that take about
    `seconds` each, with a checkpoint every 4 s."""
    return tiny_config(study=name, simulate=SIMULATE, spectra=SPECTRA, reversible=[1], snapshot_every=None,
                       fluctuation_tau=[], forcing={"modes": [[2, -1]], "amplitudes": [0.7]}, transient=0.125,
                       duration=time_units(seconds, speed), checkpoint_every=time_units(4, speed), sample=STEPS_PER_UNIT,
                       **changes)


def viscous_targets(name, replicas):
    return [f"results/{name}/done/f0.7_m0_s{seed}" for seed in range(1, replicas + 1)]


def slurm_outputs(workdir, name, run_id):
    return sorted(glob.glob(os.path.join(results(workdir, name), "logs", f"{run_id}.log.slurm-*")))


def log_text(workdir, name, run_id):
    with open(os.path.join(results(workdir, name), "logs", f"{run_id}.log")) as f:
        return f.read()


def collect(workdir, name, run_ids):
    """The study table of the given runs, as collect.py writes it."""
    out = os.path.join(workdir, f"{name}-table.csv")
    subprocess.run([sys.executable, os.path.join(REPOSITORY, "workflow", "scripts", "collect.py"), "--spectra",
                    SPECTRA, "--out", out, *[os.path.join(results(workdir, name), "runs", i) for i in run_ids]],
                   check=True, capture_output=True)
    with open(out) as f:
        return f.read()


@pytest.fixture(scope="module")
def calibrated(slurm, speed, tmp_path_factory):
    """A viscous run of about 90 s with its time limit from the calibration
    job, started at once so that it runs beside the other studies: its
    directory, and the workflow."""
    workdir = str(tmp_path_factory.mktemp("calibrated"))
    config = study("cal", speed, 90, replicas=1, resources={"time_factor": 1.2, "calibration_seconds": 5})
    workflow = start_workflow(workdir, config, *PROFILE, *viscous_targets("cal", 1), env=slurm)
    yield workdir, config, workflow
    if workflow.poll() is None:
        workflow.send_signal(signal.SIGINT)
        workflow.communicate(timeout=120)


def test_runs_three_times_their_limit_complete_through_resubmissions(slurm, speed, calibrated, tmp_path):
    """Runs of about 165 s under a 1-minute limit (the config claims three
    times the real speed): each job is stopped at its limit with a
    checkpoint and submitted again, each resubmission continues from the
    checkpoint the job before it wrote, and the runs equal uninterrupted
    ones on this machine, value for value. Midway ns48-status shows them
    running, further on at a second look."""
    name, seconds = "long", 165  # 55 s at the claimed speed: a 1-minute limit
    config = study(name, speed, seconds, replicas=2, resources={"steps_per_second": 3 * speed, "time_factor": 1})
    targets = viscous_targets(name, 2)
    local = str(tmp_path / "local")
    os.makedirs(local)
    reference = start_workflow(local, config, "--cores", "2", *targets, env=environment())
    cluster = str(tmp_path / "slurm")
    workflow = start_workflow(cluster, config, *PROFILE, *targets, env=slurm)
    run_ids = [f"f0.7_m0_s{seed}" for seed in (1, 2)]
    try:
        def running():
            lines = study_status(cluster, name)[0]
            return [lines[i] for i in run_ids if lines.get(i, "").split()[1:2] == ["running"] and percent(lines[i])]
        wait_until(running, 120, "a run to be running")
        first = running()[0]
        run_id = first.split()[0]
        wait_until(lambda: percent(study_status(cluster, name)[0][run_id]) > percent(first), 60,
                   f"{run_id} to go on")
        output, _ = workflow.communicate(timeout=600)
        reference_output, _ = reference.communicate(timeout=600)
    finally:
        for process in (workflow, reference):
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
                process.communicate(timeout=120)
    assert workflow.returncode == 0, output
    assert reference.returncode == 0, reference_output
    for run_id in run_ids:
        jobs = slurm_outputs(cluster, name, run_id)
        with open(os.path.join(results(cluster, name), "logs", f"{run_id}.jobs")) as f:
            history = f.read()
        # A job that ends its run just as its limit strikes is submitted once more and has nothing to do.
        ends = [(int(step), code) for code, step in
                re.findall(r"exit (\d+): (?:stopped with a checkpoint|the run is complete) at step (\d+)", history)]
        resumed = [int(step) for step in re.findall(r"continuing the run in \S+ from step (\d+)", history)]
        assert history.count(": starting the run") == 1 and len(ends) == len(jobs), (jobs, history)
        assert resumed == [step for step, _ in ends[:-1]], history  # each job from the checkpoint of the one before
        # Slurm ends a job up to half a minute after its limit: two jobs at least.
        assert "143" in [code for _, code in ends] and ends[-1][1] == "0", history
        assert "continuing the run" in log_text(cluster, name, run_id)  # the last job's log
    assert collect(cluster, name, run_ids) == collect(local, name, run_ids)
    lines, _ = study_status(cluster, name)
    assert [lines[i].split()[1] for i in run_ids] == ["done", "done"], lines


def test_time_limit_is_sized_from_the_calibrated_speed_with_spectra(slurm, calibrated):
    """The run's jobs ask for its steps at the speed the calibration measured
    with the study's spectra, times the safety factor, in whole minutes (not
    at the speed without spectra, five times faster, unless both round to the
    same minutes). How well the limit fits the run is a measurement of the
    machine, not a test."""
    workdir, config, workflow = calibrated
    output, _ = workflow.communicate(timeout=600)
    assert workflow.returncode == 0, output
    with open(os.path.join(results(workdir, "cal"), "calibration.json")) as f:
        measured = json.load(f)
    assert set(measured) == {"runs", "without_spectra"}, measured
    assert all(m["steps_per_second"] > 0 for m in measured.values()), measured
    run_id = "f0.7_m0_s1"
    # The limit each of the run's jobs was submitted with (submit.py: --time=runtime), as
    # Snakemake shows it: Slurm forgets a job minutes after its end.
    limits = [int(m) for m in re.findall(rf"rule run:\n(?:[ \t]+.*\n)*?[ \t]+wildcards: id={run_id}\n"
                                         r"[ \t]+resources: .*runtime=(\d+)", output)]
    assert len(slurm_outputs(workdir, "cal", run_id)) == len(limits) and len(set(limits)) == 1, (limits, output)
    steps = (config["transient"] + config["duration"]) * STEPS_PER_UNIT
    minutes = {name: max(1, math.ceil(config["resources"]["time_factor"] * steps / m["steps_per_second"] / 60))
               for name, m in measured.items()}
    assert limits[0] == minutes["runs"], (limits, minutes, measured)


def test_run_failing_with_a_bad_state_is_not_resubmitted(slurm, speed, tmp_path):
    workdir = str(tmp_path)
    broken = "f0.7_m0_s2"
    states = os.path.join(results(workdir, "bad"), "states")
    os.makedirs(states)
    with open(os.path.join(states, "s2.state"), "w") as f:
        f.write("u 0 1 0.5 x\n")
    result = run_workflow(workdir, study("bad", speed, 1, replicas=2, initial_state="attractor"), *PROFILE, env=slurm)
    assert result.returncode != 0, result.stdout
    log = f"results/bad/logs/{broken}.log"
    assert f"log: {log}" in result.stdout, result.stdout
    assert f"not submitting results/bad/runs/{broken} again: it failed with exit status 2" in result.stdout
    assert len(slurm_outputs(workdir, "bad", broken)) == 1, slurm_outputs(workdir, "bad", broken)
    lines, status = study_status(workdir, "bad")
    assert status == 1
    assert lines[broken].split()[1:4] == ["failed", "exit", "2:"] and "s2.state" in lines[broken], lines[broken]
    assert f"log: {log}" in lines[broken]
    assert lines["f0.7_m0_s1"].split()[1] == "done" and lines["f0.7_m1_s1"].split()[1] == "pending", lines
