#!/usr/bin/python3
"""Sets the reversible runs of one forcing aside, so that the workflow starts
them again at the current viscous mean.

usage: retarget.py RESULTS LABEL

RESULTS is a study's results directory (results/<study>), LABEL a forcing
as in its file names (f0.72). The forcing's held target
(targets/LABEL.held.json) and everything of its reversible runs (runs/,
done/, logs/, spinup/ and the spun-up states/) move into
RESULTS/set-aside/LABEL-N/ under the same relative paths, N the first
number free: nothing is deleted. The next run of the workflow then holds the
viscous mean of that moment (targets/LABEL.json) and computes those runs
afresh; the viscous runs are kept.
"""
import glob
import os
import sys

from study_config import REVERSIBLE_MODES


def reversible_files(results, label):
    patterns = [f"targets/{label}.held.json"]
    for mode in REVERSIBLE_MODES:
        run = f"{label}_m{mode}_s*"
        patterns += [f"runs/{run}", f"done/{run}", f"logs/{run}.log*", f"spinup/{run}", f"states/{run}.state"]
    return sorted(path for p in patterns for path in glob.glob(os.path.join(glob.escape(results), p)))


def free_place(results, label):
    n = 1
    while os.path.exists(os.path.join(results, "set-aside", f"{label}-{n}")):
        n += 1
    return os.path.join(results, "set-aside", f"{label}-{n}")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    results, label = sys.argv[1], sys.argv[2]
    files = reversible_files(results, label)
    if not files:
        sys.exit(f"retarget: {results} holds no reversible run of {label}")
    place = free_place(results, label)
    for path in files:
        moved = os.path.join(place, os.path.relpath(path, results))
        os.makedirs(os.path.dirname(moved), exist_ok=True)
        os.rename(path, moved)
    print(f"retarget: moved {len(files)} files and directories of the reversible runs of {label} to {place}; "
          "run the workflow to start them at the current viscous mean", file=sys.stderr)


if __name__ == "__main__":
    main()
