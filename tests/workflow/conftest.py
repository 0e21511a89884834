"""The workflow tests import the workflow's scripts and the package ns48:
ctest puts workflow/scripts and python on PYTHONPATH."""
import os
import subprocess

import pytest
import yaml

import marked_processes

from harness import (HISTOGRAM, REPOSITORY, SIMULATE, SLURM_NODE, alive, assert_succeeded, daemon_pids, environment,
                     free_port_pair, run_workflow, tiny_config)


@pytest.fixture(scope="session", autouse=True)
def end_the_sessions_processes():
    """Every process this pytest run started carries its mark; those left at
    its end (a module fixture's workflow, a Slurm job step) are ended."""
    os.environ[marked_processes.SESSION] = str(os.getpid())
    yield
    marked_processes.end(marked_processes.SESSION, str(os.getpid()))


@pytest.fixture(autouse=True)
def end_the_tests_processes(request, monkeypatch):
    """A test's workflows, their jobs and simulate processes carry the test's
    mark (through environment()); those left when it ends, passed or failed,
    are ended by their ids."""
    # The node id alone is the same in every checkout's run of this test:
    # with this run's pid, another checkout's run ends none of these.
    mark = f"{os.getpid()} {request.node.nodeid}"
    monkeypatch.setenv(marked_processes.CASE, mark)
    yield
    marked_processes.end(marked_processes.CASE, mark)


@pytest.fixture(scope="module")
def sweep(tmp_path_factory):
    """The tiny sweep run once on the local executor, uninterrupted: its directory."""
    workdir = str(tmp_path_factory.mktemp("sweep"))
    assert_succeeded(run_workflow(workdir, tiny_config()))
    return workdir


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
        # A job step that outlives its daemons (a Snakemake job deaf to SIGTERM) still has their SLURM_CONF.
        marked_processes.end("SLURM_CONF", env["SLURM_CONF"])
        assert stopped.returncode == 0, stopped.stdout + stopped.stderr
        assert not any(alive(pid, name) for name, pid in pids.items()), stopped.stdout
        for name, pid in pids.items():
            assert f"stopped {name} ({pid})" in stopped.stdout


# The default study cut to seconds: its forcing, equations, replicas, spectra,
# block, sensitivity runs and shipped spin-ups, with runs of 7 time units (a
# snapshot every 2) after a reversible spin-up of 1, and taus that such runs
# can test or not.
SHORTENED = {"transient": 1, "duration": 6, "reversible_spin_up": 1, "snapshot_every": 2,
             "fluctuation_tau": [0.25, 1, 3]}


@pytest.fixture(scope="module")
def default_study(tmp_path_factory):
    """The default study, shortened, run once: (its results directory, its config)."""
    workdir = str(tmp_path_factory.mktemp("default"))
    with open(os.path.join(REPOSITORY, "workflow", "config", "default.yaml")) as f:
        config = {**yaml.safe_load(f), **SHORTENED}
    config.update(simulate=SIMULATE, histogram=HISTOGRAM)  # this build's
    assert_succeeded(run_workflow(workdir, config, timeout=600))
    return workdir, config
