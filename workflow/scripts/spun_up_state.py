#!/usr/bin/python3
"""The state a finished spin-up ended in, as a state file.

usage: spun_up_state.py SPIN_UP_DIR OUT

Writes the state of the checkpoint of the simulate run in SPIN_UP_DIR to
OUT, with a comment naming the run: its mode, seed, start, forcing and the
steps it integrated. A spin-up that has not completed is refused.
"""
import os
import sys

from run_files import load_summary, ns48


def description(directory, summary):
    p = summary["parameters"]
    forcing = " ".join(f"F({m['k1']},{m['k2']}) = {m['re']!r}" for m in p["forcing"])
    start = "a random state" if p.get("initial_state") == "random" else p.get("state_file") or "the attractor state"
    return (f"the state after {summary['run']['steps_done']} steps of simulate (friction mode {p['mode']}, seed "
            f"{p['seed']}, from {start}, {forcing}) in {os.path.normpath(directory)}")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    directory, out = sys.argv[1:]
    summary = load_summary(directory)
    if not summary.get("complete"):
        sys.exit(f"spun_up_state: the spin-up in {directory} has not completed")
    files = ns48.layout.of_run(directory)
    last = os.path.join(directory, files.name(files.state_file))  # its checkpoint, in the run's own window
    ns48.write_state(out, ns48.read_state(last, files), description(directory, summary))

if __name__ == "__main__":
    main()
