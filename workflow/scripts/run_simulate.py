#!/usr/bin/python3
"""Starts or continues one simulate run in its own directory.

usage: run_simulate.py --simulate EXE --dir DIR --duration T --log LOG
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
needs it. simulate prints a progress line every PROGRESS_SECONDS to LOG,
the job's log, which standard error goes to.
Snakemake empties LOG for each job; LOG's name with .jobs for .log keeps one
line per job of the run: when, where (host, Slurm job), how it started and
how it ended.

SIGTERM and SIGINT are passed on to simulate, which checkpoints and stops: a
run stopped so (a time limit, a cancelled job) continues when the job is
started again. Any other failure would only repeat: it is recorded in the
run directory (ns48.status.FAILURE_FILE: exit status, reason, LOG), so that
the job is not submitted again and ns48-status shows it; a new start of the
workflow clears the record and tries again.
Exit status: simulate's, or 3 when the directory holds a run of other options,
2 when the target files cannot be read (a link, not JSON, no such target).
"""
import argparse
import datetime
import json
import os
import shutil
import signal
import socket
import subprocess
import sys

from ns48.safe_files import create, load_json, replacing
from run_files import layout, load_summary, status
from study_config import REVERSIBLE_MODES, TARGET_OPTIONS

REQUEST = "workflow.json"
PROGRESS_SECONDS = 180
STOPPED = (128 + signal.SIGINT, 128 + signal.SIGTERM)  # stopped with a checkpoint, to be continued
OTHER_OPTIONS = 3
REFUSED = 2
TARGET_FLAGS = tuple(TARGET_OPTIONS.values())

# The log line of a job that goes on with a run: CONTINUING DIR [from step N].
CONTINUING = "continuing the run in"


def held_target(mean_file, held_file):
    """The targets in held_file, which is first made, atomically and only once, as a copy of mean_file."""
    if held_file and not os.path.lexists(held_file):
        with open(mean_file) as f:
            text = f.read()
        scratch = f"{held_file}.{os.getpid()}.tmp"
        with create(scratch) as f:
            f.write(text)
        try:
            os.link(scratch, held_file)  # fails when another run made it first: then that one holds
        except FileExistsError:
            pass
        finally:
            os.remove(scratch)
    return load_json(held_file or mean_file)


def target_arguments(args):
    for mode, quantity in REVERSIBLE_MODES.items():
        path = getattr(args, f"{quantity}_from")
        if path:
            try:
                return [TARGET_OPTIONS[mode], repr(held_target(path, args.hold)[quantity]["mean"])]
            except (OSError, ValueError, KeyError, TypeError) as e:
                raise Refused(f"no target to be had from {path} and {args.hold}: {e}", REFUSED) from None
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
    with replacing(os.path.join(directory, REQUEST)) as f:
        json.dump({"options": options}, f, indent=1)


def checkpoint_step(directory):
    """The step of the run's last checkpoint, or None when unknown."""
    try:
        return load_summary(directory)["run"]["steps_done"]
    except (OSError, ValueError, KeyError, TypeError):
        return None


def jobs_file(log):
    """The file of the run's jobs beside its log: logs/<id>.jobs for logs/<id>.log."""
    return (log[:-len(".log")] if log.endswith(".log") else log) + ".jobs"


def say(args, text):
    """Tells the log, and the run's list of jobs, what this job does."""
    print(f"run_simulate: {text}", file=sys.stderr)
    where = socket.gethostname() + (f" job {os.environ['SLURM_JOB_ID']}" if "SLURM_JOB_ID" in os.environ else "")
    with open(jobs_file(args.log), "a") as f:
        f.write(f"{datetime.datetime.now().isoformat(timespec='seconds')} {where}: {text}\n")


def ending(directory, code, offset, log):
    """How simulate ended, for the run's list of jobs."""
    if code == 0:
        return f"exit 0: the run is complete at step {checkpoint_step(directory)}"
    if code in STOPPED:
        return f"exit {code}: stopped with a checkpoint at step {checkpoint_step(directory)}"
    return f"exit {code}: {last_message(log, offset)}"


class Refused(Exception):
    """The run cannot be started or continued: the message, the exit status."""


def command(args):
    """simulate's command line: a resume when the directory holds a checkpoint."""
    duration = ["--duration", args.duration, "--progress", str(PROGRESS_SECONDS)]
    if os.path.exists(os.path.join(args.dir, layout.of_run(args.dir).name("checkpoint"))):
        try:
            with open(os.path.join(args.dir, REQUEST)) as f:
                started_with = json.load(f)["options"]
        except (OSError, ValueError, KeyError):
            raise Refused(f"{args.dir} holds a run that this workflow did not start; "
                          "move it away to let the workflow start the run", 1) from None
        # A reversible run keeps the target it started at: only its other options must agree.
        kept = without_target(started_with) if args.enstrophy_from or args.energy_from else started_with
        if kept != args.options:
            raise Refused(f"{args.dir} holds a run of other options ({differences(kept, args.options)}); "
                          "move it away to start it again with the present config, or restore the config",
                          OTHER_OPTIONS)
        step = checkpoint_step(args.dir)
        say(args, f"{CONTINUING} {args.dir}" + ("" if step is None else f" from step {step}"))
        return [args.simulate, "--resume", args.dir] + duration
    options = args.options + target_arguments(args)
    if os.path.exists(args.dir):
        shutil.rmtree(args.dir)
    os.makedirs(args.dir)
    write_request(args.dir, options)
    say(args, f"starting the run in {args.dir}")
    return [args.simulate] + options + duration + ["--out", args.dir]


def last_message(log, offset):
    """simulate's last message in the log after `offset`: why it failed."""
    try:
        with open(log, errors="replace") as f:
            f.seek(offset)
            lines = [line.strip() for line in f if line.strip()]
    except OSError:
        return "(no log)"
    messages = [line for line in lines if line.startswith("simulate: ")]
    return (messages or lines or ["(no message)"])[-1]


def run(argv):
    """Runs simulate to its end, passing SIGTERM and SIGINT on: its exit
    status. A signal that comes while simulate starts is passed on once it runs."""
    children, signals = [], []

    def forward(number, frame):
        signals.append(number)
        for child in children:
            child.send_signal(number)

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, forward)
    children.append(subprocess.Popen(argv))
    if signals:
        children[0].send_signal(signals[0])
    returncode = children[0].wait()  # resumed after each handler (PEP 475)
    return returncode if returncode >= 0 else 128 - returncode


def main():
    parser = argparse.ArgumentParser(description="Start or continue one simulate run.")
    parser.add_argument("--simulate", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--duration", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--enstrophy-from")
    parser.add_argument("--energy-from")
    parser.add_argument("--hold", help="the file of the targets the reversible runs of this forcing hold")
    parser.add_argument("options", nargs="*")
    args = parser.parse_args()
    status.clear_failure(args.dir)
    offset = os.path.getsize(args.log) if os.path.exists(args.log) else 0
    try:
        argv = command(args)
    except Refused as e:
        message, code = e.args
        say(args, f"exit {code}: {message}")
        status.write_failure(args.dir, code, message, args.log)
        return code
    sys.stderr.flush()
    code = run(argv)
    say(args, ending(args.dir, code, offset, args.log))
    if code not in (0,) + STOPPED:
        status.write_failure(args.dir, code, last_message(args.log, offset), args.log)
    return code


if __name__ == "__main__":
    sys.exit(main())
