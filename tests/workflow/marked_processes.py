#!/usr/bin/python3
"""The processes a test run started, found by a mark in their environment
(every child inherits it, through Snakemake, sbatch and Slurm's job steps),
and ended by their process ids.

ctest gives every test that starts work NS48TEST_SUITE=<build directory>;
the workflow tests add NS48TEST_SESSION and NS48TEST_CASE for a pytest run
and for each test. As a program (ctest's last test of those): waits a
little for the suite's processes to end, then lists and ends those left;
exit status 1 if any were."""
import os
import signal
import sys
import time

SUITE, SESSION, CASE = "NS48TEST_SUITE", "NS48TEST_SESSION", "NS48TEST_CASE"


def ancestors():
    """This process and those it descends from, which carry the mark too."""
    pids, pid = set(), os.getpid()
    while pid > 1:
        pids.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            break
    return pids


def marked(variable, value):
    """{pid: command line} of the processes (not this one nor its parents)
    whose environment holds variable=value."""
    wanted = f"{variable}={value}".encode()
    ours = ancestors()
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in ours:
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if wanted not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                found[int(entry)] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:  # ended meanwhile, or not ours
            continue
    return found


def end(variable, value, grace=5.0):
    """Ends the marked processes, SIGTERM then after `grace` seconds SIGKILL
    (a Snakemake job deaf to SIGTERM): {pid: command line} of those there were."""
    found = marked(variable, value)
    for number in (signal.SIGTERM, signal.SIGKILL):
        for pid in marked(variable, value):
            try:
                os.kill(pid, number)
            except OSError:
                pass
        deadline = time.monotonic() + grace
        while marked(variable, value) and time.monotonic() < deadline:
            time.sleep(0.1)
    return found


def main():
    value = os.environ.get(SUITE)
    if not value:
        print(f"{SUITE} is not set (ctest sets it)", file=sys.stderr)
        return 2
    deadline = time.monotonic() + 10
    while marked(SUITE, value) and time.monotonic() < deadline:
        time.sleep(0.5)
    left = end(SUITE, value)
    for pid, command in sorted(left.items()):
        print(f"left running by the tests, now ended: {pid} {command}")
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main())
