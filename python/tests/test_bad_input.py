"""Every entry point on a run directory holding one unreadable file: exit
status 2 and a message naming the file, never a traceback."""
import json
import os
import random
import shutil
import subprocess
import sys

import pytest

from conftest import UNIT, command as command_line, run_simulate

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "workflow", "scripts")
BAD_INPUT = 2
NOTHING_TESTED = 3  # ns48-fluctuation: a run too short for any tau
NOISE = random.Random(26).randbytes(600)  # not UTF-8 text


@pytest.fixture(scope="module")
def viscous_run(tmp_path_factory):
    """One time unit of a viscous run with both spectra and two snapshots."""
    return run_simulate(tmp_path_factory.mktemp("intact") / "r", "--mode", "0", "--steps", str(UNIT), "--block", "1024",
                        "--sample", "512", "--snapshot-every", "0.5", "--spectra", "both")


def sheet(run):
    return next(name for name in os.listdir(run) if name.startswith("nsdati-"))


def snapshot(run):
    return os.path.join("snapshots", sorted(os.listdir(os.path.join(run, "snapshots")))[-1])


def summary_with(change):
    def corrupt(text):
        summary = json.loads(text)
        change(summary)
        return json.dumps(summary).encode()
    return corrupt


def set_in(path, value):
    def change(summary):
        *parents, last = path
        for key in parents:
            summary = summary[key]
        summary[last] = value
    return summary_with(change)


# (case, file of the run, what it becomes from its text)
CORRUPTIONS = [
    ("summary a list", "summary.json", lambda text: b"[1, 2]"),
    ("summary a number", "summary.json", lambda text: b"3.5"),
    ("summary a string", "summary.json", lambda text: b'"done"'),
    ("summary noise", "summary.json", lambda text: NOISE),
    ("summary mode as text", "summary.json", set_in(["parameters", "mode"], "1")),
    ("summary parameters a list", "summary.json", set_in(["parameters"], [0])),
    ("summary averages an array", "summary.json", set_in(["averages"], [1, 2])),
    ("summary estimate a number", "summary.json", set_in(["averages", "energy"], 84.0)),
    ("summary mean as text", "summary.json", set_in(["averages", "energy", "mean"], "84")),
    ("summary forcing a string", "summary.json", set_in(["parameters", "forcing"], "2,-1,0.72")),
    ("summary counted time as text", "summary.json", set_in(["run", "counted_time"], "1")),
    ("summary exponents short", "summary.json", set_in(["spectra", "local", "exponents"], [1.0, 2.0])),
    ("summary without parameters", "summary.json", summary_with(lambda s: s.pop("parameters"))),
    ("observables noise", "observables", lambda text: NOISE),
    ("series noise", "series", lambda text: NOISE),
    ("state noise", "state", lambda text: NOISE),
    ("options noise", "options", lambda text: NOISE),
    ("parameter sheet noise", sheet, lambda text: NOISE),
    ("snapshot noise", snapshot, lambda text: NOISE),
    ("snapshot cut", snapshot, lambda text: text[:len(text) // 2]),
    ("spectrum noise", "spectrum.local", lambda text: NOISE),
]

# The entry points, with the files of a run each one reads.
EVERY_FILE = None
ENTRY_POINTS = {
    "ns48-compare": (["ns48-compare", "{run}"], EVERY_FILE),
    "ns48-plot-run": (["ns48-plot-run", "{run}", "--out", "{out}"], EVERY_FILE),
    "ns48-plot-spectra": (["ns48-plot-spectra", "{run}", "--out", "{out}"], EVERY_FILE),
    "ns48-fluctuation": (["ns48-fluctuation", "{run}", "--out", "{out}/f.png"], EVERY_FILE),
    "ns48-render": (["ns48-render", "{run}", "--out", "{out}", "--grid", "8"], {"snapshot"}),
    "collect.py": ([os.path.join(SCRIPTS, "collect.py"), "--spectra", "both", "--out", "{out}/table.csv", "{run}"],
                   {"summary.json"}),
    "target.py": ([os.path.join(SCRIPTS, "target.py"), "{out}/target.json", "{run}"], {"summary.json"}),
}


def command(entry, run, out):
    argv, _ = ENTRY_POINTS[entry]
    program = [sys.executable, argv[0]] if os.path.isabs(argv[0]) else command_line(argv[0])
    return program + [a.format(run=run, out=out) for a in argv[1:]]


def reads(entry, name):
    files = ENTRY_POINTS[entry][1]
    return files is EVERY_FILE or name in files or (name.startswith("snapshots") and "snapshot" in files)


def start_entry(entry, run, out):
    os.makedirs(out, exist_ok=True)
    return subprocess.Popen(command(entry, run, out), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "MPLBACKEND": "Agg"})


def run_entries(entries, run, tmp_path):
    """{entry: (status, standard error)} of the entry points run side by side on `run`."""
    children = {entry: start_entry(entry, run, str(tmp_path / entry)) for entry in entries}
    errors = {entry: child.communicate(timeout=120)[1] for entry, child in children.items()}
    return {entry: (child.returncode, errors[entry]) for entry, child in children.items()}


def test_intact_run_is_read(viscous_run, tmp_path):
    for entry, (status, stderr) in run_entries(ENTRY_POINTS, str(viscous_run), tmp_path).items():
        assert status in (0, NOTHING_TESTED), f"{entry}: status {status}\n{stderr}"


@pytest.mark.parametrize("case, name, corrupt", CORRUPTIONS, ids=[c[0] for c in CORRUPTIONS])
def test_unreadable_file_exits_2_naming_it(viscous_run, tmp_path, case, name, corrupt):
    run = tmp_path / "r"
    shutil.copytree(viscous_run, run)
    name = name if isinstance(name, str) else name(run)
    path = run / name
    path.write_bytes(corrupt(path.read_bytes()))
    entries = [e for e in ENTRY_POINTS if reads(e, name)]
    for entry, (status, stderr) in run_entries(entries, str(run), tmp_path).items():
        assert "Traceback" not in stderr, f"{entry} on {case}:\n{stderr}"
        assert status == BAD_INPUT, f"{entry} on {case}: status {status}\n{stderr}"
        assert str(path) in stderr, f"{entry} on {case} does not name {path}:\n{stderr}"
