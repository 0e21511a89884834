#!/bin/bash
#SBATCH --job-name=ns48-driver
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --mem=2G
#SBATCH --time=2-00:00:00
#SBATCH --signal=B:TERM@300
#SBATCH --output=ns48-driver-%j.log
# The whole study as one batch job: Snakemake runs in this job and submits
# every run as a job of its own, so no login session must stay alive.
#
# usage (from the repository, or with NS48_REPOSITORY set to it):
#   sbatch workflow/profiles/slurm/driver.sh CONFIG [SNAKEMAKE_OPTION ...]
#   sbatch --time=7-00:00:00 --account=ACCOUNT workflow/profiles/slurm/driver.sh CONFIG
#
# Snakemake works in the directory sbatch was called from (results/ lands
# there), with the Slurm profile; its output goes to ns48-driver-<job>.log.
# Give the driver a time limit longer than the study (the #SBATCH lines
# above are defaults; options on the sbatch command line override them).
# Should it reach its limit, it is warned five minutes before: Snakemake
# then cancels the jobs of the runs, which write their checkpoints, and
# submitting the driver again continues every run where it stopped.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: sbatch workflow/profiles/slurm/driver.sh CONFIG [SNAKEMAKE_OPTION ...]" >&2; exit 2; }
cd "${SLURM_SUBMIT_DIR:-.}"
repository=${NS48_REPOSITORY:-$PWD}
config=$1
shift
[ -f "$repository/workflow/Snakefile" ] || { echo "driver.sh: no workflow/Snakefile in $repository: submit from the repository or set NS48_REPOSITORY" >&2; exit 2; }
# Snakemake cancels its jobs on SIGINT; Slurm's warning is SIGTERM.
snakemake -s "$repository/workflow/Snakefile" --configfile "$config" \
  --profile "$repository/workflow/profiles/slurm" "$@" &
snakemake=$!
trap 'kill -INT $snakemake' TERM
status=0
wait $snakemake || status=$?
while kill -0 $snakemake 2>/dev/null; do
  status=0
  wait $snakemake || status=$?
done
exit $status
