"""ns48-status on run directories whose record of a failure or summary is
no such file: listed as unreadable with exit status 2, at once (a pipe is
never waited on), never a traceback; what a failure's reason holds is
printed with nothing a terminal would act on."""
import json
import os
import subprocess

import pytest

import study_layout
from conftest import command
from ns48 import status

BAD_INPUT = 2
SUMMARY = {"format_version": 1, "complete": False, "run": {"steps_done": 50},
           "parameters": {"mode": 0, "transient_steps": 0, "steps": 100, "checkpoint_every": 1.0}}


def without(*keys):
    summary = json.loads(json.dumps(SUMMARY))
    *parents, last = keys
    part = summary
    for key in parents:
        part = part[key]
    del part[last]
    return json.dumps(summary)


def fifo(path):
    os.mkfifo(path)


def text(content):
    def write(path):
        with open(path, "w") as f:
            f.write(content)
    return write


# (case, file, how it is made, what the line says)
UNREADABLE = [
    ("failure a pipe", status.FAILURE_FILE, fifo, "a pipe, not a regular file"),
    ("summary a pipe", "summary.json", fifo, "a pipe, not a regular file"),
    ("failure a link", status.FAILURE_FILE, lambda path: os.symlink("/etc/hostname", path), "a symbolic link"),
    ("failure not JSON", status.FAILURE_FILE, text("not json"), "not JSON"),
    ("failure a list", status.FAILURE_FILE, text("[1, 2]"), "not a record of a failure"),
    ("failure without reason", status.FAILURE_FILE, text('{"status": 1}'), "not a record of a failure"),
    ("failure status as text", status.FAILURE_FILE, text('{"status": "1", "reason": "", "log": ""}'),
     "not a record of a failure"),
    ("summary without complete", "summary.json", text(without("complete")), "complete is missing"),
    ("summary without steps", "summary.json", text(without("parameters", "steps")), "parameters.steps is missing"),
    ("summary not JSON", "summary.json", text("{"), "summary.json"),
]


def study(tmp_path, run_id="f0.7_m0_s1"):
    """A study of one stopped run: its results directory and the run's."""
    results = tmp_path / "results" / "tiny"
    study_layout.StudyLayout(str(results)).write_description()
    run = results / study_layout.RUNS / run_id
    run.mkdir(parents=True)
    (run / "options").write_text("--mode 0\n")
    (run / "summary.json").write_text(json.dumps(SUMMARY))
    return str(tmp_path / "results" / "tiny"), str(run)


def ns48_status(results):
    done = subprocess.run(command("ns48-status") + [results], capture_output=True, text=True, timeout=30)
    return done.returncode, done.stdout, done.stderr


def test_a_stopped_run_is_listed(tmp_path):
    results, _ = study(tmp_path)
    code, out, err = ns48_status(results)
    assert (code, out.splitlines()[0].split()[:3]) == (0, ["f0.7_m0_s1", "stopped", "50.0%"]), out + err


@pytest.mark.parametrize("case, name, make, says", UNREADABLE, ids=[c[0] for c in UNREADABLE])
def test_unreadable_files_are_reported_with_exit_2(tmp_path, case, name, make, says):
    results, run = study(tmp_path)
    path = os.path.join(run, name)
    if os.path.exists(path):
        os.remove(path)
    make(path)
    code, out, err = ns48_status(results)
    assert code == BAD_INPUT and "Traceback" not in err, out + err
    line = out.splitlines()[0]
    assert line.startswith("f0.7_m0_s1  unreadable") and path in line and says in line, line


def test_a_failure_reason_reaches_the_terminal_as_escapes(tmp_path):
    results, run = study(tmp_path)
    status.write_failure(run, 2, "bad \x1b]0;owned\x07 state\x1b[2J\nnext line \u202e", "logs/x\x1b[31m.log")
    code, out, err = ns48_status(results)
    assert code == 1, out + err
    assert "\x1b" not in out and "\x07" not in out and "\u202e" not in out and len(out.splitlines()) == 2, out
    assert "bad \\x1b]0;owned\\x07 state\\x1b[2J\\nnext line \\u202e" in out and "logs/x\\x1b[31m.log" in out, out
