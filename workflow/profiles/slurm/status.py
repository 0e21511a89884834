#!/usr/bin/python3
"""Snakemake's job-status command for Slurm without an accounting database.

usage: status.py JOBID   prints "running", "success" or "failed"

squeue knows pending and running jobs; scontrol also knows jobs that ended
less than MinJobAge (default 300 s) ago. A job that neither knows has left
Slurm's memory and its outcome can no longer be told: it counts as failed
(its run continues from its checkpoint when the workflow is run again). While
the controller cannot be reached the job counts as running, so Snakemake asks
again later instead of failing every job. A job that submit.py did not
submit (NOT_SUBMITTED:<run id>) has failed.
"""
import subprocess
import sys

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED", "REQUEUE_FED",
           "REQUEUE_HOLD", "RESIZING", "SIGNALING", "STAGE_OUT", "STOPPED", "RESV_DEL_HOLD"}
UNKNOWN_JOB = "Invalid job id"
NOT_SUBMITTED = "NOT_SUBMITTED:"  # what submit.py prints for a job it did not submit


def query(command):
    """(stdout, stderr, ok) of a Slurm client command."""
    out = subprocess.run(command, capture_output=True, text=True)
    return out.stdout, out.stderr, out.returncode == 0


def slurm_state(job):
    """The job's state name; "unknown" when Slurm has forgotten the job,
    "unreachable" when the controller does not answer."""
    stdout, stderr, ok = query(["squeue", "--noheader", "--jobs", job, "--format", "%T"])
    if ok and stdout.strip():
        return stdout.split()[0]
    stdout, stderr, ok = query(["scontrol", "--oneliner", "show", "job", job])
    for field in stdout.split():
        if field.startswith("JobState="):
            return field.split("=", 1)[1]
    if UNKNOWN_JOB in stderr:
        return "unknown"
    print(f"status.py: {stderr.strip()}", file=sys.stderr)
    return "unreachable"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    job = sys.argv[1].split(";")[0]  # sbatch --parsable prints JOBID or JOBID;CLUSTER
    if job.startswith(NOT_SUBMITTED):
        print("failed")
        return
    state = slurm_state(job)
    if state == "unknown":
        print(f"status.py: Slurm no longer knows job {job}", file=sys.stderr)
    if state == "COMPLETED":
        print("success")
    elif state in RUNNING or state == "unreachable":
        print("running")
    else:
        print("failed")


if __name__ == "__main__":
    main()
