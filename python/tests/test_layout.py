"""The description of the run directory: one definition, in simulate, that
the writer follows and the package and the workflow read; versions this
package does not know are refused, naming the file and the version."""
import json
import os
import shutil
import subprocess

import numpy as np
import pytest

import ns48
from ns48 import layout
from conftest import COMMANDS, command, simulate_path


def copy_of(run, tmp_path):
    return shutil.copytree(run, tmp_path / "run")


def rename_in_description(run, key, old, new):
    path = os.path.join(run, layout.RUN_FORMAT_FILE)
    with open(path) as f:
        description = json.load(f)
    columns = description["files"][key]["columns"]
    columns[columns.index(old)] = new
    with open(path, "w") as f:
        json.dump(description, f)


def rename_in_header(path, old, new):
    lines = open(path).read().split("\n")
    lines[0] = " ".join(new if word == old else word for word in lines[0].split(" "))
    open(path, "w").write("\n".join(lines))


def test_writer_reader_and_workflow_take_one_description(real_run):
    """The run's description is simulate's; the tables the run wrote have
    its columns, the package reads them under those names, and the workflow
    holds the same description."""
    import study_config
    described = layout.of_run(real_run)
    assert described.description == layout.describe(simulate_path()).description
    assert study_config.DESCRIPTION.description == described.description
    run = ns48.load_run(str(real_run))
    for key, table in (("observables", run.observables), ("shells", run.shells)):
        assert list(table) == described.columns(key)
        with open(os.path.join(real_run, described.name(key))) as f:
            assert f.readline().split()[1:] == described.columns(key)
    assert study_config.STEPS_PER_UNIT == described.steps_per_time_unit
    assert run.parameter_sheet is not None and run.layout.parameter_sheet(1) in os.listdir(real_run)


@pytest.mark.parametrize("in_description, in_file", [(True, True), (True, False), (False, True)])
def test_a_renamed_column(real_run, tmp_path, in_description, in_file):
    """A column renamed in the description and in the table alike (a simulate
    whose table changed) is read under its new name; renamed in one of them
    only, the reader refuses the table, naming it and both headers."""
    run = copy_of(real_run, tmp_path)
    if in_description:
        rename_in_description(run, "observables", "sigma", "contraction")
    if in_file:
        rename_in_header(os.path.join(run, "observables"), "sigma", "contraction")
    if in_description and in_file:
        loaded = ns48.load_run(str(run))
        np.testing.assert_array_equal(loaded.observables["contraction"],
                                      ns48.load_run(str(real_run)).observables["sigma"])
        assert loaded.layout.columns("observables")[-1] == "contraction"
    else:
        with pytest.raises(ns48.FormatError, match=r"observables: columns .*contraction|observables: columns .*sigma"):
            ns48.load_run(str(run))


def rewrite(path, old, new):
    text = open(path).read()
    assert old in text, (path, old)
    open(path, "w").write(text.replace(old, new, 1))


def future_summary(run):
    rewrite(os.path.join(run, "summary.json"), '"format_version": 1', '"format_version": 2')


def future_options(run):
    rewrite(os.path.join(run, "options"), "# format_version 2", "# format_version 3")


def future_checkpoint(run):
    rewrite(os.path.join(run, "state"), "ns48-checkpoint 5", "ns48-checkpoint 6")


def future_description(run):
    rewrite(os.path.join(run, layout.RUN_FORMAT_FILE), '"format_version": 1', '"format_version": 2')


def future_table(run):
    path = os.path.join(run, layout.RUN_FORMAT_FILE)
    with open(path) as f:
        description = json.load(f)
    description["files"]["shells"]["format_version"] = 2
    with open(path, "w") as f:
        json.dump(description, f)


@pytest.mark.parametrize("change, file, version", [
    (future_summary, "summary.json", "ns48-summary version 2"),
    (future_options, "options", "options version 3"),
    (future_checkpoint, "state", "checkpoint version 6"),
    (future_description, layout.RUN_FORMAT_FILE, "ns48-run-format version 2"),
    (future_table, "shells", "table version 2"),
])
def test_a_future_format_version_is_refused(real_run, tmp_path, change, file, version):
    run = copy_of(real_run, tmp_path)
    change(run)
    with pytest.raises(ns48.FormatError) as refused:
        ns48.load_run(str(run))
    assert str(refused.value).startswith(os.path.join(run, file) + ":"), refused.value
    assert f"format {version}: this ns48 reads" in str(refused.value)


def test_runs_without_a_description_read_as_before(real_run, tmp_path):
    """A run written before run directories described themselves (no
    run-format.json, an options file without a version line) reads with
    the frozen description of such runs, as a new run does."""
    run = copy_of(real_run, tmp_path)
    os.remove(os.path.join(run, layout.RUN_FORMAT_FILE))
    rewrite(os.path.join(run, "options"), "# format_version 2\n", "")
    older, new = ns48.load_run(str(run)), ns48.load_run(str(real_run))
    assert older.layout.source == layout.OLDER_RUNS_FILE
    assert older.options == new.options
    for key in ("observables", "shells"):
        assert list(getattr(older, key)) == list(getattr(new, key))
    np.testing.assert_array_equal(older.state, new.state)
    # The earliest runs wrote no sigma: their tables are read by their headers.
    path = os.path.join(run, "observables")
    lines = open(path).read().split("\n")
    without_sigma = [" ".join(line.split()[:-1]) if i == 0 or (line and line[0] != "#") else line
                     for i, line in enumerate(lines)]
    open(path, "w").write("\n".join(without_sigma))
    assert list(ns48.load_run(str(run)).observables) == new.layout.columns("observables")[:-1]


def test_pairing_output_lies_beside_its_input():
    description = layout.current()
    assert description.pairing_output("spectrum") == "lspectrum"
    assert description.pairing_output(os.path.join("runs", "r1", "spectrum.lyapunov")) == \
        os.path.join("runs", "r1", "lspectrum.lyapunov")


def test_every_script_names_the_version_of_the_programs():
    """--version of every script: its name, the version of the programs
    (simulate's), and the commit of the package's files."""
    version = layout.current().description["version"]
    for name in COMMANDS:
        done = subprocess.run([*command(name), "--version"], capture_output=True,
                              text=True, env={**os.environ, "MPLBACKEND": "Agg"})
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith(f"{name} {version} (commit "), done.stdout


def test_every_consumer_names_what_the_description_has(real_run):
    """The columns and quantities the readers pick by name are the
    description's: a column renamed in simulate fails here, not as an empty
    cell of a table or a missing curve."""
    import collect
    import study_config
    import target
    from ns48 import balance, compare, plots
    d = layout.current()
    observables = set(d.columns("observables"))
    assert {q.average for q in compare.AVERAGES} <= observables
    assert set(balance.COLUMNS) <= observables
    assert {column for _, panel, _ in plots.OBSERVABLE_PANELS for column, _ in panel} <= observables
    assert set(target.held_quantities()) <= observables
    names = [q.name for q in compare.quantities(d.spectrum_kinds)]
    assert len(set(names)) == len(names) and set(names) <= set(collect.columns(compare.quantities(d.spectrum_kinds)))
    for mode in d.reversible.values():
        assert mode.holds in observables and compare.held_quantity(mode.equation).average == mode.holds
        assert mode.target_parameter in ns48.files.summary_parts(d)[("parameters", ns48.files._REQUIRED)]
    assert set(study_config.EQUATION_NAMES.values()) == set(d.equations.values())
    assert all(d.spectrum_files(kind) for kind in d.spectrum_kinds) and d.spectrum_kinds
    parameters = ns48.read_summary(os.path.join(real_run, d.name("summary")))["parameters"]
    assert d.friction_mode(parameters["mode"]).target_parameter in parameters
