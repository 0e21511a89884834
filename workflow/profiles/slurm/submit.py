#!/usr/bin/python3
"""Snakemake's job-submission command for Slurm: sbatch for one job script.

usage: submit.py JOBSCRIPT   prints the Slurm job id

The sbatch options come from the job's properties (the first lines of the
job script): its rule and run id (the job name), threads, resources.runtime
(minutes) and resources.mem_mb, its log (sbatch's output goes beside it, as
<log>.slurm-<job id>), then the site's options of the config (params.sbatch:
slurm.account, .partition, .qos, .constraint, .sbatch), then those of
$NS48_SBATCH_ARGS (split as a shell would), each later option overriding an
earlier one. Slurm's own SBATCH_ACCOUNT, SBATCH_PARTITION, SBATCH_QOS,
SBATCH_CONSTRAINT (and the other SBATCH_* variables) apply beneath all of
them.

At its time limit Slurm sends SIGTERM to every process of a job, and SIGKILL
KillWait seconds (default 30) later: simulate writes its checkpoint and
stops in far less. A job of 10 minutes or more also gets
--signal=B:TERM@LEAD, LEAD a tenth of its limit (at most LONGEST_LEAD):
then Slurm sends SIGTERM to the job script alone (jobscript.sh passes it
on), so the run stops before its limit whatever the site's KillWait. Slurm
may send it up to a minute early, which would cost a shorter job much of
its time. Either way Snakemake (restart-times) submits the job again and the
run continues from its checkpoint.

A run or spin-up whose last job failed in a way a restart would only repeat (a bad
state, non-finite numbers, other options: see run_simulate.py) is not
submitted again: instead of a job id this prints NOT_SUBMITTED:<run id>,
which status.py reports as failed at once, and the reason goes to standard
error with the log to read.
"""
import json
import os
import shlex
import subprocess
import sys

from ns48.status import read_failure  # the package, on the PYTHONPATH the Snakefile sets
from status import NOT_SUBMITTED  # this profile's status.py, beside this file
LONGEST_LEAD = 120      # seconds
SHORTEST_WARNED = 10    # minutes: the shortest limit warned before its end


def properties(jobscript):
    with open(jobscript) as f:
        for line in f:
            if line.startswith("# properties = "):
                return json.loads(line[len("# properties = "):])
    sys.exit(f"submit.py: {jobscript} has no '# properties = ' line")


def signal_options(minutes):
    """The warning before a time limit of `minutes`: a tenth of it, at most LONGEST_LEAD."""
    return [f"--signal=B:TERM@{min(LONGEST_LEAD, 6 * minutes)}"] if minutes >= SHORTEST_WARNED else []


def sbatch_command(job, jobscript):
    resources = job["resources"]
    name = "-".join(["ns48", job["rule"]] + list(job["wildcards"].values()))
    args = ["sbatch", "--parsable", f"--job-name={name}", "--ntasks=1", f"--cpus-per-task={job['threads']}",
            f"--mem={resources['mem_mb']}", f"--output={job['log'][0]}.slurm-%j"]
    if resources.get("runtime"):
        args += [f"--time={resources['runtime']}"] + signal_options(resources["runtime"])
    args += list(job["params"].get("sbatch", [])) + shlex.split(os.environ.get("NS48_SBATCH_ARGS", ""))
    return args + [jobscript]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    job = properties(sys.argv[1])
    run_dir = job["params"].get("dir")  # of a run or a spin-up: where run_simulate.py records a failure
    failure = read_failure(run_dir) if run_dir else None
    if failure is not None:
        print(f"submit.py: not submitting {run_dir} again: it failed with exit status {failure['status']}: "
              f"{failure['reason']}; see {failure['log']}", file=sys.stderr)
        print(NOT_SUBMITTED + os.path.basename(run_dir))
        return 0
    out = subprocess.run(sbatch_command(job, sys.argv[1]), stdout=subprocess.PIPE, text=True)
    print(out.stdout.strip())
    return out.returncode


if __name__ == "__main__":
    sys.exit(main())
