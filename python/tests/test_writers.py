"""Every writer of the package and of the workflow's scripts, with a link, a
dangling link or a file left in the place of its temporary NAME.tmp, or NAME
itself a link: the file is written whole as a regular file of its own, the
temporary is gone, and no link's target changes."""
import json
import os
import sys

import pytest

import ns48
from conftest import random_state
from ns48 import safe_files, status, study
from ns48.errors import FormatError

import collect
import provenance
import report
import run_simulate
import study_layout
import target

VICTIM_TEXT = "the victim's own text\n"


def with_argv(monkeypatch, *argv):
    monkeypatch.setattr(sys, "argv", ["writer", *argv])


def write_failure(directory, monkeypatch):
    status.write_failure(directory, 2, "bad state", "logs/x.log")
    return os.path.join(directory, status.FAILURE_FILE)


def write_state(directory, monkeypatch):
    ns48.write_state(os.path.join(directory, "u.state"), random_state(3))
    return os.path.join(directory, "u.state")


def write_request(directory, monkeypatch):
    run_simulate.write_request(directory, ["--mode", "0"])
    return os.path.join(directory, run_simulate.REQUEST)


def hold_target(directory, monkeypatch):
    mean = os.path.join(directory, "mean.json")
    with open(mean, "w") as f:
        json.dump({"enstrophy": {"mean": 1.5, "error": 0.1}}, f)
    run_simulate.held_target(mean, os.path.join(directory, "held.json"))
    return os.path.join(directory, "held.json")


def shift_target(directory, monkeypatch):
    given = os.path.join(directory, "given.json")
    with open(given, "w") as f:
        json.dump({q: {"mean": 10.0, "error": 0.5} for q in target.held_quantities()}, f)
    with_argv(monkeypatch, "--shift", "1.0", os.path.join(directory, "t.json"), given)
    target.main()
    return os.path.join(directory, "t.json")


def write_table(directory, monkeypatch):
    collect.write_table(os.path.join(directory, "table.csv"), [], [])
    return os.path.join(directory, "table.csv")


def write_report(directory, monkeypatch):
    monkeypatch.setattr(report, "report", lambda study, results: "# report\n")
    with_argv(monkeypatch, "--study", "{}", "--results", directory, "--out", os.path.join(directory, "report.md"))
    report.main()
    return os.path.join(directory, "report.md")


def describe_study(directory, monkeypatch):
    study_layout.StudyLayout(directory).write_description()
    return os.path.join(directory, study.DESCRIPTION_FILE)


def record_provenance(directory, monkeypatch):
    monkeypatch.setattr(provenance, "commit", lambda repository: "0" * 40)
    provenance.record(directory, directory)
    return os.path.join(directory, provenance.NAME)


def replaced(path):
    return path + ".tmp"


def held_scratch(path):
    return f"{path}.{os.getpid()}.tmp"


# (writer, the temporary it writes through, named from the file's, whether
# it reads the file first: then a link in its place is refused, not replaced)
WRITERS = [(write_failure, replaced, False), (write_state, replaced, False), (write_request, replaced, False),
           (shift_target, replaced, False), (write_table, replaced, False), (write_report, replaced, False),
           (describe_study, replaced, False), (record_provenance, replaced, True), (hold_target, held_scratch, True)]


def link_to_victim(place, victim):
    os.symlink(victim, place)


def dangling_link(place, victim):
    os.symlink(victim + ".absent", place)


def stale_file(place, victim):
    with open(place, "w") as f:
        f.write("left by a writer that was killed\n")


PLANTS = {"temporary a link": (link_to_victim, "temporary"), "temporary a dangling link": (dangling_link, "temporary"),
          "temporary a stale file": (stale_file, "temporary"), "file a link": (link_to_victim, "file")}


def written_path(tmp_path, writer, monkeypatch):
    """Where the writer writes, found by a first write in a scratch directory of its own."""
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    return os.path.relpath(writer(str(scratch), monkeypatch), scratch)


CASES = [(writer, temporary, reads, plant) for writer, temporary, reads in WRITERS for plant in PLANTS]


@pytest.mark.parametrize("writer, temporary, reads, plant", CASES, ids=[f"{c[0].__name__}: {c[3]}" for c in CASES])
def test_writer_never_follows_a_link(tmp_path, monkeypatch, writer, temporary, reads, plant):
    name = written_path(tmp_path, writer, monkeypatch)
    directory, outside = tmp_path / "dir", tmp_path / "outside"
    directory.mkdir()
    outside.mkdir()
    victim = str(outside / "victim")
    with open(victim, "w") as f:
        f.write(VICTIM_TEXT)
    path = os.path.join(directory, name)
    temporary_path = temporary(path)
    how, where = PLANTS[plant]
    how(temporary_path if where == "temporary" else path, victim)

    if reads and where == "file":
        with pytest.raises(FormatError, match="a symbolic link"):
            writer(str(directory), monkeypatch)
        assert os.path.islink(path)
    else:
        assert writer(str(directory), monkeypatch) == path
        assert os.path.isfile(path) and not os.path.islink(path) and os.path.getsize(path) > 0
    with open(victim) as f:
        assert f.read() == VICTIM_TEXT
    assert os.listdir(outside) == ["victim"]
    assert not os.path.lexists(temporary_path)


def test_a_failed_write_leaves_the_file_as_it_was(tmp_path):
    path = str(tmp_path / "t.json")
    safe_files.write_text(path, "old\n")
    with pytest.raises(ZeroDivisionError):
        with safe_files.replacing(path) as f:
            f.write("half of the new")
            1 / 0
    assert open(path).read() == "old\n" and os.listdir(tmp_path) == ["t.json"]


def test_a_directory_in_place_of_the_temporary_is_refused(tmp_path):
    path = str(tmp_path / "t.json")
    os.mkdir(path + ".tmp")
    with pytest.raises(OSError):
        safe_files.write_text(path, "new\n")
    assert not os.path.exists(path) and os.path.isdir(path + ".tmp")
