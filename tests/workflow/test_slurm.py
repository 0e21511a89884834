"""The study workflow through sbatch on a real single-node Slurm started by
scripts/slurm-node, with the workflow's Slurm profile."""
import glob
import os
import shutil
import signal
import socket
import subprocess

import pytest

from harness import (REPOSITORY, RUN_IDS, assert_computed_once, assert_succeeded, environment,
                     invocations, mid_run, requires_snakemake, results, run_workflow, start_workflow, table_text,
                     tiny_config, wait_until)

SLURM_NODE = os.path.join(REPOSITORY, "scripts", "slurm-node")
PROFILE = ("--profile", os.path.join(REPOSITORY, "workflow", "profiles", "slurm"))
DAEMONS = ("munged", "slurmctld", "slurmd")
SLURM_PROGRAMS = DAEMONS + ("mungekey", "sbatch", "squeue", "scontrol", "scancel", "sinfo")


def installed(program):
    return shutil.which(program) or os.path.exists(f"/usr/sbin/{program}")


pytestmark = [
    requires_snakemake,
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


@pytest.fixture(scope="module")
def slurm(tmp_path_factory):
    """A running single-node Slurm: the environment its clients need. On
    teardown, slurm-node stop must end exactly the daemons it started."""
    directory = str(tmp_path_factory.mktemp("slurm"))
    env = environment(NS48_SLURM_PORT=str(free_port_pair()), SLURM_CONF=os.path.join(directory, "slurm.conf"))
    env["PATH"] += ":/usr/sbin"
    started = subprocess.run([SLURM_NODE, "start", directory], env=env, capture_output=True, text=True, timeout=120)
    assert started.returncode == 0, started.stdout + started.stderr
    pids = daemon_pids(directory)
    assert all(alive(pid, name) for name, pid in pids.items()), pids
    try:
        yield env
    finally:
        subprocess.run(["scancel", "--full", "--partition", "local"], env=env, timeout=30)
        stopped = subprocess.run([SLURM_NODE, "stop", directory], env=env, capture_output=True, text=True,
                                 timeout=120)
        assert stopped.returncode == 0, stopped.stdout + stopped.stderr
        assert not any(alive(pid, name) for name, pid in pids.items()), stopped.stdout
        for name, pid in pids.items():
            assert f"stopped {name} ({pid})" in stopped.stdout


def slurm_jobs(env):
    """{job name: job id} of the jobs Slurm knows."""
    out = subprocess.run(["squeue", "--noheader", "--format", "%j %i"], env=env, capture_output=True, text=True,
                         check=True).stdout
    return dict(line.split() for line in out.splitlines())


def test_sweep_through_slurm_equals_the_local_one(slurm, sweep, tmp_path):
    workdir = str(tmp_path)
    assert_succeeded(run_workflow(workdir, tiny_config(), *PROFILE, env=slurm))
    assert table_text(workdir) == table_text(sweep)
    for run_id in RUN_IDS:  # each run was a job of its own, with sbatch's own output beside its log
        assert glob.glob(os.path.join(results(workdir), "logs", f"{run_id}.log.slurm-*")), run_id


def test_scancel_mid_run_resumes_from_the_checkpoint(slurm, sweep, tmp_path):
    workdir = str(tmp_path)
    slow = "f0.7_m0_s1"
    env = {**slurm, "NS48_STANDIN_SLOW": slow, "NS48_STANDIN_SLEEP": "0.5"}
    first = start_workflow(workdir, tiny_config(), *PROFILE, env=env)
    try:
        wait_until(lambda: mid_run(workdir, slow), 60, f"{slow} to pass its first checkpoint")
        job = slurm_jobs(slurm)[f"ns48-run-{slow}"]
        subprocess.run(["scancel", job], env=slurm, check=True)
        output, _ = first.communicate(timeout=120)
    finally:
        if first.poll() is None:
            first.send_signal(signal.SIGINT)
            first.wait(timeout=60)
    assert first.returncode != 0, output
    (how, start, stopped, status), = invocations(workdir, slow)
    assert (how, start, status) == ("start", 0, 143), invocations(workdir, slow)

    assert_succeeded(run_workflow(workdir, tiny_config(), *PROFILE, env=slurm))
    assert [(how, first_step) for how, first_step, _, _ in invocations(workdir, slow)] == [
        ("start", 0), ("resume", stopped)]
    for run_id in RUN_IDS:
        assert_computed_once(workdir, run_id)
    assert table_text(workdir) == table_text(sweep)
