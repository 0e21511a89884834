"""The study workflow through sbatch on a real single-node Slurm started by
scripts/slurm-node, with the workflow's Slurm profile."""
import glob
import os
import signal
import subprocess

import yaml

from harness import (HOSTILE_SIMULATE, PROFILE, REPOSITORY, RUN_IDS, SLOW_RUN, STEPS_PER_UNIT, assert_computed_once,
                     assert_equals_uninterrupted, assert_succeeded, hostile_checkout, invocations, mid_run,
                     planted_files, requires_programs, requires_slurm, requires_snakemake, results, run_workflow,
                     slow_config, start_workflow, table_text, tiny_config, wait_until)

pytestmark = [requires_snakemake, *requires_programs, *requires_slurm]

DRIVER = "workflow/profiles/slurm/driver.sh"


def slurm_jobs(env):
    """{job name: job id} of the jobs Slurm knows."""
    out = subprocess.run(["squeue", "--noheader", "--format", "%j %i"], env=env, capture_output=True, text=True,
                         check=True).stdout
    return dict(line.split() for line in out.splitlines())


def test_sweep_through_slurm_equals_the_local_one(slurm, sweep, tmp_path):
    """With site options from the config and from the environment, which reach every job."""
    workdir = str(tmp_path)
    config = tiny_config(slurm={"partition": "local", "sbatch": ["--comment=from-the-config"]})
    assert_succeeded(run_workflow(workdir, config, *PROFILE, env={**slurm, "NS48_SBATCH_ARGS": "--nice=7"}))
    assert table_text(workdir) == table_text(sweep)
    for run_id in RUN_IDS:  # each run was a job of its own, with sbatch's own output beside its log
        output, = glob.glob(os.path.join(results(workdir), "logs", f"{run_id}.log.slurm-*"))
    job = subprocess.run(["scontrol", "--oneliner", "show", "job", output.rsplit("-", 1)[1]], env=slurm,
                         capture_output=True, text=True, check=True).stdout.split()
    assert {"Partition=local", "Comment=from-the-config", "Nice=7"} <= set(job), job


def test_warning_signal_mid_run_stops_the_job_which_is_resubmitted_and_resumes(slurm, tmp_path):
    """SIGTERM to the job script alone, as Slurm's warning before a time limit
    (--signal=B:TERM) sends it: the job script passes it on, simulate writes
    its checkpoint and stops, and the job is submitted again and continues."""
    workdir = str(tmp_path)
    config = slow_config()
    workflow = start_workflow(workdir, config, *PROFILE, env=slurm)
    try:
        wait_until(lambda: mid_run(workdir, SLOW_RUN), 60, f"{SLOW_RUN} to pass its first checkpoint")
        job = slurm_jobs(slurm)[f"ns48-run-{SLOW_RUN}"]
        subprocess.run(["scancel", "--batch", "--signal=TERM", job], env=slurm, check=True)
        output, _ = workflow.communicate(timeout=240)
    finally:
        if workflow.poll() is None:
            workflow.send_signal(signal.SIGINT)
            workflow.wait(timeout=60)
    assert workflow.returncode == 0, output
    (first, start, stopped, status), (then, resumed, _, _) = invocations(workdir, SLOW_RUN)
    assert (first, start, status, then, resumed) == ("start", 0, 143, "resume", stopped), invocations(workdir, SLOW_RUN)
    assert len(glob.glob(os.path.join(results(workdir), "logs", f"{SLOW_RUN}.log.slurm-*"))) == 2
    total = round((config["transient"] + config["duration"]) * STEPS_PER_UNIT)
    assert_computed_once(workdir, SLOW_RUN, total=total)
    assert_equals_uninterrupted(workdir, SLOW_RUN, tmp_path)


def test_driver_runs_the_study_as_one_batch_job(slurm, sweep, tmp_path):
    workdir = str(tmp_path)
    with open(os.path.join(workdir, "config.yaml"), "w") as f:
        yaml.safe_dump(tiny_config(), f)
    env = {**slurm, "NS48_REPOSITORY": REPOSITORY}
    driver = subprocess.run(["sbatch", "--wait", "--time=10", os.path.join(REPOSITORY, DRIVER), "config.yaml"],
                            cwd=workdir, env=env, capture_output=True, text=True, timeout=300)
    logs = glob.glob(os.path.join(workdir, "ns48-driver-*.log"))
    assert driver.returncode == 0, driver.stderr + "".join(open(log).read() for log in logs)
    assert len(logs) == 1
    assert table_text(workdir) == table_text(sweep)


def test_checkout_under_a_hostile_path_runs_through_slurm(slurm, sweep, tmp_path):
    """The profile's commands (sbatch, the job status, the jobs themselves)
    from a checkout whose path holds a space and a command substitution."""
    checkout = hostile_checkout(str(tmp_path))
    workdir = str(tmp_path / "work")
    result = run_workflow(workdir, tiny_config(simulate=os.path.join(checkout, HOSTILE_SIMULATE)),
                          "--profile", os.path.join(checkout, "workflow", "profiles", "slurm"), env=slurm,
                          snakefile=os.path.join(checkout, "workflow", "Snakefile"))
    assert not planted_files(str(tmp_path), os.getcwd()), "a command ran from the checkout's path"
    assert_succeeded(result)
    assert table_text(workdir) == table_text(sweep)
