#!/usr/bin/python3
"""Measures the speed of simulate, in steps per second, for one kind of a
study's jobs on the node that runs this job: a run with their options for
SECONDS of wall time (stopped by SIGTERM, or at its end if it is shorter),
read from its summary.json.

usage: calibrate.py --simulate EXE --name NAME --dir DIR --seconds S --out FILE -- SIMULATE_OPTIONS...

DIR is made afresh for the measurement. FILE gets NAME: {"steps_per_second",
"steps", "seconds", "host"} beside the measurements it holds already; the
workflow sizes each job's time limit from it.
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
from ns48.safe_files import replacing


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
    parser.add_argument("--name", required=True, help="the kind of jobs measured")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("options", nargs="*")
    args = parser.parse_args()
    steps, seconds = measure(args)
    if steps <= 0 or not seconds > 0:
        sys.exit(f"calibrate: the run in {args.dir} made no step in {args.seconds} s")
    result = {"steps_per_second": steps / seconds, "steps": steps, "seconds": seconds, "host": socket.gethostname()}
    measured = {}
    if os.path.exists(args.out):
        with open(args.out) as f:
            measured = json.load(f)
    with replacing(args.out) as f:
        json.dump({**measured, args.name: result}, f, indent=1)
    print(f"calibrate: {args.name}: {steps} steps in {seconds:.1f} s on {result['host']}: {result['steps_per_second']:.0f} steps/s",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
