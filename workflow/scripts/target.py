#!/usr/bin/python3
"""The targets of the reversible runs of one forcing: the mean enstrophy and
energy that its viscous replicas measured.

usage: target.py OUT.json VISCOUS_RUN_DIR...
       target.py --shift K OUT.json TARGET.json

Writes {"enstrophy": {"mean", "error"}, "energy": {...}, "runs": [...]}: the
replicas combined by ns48.ensemble.combine, the plain mean of their means. A
viscous run that did not complete, or whose average is unknown, is refused.
With --shift, the targets of the sensitivity runs: TARGET.json's means moved
by K of their errors (refused where an error is unknown).
"""
import json
import math
import os
import sys

from run_files import cli, compare, load_summary
from ns48.safe_files import replacing
from study_config import REVERSIBLE_MODES


def held_quantities():
    """The observables the reversible modes hold, whose viscous means are their targets."""
    return list(dict.fromkeys(REVERSIBLE_MODES.values()))


def targets(directories):
    summaries = [load_summary(d) for d in directories]
    for d, s in zip(directories, summaries):
        if not s.get("complete"):
            sys.exit(f"target: the viscous run in {d} has not completed")
    result = {"runs": [os.path.basename(os.path.normpath(d)) for d in directories]}
    for quantity in held_quantities():
        mean = compare.combined(summaries, compare.of_average(quantity))
        if mean is None or not (math.isfinite(mean.mean) and mean.mean > 0):
            sys.exit(f"target: the mean {quantity} of {', '.join(directories)} is not a positive number")
        result[quantity] = {"mean": mean.mean, "error": mean.error if math.isfinite(mean.error) else None}
    return result


def shifted(path, k):
    with open(path) as f:
        result = json.load(f)
    for quantity in held_quantities():
        error = result[quantity]["error"]
        if error is None or not error > 0:
            sys.exit(f"target: the {quantity} target in {path} has no error to shift it by")
        result[quantity]["mean"] += k * error
        if not result[quantity]["mean"] > 0:
            sys.exit(f"target: the {quantity} target in {path} moved by {k} of its errors is "
                     f"{result[quantity]['mean']!r}, not a positive target (a smaller target_sensitivity)")
    return {**result, "shift": k, "shifted_from": path}


def main():
    args = sys.argv[1:]
    if len(args) == 4 and args[0] == "--shift":
        out, result = args[2], shifted(args[3], float(args[1]))
    elif len(args) >= 2 and not args[0].startswith("--"):
        out, result = args[0], targets(args[1:])
    else:
        sys.exit(__doc__.strip())
    with replacing(out) as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    cli.run(main)
