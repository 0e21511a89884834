#!/usr/bin/python3
"""The state a finished spin-up ended in, as a state file.

usage: spun_up_state.py SPIN_UP_DIR OUT

Writes the state of the checkpoint of the simulate run in SPIN_UP_DIR to
OUT, with a comment naming the run: its mode, seed, start, forcing and the
steps it integrated. A spin-up that has not completed is refused.
"""
import os
import sys

from ns48 import safe_files
from run_files import load_summary, ns48


def description(directory, summary):
    p = summary["parameters"]
    forcing = " ".join(f"F({m['k1']},{m['k2']}) = {m['re']!r}" for m in p["forcing"])
    start = "a random state" if p.get("initial_state") == "random" else p.get("state_file") or "the attractor state"
    return (f"the state after {summary['run']['steps_done']} steps of simulate (friction mode {p['mode']}, seed "
            f"{p['seed']}, from {start}, {forcing}) in {os.path.normpath(directory)}")


def write_truncated_state(out, u, layout, comment):
    """The state file of a run at another truncation: the records of its own
    upper half plane (ns48.write_state writes the 48-mode run's)."""
    w = layout.window
    lines = [f"# {comment}"] + [f"u {k1} {k2} {float(u[k1 + w, k2 + w].real).hex()} {float(u[k1 + w, k2 + w].imag).hex()}"
                                for k1, k2 in layout.upper_half_plane]
    safe_files.write_text(out, "\n".join(lines) + "\n")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    directory, out = sys.argv[1:]
    summary = load_summary(directory)
    if not summary.get("complete"):
        sys.exit(f"spun_up_state: the spin-up in {directory} has not completed")
    layout = ns48.layout.of_run(directory)
    u = ns48.read_state(os.path.join(directory, layout.name("checkpoint")), layout)
    if layout.window == 3:
        ns48.write_state(out, u, description(directory, summary))
    else:
        write_truncated_state(out, u, layout, description(directory, summary))


if __name__ == "__main__":
    main()
