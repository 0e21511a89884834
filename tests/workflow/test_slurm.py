"""The study workflow through sbatch on a real single-node Slurm started by
scripts/slurm-node, with the workflow's Slurm profile."""
import glob
import os
import signal
import subprocess

from harness import (PROFILE, RUN_IDS, assert_computed_once, assert_succeeded, hostile_checkout, invocations,
                     mid_run, planted_files, requires_histogram, requires_slurm, requires_snakemake, results,
                     run_workflow, start_workflow, table_text, tiny_config, wait_until)

pytestmark = [requires_snakemake, requires_histogram, *requires_slurm]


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


def test_checkout_under_a_hostile_path_runs_through_slurm(slurm, sweep, tmp_path):
    """The profile's commands (sbatch, the job status, the jobs themselves)
    from a checkout whose path holds a space and a command substitution."""
    checkout = hostile_checkout(str(tmp_path))
    workdir = str(tmp_path / "work")
    result = run_workflow(workdir, tiny_config(simulate=os.path.join(checkout, "standin simulate.py")),
                          "--profile", os.path.join(checkout, "workflow", "profiles", "slurm"), env=slurm,
                          snakefile=os.path.join(checkout, "workflow", "Snakefile"))
    assert not planted_files(str(tmp_path), os.getcwd()), "a command ran from the checkout's path"
    assert_succeeded(result)
    assert table_text(workdir) == table_text(sweep)
