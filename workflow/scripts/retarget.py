#!/usr/bin/python3
"""Sets the reversible runs of one forcing aside, so that the workflow starts
them again at the current viscous mean.

usage: retarget.py RESULTS LABEL

RESULTS is a study's results directory (results/<study>), LABEL a forcing
as in its file names (f0.72, exactly: no pattern). The forcing's held
target (targets/LABEL.held.json) and everything of its reversible runs
(runs/, done/, their logs and lists of jobs in logs/, spinup/ and the
spun-up states/) move into RESULTS/set-aside/LABEL-N/ under the same
relative paths, N the first number free: nothing is deleted. The next run
of the workflow then holds the viscous mean of that moment
(targets/LABEL.json) and computes those runs afresh; the viscous runs are
kept.

Refused with exit status 2, nothing moved: a LABEL that is no forcing's, a
RESULTS without runs, a study that a Snakemake is working on (its lock list,
.snakemake/locks/ of the working directory, names a file of the study) or
whose reversible runs of LABEL a simulate is computing.
"""
import glob
import os
import sys

from run_files import status
from study_config import REVERSIBLE_MODES, point_of

REFUSED = 2


class Refused(Exception):
    """Why nothing is moved."""


def checked_label(label):
    """LABEL when it is the file-name form of a point of the sweep; glob
    characters and any other text are refused, as they would move the runs
    of other points or none."""
    try:
        return point_of(label).label
    except ValueError:
        raise Refused(f"{label!r} is not a point as the study's file names give it (e.g. f0.72 or f0.72_N5)") from None


def reversible_files(results, label):
    patterns = [f"targets/{label}.held.json"]
    for mode in REVERSIBLE_MODES:
        run = f"{label}_m{mode}_s*"
        patterns += [f"runs/{run}", f"done/{run}", f"logs/{run}.log*", f"logs/{run}.jobs", f"spinup/{run}",
                     f"logs/spinup-{run}.log*", f"logs/spinup-{run}.jobs", f"states/{run}.state"]
    return sorted(path for p in patterns for path in glob.glob(os.path.join(glob.escape(results), p)))


def snakemake_locks(results):
    """The lock lists of the Snakemakes at work in the study's working
    directory (results/<study> lies two levels under it) that name a file of
    the study."""
    workdir = os.path.dirname(os.path.dirname(os.path.abspath(results)))
    inside = os.path.realpath(results) + os.sep
    found = []
    for lock in glob.glob(os.path.join(glob.escape(workdir), ".snakemake", "locks", "*.lock")):
        try:
            with open(lock, errors="replace") as f:
                names = [line.strip() for line in f if line.strip()]
        except OSError:
            names = []
        if any(os.path.realpath(os.path.join(workdir, name)).startswith(inside) for name in names):
            found.append(lock)
    return found


def check_idle(results, files):
    """Refused while a Snakemake or a simulate works on what would be moved."""
    locks = snakemake_locks(results)
    if locks:
        raise Refused(f"a Snakemake is working on {results} ({locks[0]} names its files): let it end, or stop it, "
                      "first (after a Snakemake killed hard, run it once with --unlock)")
    running = [path for path in files if os.path.isdir(path) and status.lock_held_here(path)]
    if running:
        raise Refused(f"a simulate is computing {running[0]}: let it end, or stop it, first")


def free_place(results, label):
    n = 1
    while os.path.exists(os.path.join(results, "set-aside", f"{label}-{n}")):
        n += 1
    return os.path.join(results, "set-aside", f"{label}-{n}")


def set_aside(results, label):
    """Moves the files of the reversible runs of `label`: their number and where they went."""
    if not os.path.isdir(os.path.join(results, "runs")):
        raise Refused(f"{results} holds no runs/ directory: not the results of a study")
    files = reversible_files(results, checked_label(label))
    if not files:
        raise Refused(f"{results} holds no reversible run of {label}")
    check_idle(results, files)
    place = free_place(results, label)
    for path in files:
        moved = os.path.join(place, os.path.relpath(path, results))
        os.makedirs(os.path.dirname(moved), exist_ok=True)
        os.rename(path, moved)
    return len(files), place


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return REFUSED
    results, label = sys.argv[1], sys.argv[2]
    try:
        count, place = set_aside(results, label)
    except Refused as e:
        print(f"retarget: {e}; nothing moved", file=sys.stderr)
        return REFUSED
    print(f"retarget: moved {count} files and directories of the reversible runs of {label} to {place}; "
          "run the workflow to start them at the current viscous mean", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
