#!/usr/bin/python3
"""Starts or continues one simulate run in its own directory.

usage: run_simulate.py --simulate EXE --dir DIR --duration T
                       [--enstrophy-from FILE | --energy-from FILE] [--hold HELD] -- SIMULATE_OPTIONS...

A directory with a checkpoint ("state") is continued with simulate --resume
DIR --duration T, so nothing computed is lost or computed again; without one
the run starts afresh (a directory without a checkpoint holds nothing
computed: simulate writes its first checkpoint before the first step). The
options a run was started with are kept in DIR/workflow.json; a run is
continued only when they are the options asked for now, so a changed config
never extends a run computed with other parameters. With --enstrophy-from or
--energy-from the run is a reversible one: a run that has started keeps the
target it started at (recorded among its options), whatever FILE says now; a
new one holds the "mean" of that quantity in HELD, the target of every
reversible run of its forcing. HELD is written once, as a copy of FILE
(written by target.py, the viscous mean of the moment), by the first run that
needs it. The process becomes simulate (exec), so signals reach it directly
and its exit status is the job's.
Exit status: simulate's, or 3 when the directory holds a run of other options.
"""
import argparse
import json
import os
import shutil
import sys

from run_files import load_summary

REQUEST = "workflow.json"
TARGET_FLAGS = ("--enstrophy", "--energy")


def held_target(mean_file, held_file):
    """The targets in held_file, which is first made, atomically and only once, as a copy of mean_file."""
    if held_file and not os.path.exists(held_file):
        with open(mean_file) as f:
            text = f.read()
        scratch = f"{held_file}.{os.getpid()}.tmp"
        with open(scratch, "w") as f:
            f.write(text)
        try:
            os.link(scratch, held_file)  # fails when another run made it first: then that one holds
        except FileExistsError:
            pass
        finally:
            os.remove(scratch)
    with open(held_file or mean_file) as f:
        return json.load(f)


def target_arguments(args):
    for quantity in ("enstrophy", "energy"):
        path = getattr(args, f"{quantity}_from")
        if path:
            return [f"--{quantity}", repr(held_target(path, args.hold)[quantity]["mean"])]
    return []


def without_target(options):
    """The options less the reversible target (the flag and its value)."""
    out, skip = [], False
    for a in options:
        if skip:
            skip = False
        elif a in TARGET_FLAGS:
            skip = True
        else:
            out.append(a)
    return out


def differences(old, new):
    """The options that differ between two argument lists, as readable text."""
    def pairs(args):
        out = {}
        for i, a in enumerate(args):
            if a.startswith("--"):
                value = args[i + 1] if i + 1 < len(args) and not args[i + 1].startswith("--") else ""
                out.setdefault(a, []).append(value)
        return out
    a, b = pairs(old), pairs(new)
    return ", ".join(f"{k} {' '.join(a.get(k, ['(none)']))} -> {' '.join(b.get(k, ['(none)']))}"
                     for k in sorted(set(a) | set(b)) if a.get(k) != b.get(k))


def write_request(directory, options):
    path = os.path.join(directory, REQUEST)
    with open(path + ".tmp", "w") as f:
        json.dump({"options": options}, f, indent=1)
    os.replace(path + ".tmp", path)


def progress(directory):
    """Where the run stands by its last checkpoint, as ' from step N' (empty when unknown)."""
    try:
        return f" from step {load_summary(directory)['run']['steps_done']}"
    except (OSError, ValueError, KeyError, TypeError):
        return ""


def command(args):
    """simulate's command line: a resume when the directory holds a checkpoint."""
    duration = ["--duration", args.duration, "--quiet"]
    if os.path.exists(os.path.join(args.dir, "state")):
        try:
            with open(os.path.join(args.dir, REQUEST)) as f:
                started_with = json.load(f)["options"]
        except (OSError, ValueError, KeyError):
            sys.exit(f"run_simulate: {args.dir} holds a run that this workflow did not start; "
                     "move it away to let the workflow start the run")
        # A reversible run keeps the target it started at: only its other options must agree.
        kept = without_target(started_with) if args.enstrophy_from or args.energy_from else started_with
        if kept != args.options:
            print(f"run_simulate: {args.dir} holds a run of other options ({differences(kept, args.options)}); "
                  "move it away to start it again with the present config, or restore the config", file=sys.stderr)
            sys.exit(3)
        print(f"run_simulate: continuing the run in {args.dir}{progress(args.dir)}", file=sys.stderr)
        return [args.simulate, "--resume", args.dir] + duration
    options = args.options + target_arguments(args)
    if os.path.exists(args.dir):
        shutil.rmtree(args.dir)
    os.makedirs(args.dir)
    write_request(args.dir, options)
    print(f"run_simulate: starting the run in {args.dir}", file=sys.stderr)
    return [args.simulate] + options + duration + ["--out", args.dir]


def main():
    parser = argparse.ArgumentParser(description="Start or continue one simulate run.")
    parser.add_argument("--simulate", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--duration", required=True)
    parser.add_argument("--enstrophy-from")
    parser.add_argument("--energy-from")
    parser.add_argument("--hold", help="the file of the targets the reversible runs of this forcing hold")
    parser.add_argument("options", nargs="*")
    args = parser.parse_args()
    argv = command(args)
    sys.stderr.flush()
    os.execv(argv[0], argv)


if __name__ == "__main__":
    main()
