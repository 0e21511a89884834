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
    """One time unit of a viscous run with both spectra, two snapshots and covariant vectors."""
    return run_simulate(tmp_path_factory.mktemp("intact") / "r", "--mode", "0", "--steps", str(UNIT), "--block", "1024",
                        "--sample", "512", "--snapshot-every", "0.5", "--spectra", "both", "--clv",
                        "--clv-forward", "0.125", "--clv-backward", "0.125", "--clv-every", "0.03125")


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
        if value is DELETED:
            del summary[last]
        else:
            summary[last] = value
    return summary_with(change)


DELETED = object()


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
    ("clv noise", "clv.json", lambda text: NOISE),
    ("clv without pair angles", "clv.json", set_in(["pair_angles"], DELETED)),
    ("clv pair angles short", "clv.json", set_in(["pair_angles"], [])),
    ("clv angle as text", "clv.json", set_in(["pair_angles", 3, "mean"], "80")),
    ("clv hyperbolicity without histogram", "clv.json", set_in(["hyperbolicity_angle", "histogram"], DELETED)),
]

# The entry points, with the files of a run each one reads.
EVERY_FILE = None
ENTRY_POINTS = {
    "ns48-compare": (["ns48-compare", "{run}"], EVERY_FILE),
    "ns48-plot-run": (["ns48-plot-run", "{run}", "--out", "{out}"], EVERY_FILE),
    "ns48-plot-spectra": (["ns48-plot-spectra", "{run}", "--out", "{out}"], EVERY_FILE),
    "ns48-fluctuation": (["ns48-fluctuation", "{run}", "--out", "{out}/f.png"], EVERY_FILE),
    "ns48-clv": (["ns48-clv", "{run}", "--out", "{out}"], EVERY_FILE),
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


# Each entry point runs under an audit hook that reports every file or
# directory it opens or lists inside CANARY, a directory beside the run that
# the tampered descriptions point into (an open that follows no link at the
# last step of its path is taken to open that link itself).
HOOKED = """
import os, runpy, sys
canary, module = os.path.realpath(sys.argv[1]), sys.argv[2]
def hook(event, args):
    if event in ("open", "os.listdir", "os.scandir") and args and isinstance(args[0], (str, bytes)):
        path, flags = os.fsdecode(args[0]), args[2] if event == "open" and isinstance(args[2], int) else 0
        if flags & os.O_NOFOLLOW:
            path = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
        else:
            path = os.path.realpath(path)
        if path == canary or path.startswith(canary + os.sep):
            os.write(2, ("CANARY OPENED " + path + "\\n").encode())
sys.addaudithook(hook)
sys.argv = [module] + sys.argv[3:]
runpy.run_module(module, run_name="__main__", alter_sys=True)
"""


def hooked_command(entry, run, out, canary):
    program, *arguments = command(entry, run, out)[2:]
    return [sys.executable, "-c", HOOKED, canary, program, *arguments]


def canary_beside(run):
    """The directory CANARY beside the run, holding what the tampered descriptions name: its path."""
    canary = os.path.join(os.path.dirname(run), "canary")
    os.makedirs(os.path.join(canary, "snapshots"))
    for name in ("summary.json", "passwd", "run-format.json", os.path.join("snapshots", "u-000000004096.state")):
        shutil.copy(os.path.join(run, "run-format.json"), os.path.join(canary, name))
    return canary


def described(change):
    def tamper(text, canary):
        description = json.loads(text)
        change(description, canary)
        return json.dumps(description).encode()
    return tamper


def setting(value, *path):
    def change(description, canary):
        *parents, last = path
        for key in parents:
            description = description[key]
        if value is DELETED:
            del description[last]
        else:
            description[last] = value.format(canary=canary) if isinstance(value, str) else value
    return described(change)


def replaced_by(data):
    return lambda text, canary: data


def link_into_canary(path, canary):
    os.remove(path)
    os.symlink(os.path.join(canary, "run-format.json"), path)


def pipe(path, canary):
    os.remove(path)
    os.mkfifo(path)


# (case, how run-format.json is tampered: new contents from its text, or done to its path)
DESCRIPTIONS = [
    ("not JSON", replaced_by(b"{")),
    ("a list", replaced_by(b"[1, 2]")),
    ("nested deep", replaced_by(b"[" * 100000)),
    ("beyond the limit", replaced_by(b" " * (17 << 20))),
    ("constants missing", setting(DELETED, "constants")),
    ("files a list", setting([], "files")),
    ("summary missing", setting(DELETED, "files", "summary")),
    ("window -1", setting(-1, "constants", "window")),
    ("steps per time unit 0", setting(0, "constants", "steps_per_time_unit")),
    ("dimension as text", setting("48", "constants", "dimension")),
    ("columns a string", setting("t energy", "files", "observables", "columns")),
    ("summary up and over", setting("../canary/summary.json", "files", "summary", "name")),
    ("summary absolute", setting("{canary}/summary.json", "files", "summary", "name")),
    ("parameter sheet absolute", setting("{canary}/passwd", "files", "parameter_sheet", "names", "0")),
    ("snapshots absolute", setting("{canary}/snapshots", "files", "snapshots", "name")),
    ("snapshot prefix up", setting("../../canary/snapshots/u-", "files", "snapshots", "prefix")),
    ("fluctuation output up", setting("../canary/AF{{ly}}", "programs", "histogram", "fluctuation_output")),
    ("fluctuation output unknown field", setting("AF{{x}}", "programs", "histogram", "fluctuation_output")),
]
ACTS = [("a link into the canary", link_into_canary), ("a pipe", pipe)]
# The entry points that read a run through its description.
READ_THE_DESCRIPTION = ("ns48-compare", "ns48-plot-run", "ns48-plot-spectra", "ns48-fluctuation", "ns48-clv",
                        "ns48-render")


def run_hooked(entries, run, tmp_path, canary):
    """{entry: (status, standard error)} of the entry points run side by side under the hook."""
    children = {}
    for entry in entries:
        out = str(tmp_path / entry)
        os.makedirs(out)
        children[entry] = subprocess.Popen(hooked_command(entry, run, out, canary), stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True, env={**os.environ, "MPLBACKEND": "Agg"})
    errors = {entry: child.communicate(timeout=120)[1] for entry, child in children.items()}
    return {entry: (child.returncode, errors[entry]) for entry, child in children.items()}


# The files of a run directory, each in turn a link to its copy beside the run.
LINKED = ["summary.json", "options", "state", "observables", "shells", "series", "spectrum.local",
          "convergence.lyapunov", "clv.json", sheet, "snapshots", snapshot]


@pytest.mark.parametrize("name", LINKED, ids=[n if isinstance(n, str) else n.__name__ for n in LINKED])
def test_a_linked_run_file_is_refused_and_its_target_unread(viscous_run, tmp_path, name):
    run = tmp_path / "r"
    shutil.copytree(viscous_run, run)
    name = name if isinstance(name, str) else name(run)
    canary = os.path.join(tmp_path, "canary")
    os.makedirs(os.path.dirname(os.path.join(canary, name)), exist_ok=True)
    os.rename(run / name, os.path.join(canary, name))
    os.symlink(os.path.join(canary, name), run / name)
    entries = [e for e in READ_THE_DESCRIPTION if reads(e, name)]
    for entry, (status, stderr) in run_hooked(entries, str(run), tmp_path, canary).items():
        assert "CANARY OPENED" not in stderr and "Traceback" not in stderr, f"{entry} on {name}:\n{stderr}"
        assert status == BAD_INPUT and "symbolic link" in stderr, f"{entry} on {name}: status {status}\n{stderr}"


@pytest.mark.parametrize("case, tamper", DESCRIPTIONS + ACTS, ids=[c[0] for c in DESCRIPTIONS + ACTS])
def test_tampered_description_is_refused_by_every_entry_point(viscous_run, tmp_path, case, tamper):
    run = tmp_path / "r"
    shutil.copytree(viscous_run, run)
    canary = canary_beside(str(run))
    path = str(run / "run-format.json")
    if (case, tamper) in ACTS:
        tamper(path, canary)
    else:
        (run / "run-format.json").write_bytes(tamper((run / "run-format.json").read_bytes(), canary))
    for entry, (status, stderr) in run_hooked(READ_THE_DESCRIPTION, str(run), tmp_path, canary).items():
        assert "CANARY OPENED" not in stderr, f"{entry} on {case}:\n{stderr}"
        assert "Traceback" not in stderr, f"{entry} on {case}:\n{stderr}"
        assert status == BAD_INPUT, f"{entry} on {case}: status {status}\n{stderr}"
        assert path in stderr and len(stderr.strip().splitlines()) == 1, f"{entry} on {case}:\n{stderr}"
