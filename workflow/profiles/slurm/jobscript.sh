#!/bin/bash
# properties = {properties}
# The job script of every Slurm job (Snakemake fills in the properties and
# the command). Slurm's warning signal before the time limit (sbatch
# --signal=B:TERM@...) reaches this shell alone: it passes the signal to
# every process of the job, which runs in a process group of its own, and
# waits until they have all ended, so that simulate finishes its checkpoint.
set -m
( {exec_job} ) &
job=$!
trap 'kill -TERM -- -$job 2>/dev/null' TERM INT
wait $job
status=$?
while kill -0 $job 2>/dev/null; do
  wait $job
  status=$?
done
while kill -0 -- -$job 2>/dev/null; do sleep 1; done
exit $status
