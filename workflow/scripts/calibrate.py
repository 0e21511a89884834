#!/usr/bin/python3
"""Measures the speed of simulate, in steps per second, for a study's runs on
the node that runs this job: a run with the options of the study's first run
for SECONDS of wall time (stopped by SIGTERM, or at its end if it is
shorter), read from its summary.json.

usage: calibrate.py --simulate EXE --dir DIR --seconds S --out FILE -- SIMULATE_OPTIONS...

DIR is made afresh for the measurement. FILE gets {"steps_per_second",
"steps", "seconds", "host"}; the workflow sizes each job's time limit from it.
Exit status: 0 done, 1 simulate failed or made no step.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys

from run_files import load_summary


def measure(args):
    """(steps, seconds) of a run of simulate stopped after args.seconds."""
    if os.path.exists(args.dir):
        shutil.rmtree(args.dir)
    child = subprocess.Popen([args.simulate] + args.options + ["--quiet", "--out", args.dir],
                             stdout=subprocess.DEVNULL)
    try:
        child.wait(timeout=args.seconds)
    except subprocess.TimeoutExpired:
        child.send_signal(signal.SIGTERM)
        child.wait()
    if child.returncode not in (0, 128 + signal.SIGTERM):
        sys.exit(f"calibrate: simulate failed with exit status {child.returncode}")
    run = load_summary(args.dir)["run"]
    return run["steps_done"], run["wall_seconds"]


def main():
    parser = argparse.ArgumentParser(description="Measure the steps/s of a study's runs.")
    parser.add_argument("--simulate", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("options", nargs="*")
    args = parser.parse_args()
    steps, seconds = measure(args)
    if steps <= 0 or not seconds > 0:
        sys.exit(f"calibrate: the run in {args.dir} made no step in {args.seconds} s")
    result = {"steps_per_second": steps / seconds, "steps": steps, "seconds": seconds, "host": socket.gethostname()}
    with open(args.out + ".tmp", "w") as f:
        json.dump(result, f, indent=1)
    os.replace(args.out + ".tmp", args.out)
    print(f"calibrate: {steps} steps in {seconds:.1f} s on {result['host']}: {result['steps_per_second']:.0f} steps/s",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
