"""Where the runs of a study stand, from their run directories alone.

A run directory of the study workflow (results/<study>/runs/<id>/) is, by
what it holds:
  failed    the workflow recorded a failure that a restart would repeat
            (FAILURE_FILE: the exit status, the reason and the log)
  pending   no options file yet: simulate has not started the run
  running   a simulate holds its lock: found in the kernel's list of locks
            of this host; on a network file system, where the run may be
            on another host, also when its last checkpoint is recent
            (RECENT_INTERVALS checkpoint intervals, at least RECENT_SECONDS)
  done      its summary.json says complete
  stopped   none of these: stopped with a checkpoint (a time limit, a
            signal, a job killed), continued when the workflow runs again
  unreadable  its record of a failure or its summary is no such file (a
            pipe, a link, not JSON, a part missing): the message says which
Percentages and rates are those of the last checkpoint.
"""
import json
import os
import time
from dataclasses import dataclass

from . import layout, study
from .errors import FormatError
from .files import read_summary
from .safe_files import load_json, replacing

FAILURE_FILE = "workflow-failure.json"
RECENT_INTERVALS = 3
RECENT_SECONDS = 120
NETWORK_FILESYSTEMS = {"nfs", "nfs4", "lustre", "gpfs", "beegfs", "cifs", "smb3", "ceph", "glusterfs",
                       "fuse.glusterfs", "fuse.sshfs", "panfs", "wekafs", "afs"}


@dataclass
class RunStatus:
    id: str
    state: str             # pending, running, done, failed, stopped, unreadable
    steps_done: int = 0
    total_steps: int = 0
    steps_per_second: float = 0.0
    seconds_left: float = None
    status: int = None     # a failed run's exit status
    reason: str = ""
    log: str = ""

    @property
    def percent(self):
        return 100.0 * self.steps_done / self.total_steps if self.total_steps else 0.0


def write_failure(directory, status, reason, log):
    """Records in the run directory a failure that a restart would repeat."""
    with replacing(os.path.join(directory, FAILURE_FILE)) as f:
        json.dump({"status": status, "reason": reason, "log": log}, f, indent=1)


def read_failure(directory):
    """The recorded failure as a dict (status, reason, log), or None;
    FormatError for a file that is no record of a failure (a pipe, a link,
    no JSON, a part missing or of another type)."""
    path = os.path.join(directory, FAILURE_FILE)
    try:
        failure = load_json(path)
    except FileNotFoundError:
        return None
    if not (isinstance(failure, dict) and type(failure.get("status")) is int
            and all(isinstance(failure.get(key), str) for key in ("reason", "log"))):
        raise FormatError(path, 'not a record of a failure ({"status": N, "reason": TEXT, "log": PATH})')
    return failure


def clear_failure(directory):
    try:
        os.remove(os.path.join(directory, FAILURE_FILE))
    except FileNotFoundError:
        pass


def lock_held_here(directory):
    """True when a process of this host holds an flock on the run's lock file.
    The lock is not taken to find out: that would turn a simulate starting
    at that moment away."""
    try:
        st = os.stat(_path(directory, "lock"))
        with open("/proc/locks") as f:
            lines = f.read().splitlines()
    except OSError:
        return False
    device = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    return any(line.split()[1:2] == ["FLOCK"] and device in line.split() for line in lines)


def on_network_filesystem(directory):
    """True when the directory lies on a file system that other hosts may share."""
    path = os.path.realpath(directory)
    best, kind = "", ""
    try:
        with open("/proc/mounts") as f:
            for line in f:
                fields = line.split()
                mount = fields[1].replace("\\040", " ")
                if (path == mount or path.startswith(mount.rstrip("/") + "/")) and len(mount) > len(best):
                    best, kind = mount, fields[2]
    except OSError:
        return True
    return kind in NETWORK_FILESYSTEMS


def _path(directory, key):
    """The path of the run file `key` (a key of the run directory's description) in `directory`."""
    return os.path.join(directory, layout.of_run(directory).name(key))


def recently_checkpointed(directory, summary, now):
    run = summary["run"]
    rate = run.get("steps_per_second") or 0.0
    interval = summary["parameters"]["checkpoint_every"] / rate if rate > 0 else 0.0
    age = now - os.path.getmtime(_path(directory, "summary"))
    return age < max(RECENT_SECONDS, RECENT_INTERVALS * interval)


# The parts of a summary that the progress of a run is read from.
PROGRESS = (("parameters", "transient_steps"), ("parameters", "steps"), ("parameters", "checkpoint_every"),
            ("run", "steps_done"), ("complete",))


def progress_summary(path):
    """The summary at `path`, FormatError unless it holds every part of PROGRESS."""
    summary = read_summary(path)
    for keys in PROGRESS:
        part = summary
        for key in keys:
            if not isinstance(part, dict) or key not in part:
                raise FormatError(path, f"{'.'.join(keys)} is missing: no progress of a run to read")
            part = part[key]
    return summary


def run_status(directory, now=None):
    """The RunStatus of one run directory."""
    now = time.time() if now is None else now
    run_id = os.path.basename(os.path.normpath(directory))
    failure = read_failure(directory)
    if failure is not None:
        return RunStatus(run_id, "failed", status=failure["status"], reason=failure["reason"], log=failure["log"])
    if not os.path.exists(_path(directory, "options")):
        return RunStatus(run_id, "pending")
    try:
        summary = progress_summary(_path(directory, "summary"))
    except FileNotFoundError:
        summary = None
    status = RunStatus(run_id, "stopped")
    if summary is not None:
        p, r = summary["parameters"], summary["run"]
        status.total_steps = p["transient_steps"] + p["steps"]
        status.steps_done = r["steps_done"]
        status.steps_per_second = r.get("steps_per_second") or 0.0
        if summary["complete"]:
            status.state = "done"
            return status
    if lock_held_here(directory) or (summary is not None and on_network_filesystem(directory)
                                     and recently_checkpointed(directory, summary, now)):
        status.state = "running"
        if status.steps_per_second > 0:
            since = now - os.path.getmtime(_path(directory, "summary"))
            status.seconds_left = max(0.0, (status.total_steps - status.steps_done) / status.steps_per_second - since)
    return status


def study_status(results):
    """The RunStatus of every run directory of the study in `results`, by id."""
    runs = study.runs_directory(results)
    if not os.path.isdir(runs):
        raise FileNotFoundError(f"{results}: no {os.path.relpath(runs, results)}/ directory (a study not started?)")
    return [readable_status(os.path.join(runs, name)) for name in sorted(os.listdir(runs))
            if os.path.isdir(os.path.join(runs, name))]


def readable_status(directory):
    """run_status, or the state unreadable with the reason."""
    try:
        return run_status(directory)
    except FormatError as e:
        return RunStatus(os.path.basename(os.path.normpath(directory)), "unreadable", reason=str(e))


def spin_up_status(results):
    """The RunStatus of every spin-up directory of the study in `results` (the
    viscous starts of the seeds and the reversible runs' spin-ups), named by
    its path in the study (spinup/<name>): none before the study starts them."""
    spin_ups = study.spin_ups_directory(results)
    if spin_ups is None or not os.path.isdir(spin_ups):
        return []
    statuses = [readable_status(os.path.join(spin_ups, name)) for name in sorted(os.listdir(spin_ups))
                if os.path.isdir(os.path.join(spin_ups, name))]
    for s in statuses:
        s.id = f"{os.path.basename(spin_ups)}/{s.id}"
    return statuses


def duration_text(seconds):
    s = int(round(seconds))
    return f"{s // 3600}h{s // 60 % 60:02d}m" if s >= 3600 else f"{s // 60}m{s % 60:02d}s"


def printable(text):
    """`text` with every character a terminal would act on (escapes, controls,
    line breaks) written out as its escape sequence."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def line(s):
    """One line of the listing, nothing in it that a terminal acts on."""
    return printable(_line(s))


def _line(s):
    if s.state == "running":
        left = f", {duration_text(s.seconds_left)} left" if s.seconds_left is not None else ""
        return f"{s.id}  running  {s.percent:5.1f}%  {s.steps_per_second:.0f} steps/s{left}"
    if s.state == "stopped":
        return f"{s.id}  stopped  {s.percent:5.1f}%  (continues when the workflow runs again)"
    if s.state == "failed":
        return f"{s.id}  failed   exit {s.status}: {s.reason}  log: {s.log}"
    if s.state == "unreadable":
        return f"{s.id}  unreadable  {s.reason}"
    return f"{s.id}  {s.state}"


def counts(statuses):
    """'2 done, 1 running, ...' in a fixed order."""
    order = ("done", "running", "stopped", "pending", "failed", "unreadable")
    n = {state: sum(s.state == state for s in statuses) for state in order}
    return ", ".join(f"{n[state]} {state}" for state in order if n[state])
