#!/usr/bin/python3
"""The targets of the reversible runs of one forcing: the mean enstrophy and
energy that its viscous replicas measured.

usage: target.py OUT.json VISCOUS_RUN_DIR...

Writes {"enstrophy": {"mean", "error"}, "energy": {...}, "runs": [...]}: the
replicas combined by ns48.ensemble.combine, the plain mean of their means. A
viscous run that did not complete, or whose average is unknown, is refused.
"""
import json
import math
import os
import sys

from run_files import cli, compare, load_summary

HELD = {"enstrophy": "En", "energy": "E"}  # the quantity a reversible run holds: its column


def targets(directories):
    summaries = [load_summary(d) for d in directories]
    for d, s in zip(directories, summaries):
        if not s.get("complete"):
            sys.exit(f"target: the viscous run in {d} has not completed")
    result = {"runs": [os.path.basename(os.path.normpath(d)) for d in directories]}
    quantities = {q.name: q for q in compare.AVERAGES}
    for quantity, column in HELD.items():
        mean = compare.combined(summaries, quantities[column])
        if mean is None or not (math.isfinite(mean.mean) and mean.mean > 0):
            sys.exit(f"target: the mean {quantity} of {', '.join(directories)} is not a positive number")
        result[quantity] = {"mean": mean.mean, "error": mean.error if math.isfinite(mean.error) else None}
    return result


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip())
    result = targets(sys.argv[2:])
    with open(sys.argv[1] + ".tmp", "w") as f:
        json.dump(result, f, indent=1)
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])


if __name__ == "__main__":
    cli.run(main)
