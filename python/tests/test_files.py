"""The loader on today's run directories (made by the real simulate), on
hand-made directories of the newer files, and on malformed files."""
import json
import os
import shutil
import signal
import subprocess
import time
import warnings

import numpy as np
import pytest

import ns48
from ns48 import flow
from conftest import UNIT, UPPER_HALF, random_state, run_simulate, simulate_path, write_state


def test_todays_run_directory(real_run):
    run = ns48.load_run(str(real_run))
    obs = run.observables
    assert list(obs) == ["t", "energy", "enstrophy", "friction", "alfa", "alfak", "sigma"]
    assert len(obs["t"]) == 16 and obs["t"][-1] == 1.0
    np.testing.assert_allclose(obs["enstrophy"], 153.842935230725, rtol=1e-14)
    np.testing.assert_array_equal(obs["friction"], obs["alfa"])  # mode 1 applies its own coefficient
    t, sigma = run.series
    np.testing.assert_array_equal(t, np.arange(1, 9) / 8)
    assert np.all(np.isfinite(sigma))
    assert run.spectra["local"].shape == (48,) and np.all(np.diff(run.spectra["local"]) <= 0)
    assert run.spectra["lyapunov"].shape == (48,)
    # The convergence tables end at the spectra the run wrote.
    for kind in ("local", "lyapunov"):
        t, rows = run.convergence[kind]
        np.testing.assert_array_equal(t, [0.25, 0.5, 0.75, 1.0])
        np.testing.assert_array_equal(rows[-1], run.spectra[kind])
        np.testing.assert_array_equal(run.summary["spectra"][kind]["exponents"], run.spectra[kind])
    assert run.summary["complete"] and run.summary["parameters"]["spectra"] == "both"
    assert list(run.shells)[1:] == [f"E({s})" for s in flow.SHELLS]
    assert run.options["mode"] == 1 and run.options["steps"] == UNIT
    assert run.options["forcing"] == [(2, -1, 0.72, 0.0)]
    assert run.parameter_sheet["EN"] == 153.842935230725 and run.parameter_sheet["N0"] == 16
    assert run.parameter_sheet["N"] == "((N0/4)-1)"
    assert run.mode == 1 and run.label.startswith("constant enstrophy")
    # The checkpoint is the final state, the state of the last observables row.
    assert flow.energy(run.state) == obs["energy"][-1]
    assert flow.enstrophy(run.state) == obs["enstrophy"][-1]
    assert run.snapshots == [] and run.pairing == {}


def test_tables_without_rows(tmp_path):
    """A run shorter than the intervals of its tables: their headers name the columns."""
    run = ns48.load_run(str(run_simulate(tmp_path / "r", "--steps", "16", "--sample", "32")))
    assert list(run.observables) == ["t", "energy", "enstrophy", "friction", "alfa", "alfak", "sigma"]
    assert len(run.observables["t"]) == 0
    for kind in ("local", "lyapunov"):
        t, rows = run.convergence[kind]
        assert len(t) == 0 and rows.shape == (0, 48)


def test_pairing_output_layout(real_run, tmp_path):
    pairing = os.environ.get("NS48_PAIRING")
    if not pairing:
        pytest.skip("NS48_PAIRING does not name the pairing program (set by ctest)")
    shutil.copy(real_run / "spectrum.lyapunov", tmp_path / "spectrum.lyapunov")
    done = subprocess.run([pairing, "spectrum.lyapunov"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 2, done.stdout  # pairing's status after a complete input
    spectrum = ns48.read_spectrum(tmp_path / "spectrum.lyapunov")
    table = ns48.read_pairing(tmp_path / "lspectrum.lyapunov")
    np.testing.assert_allclose(table["spectrum"], spectrum, rtol=1e-14, atol=0)
    np.testing.assert_allclose(table["half_sums"], (spectrum[:24] + spectrum[::-1][:24]) / 2,
                               rtol=1e-13, atol=1e-15)


def _summary():
    stat = {"mean": 85.1, "error": 0.4, "tau_int": None, "count": 819200, "reliable": False}
    return {"format": "ns48-summary", "format_version": 1, "complete": True,
            "parameters": {"mode": 3, "state_file": None, "forcing": [{"k1": 2, "k2": -1, "re": 0.72, "im": 0.0}]},
            "averages": {"energy": stat},
            "spectra": {"lyapunov": {"exponents": list(range(48)), "errors": [None] * 48},
                        "local": {"exponents": [2 - j / 12 for j in range(48)], "errors": [0.01 * (j + 1) for j in range(48)],
                                  "sum": {"mean": 2 * 48 - 47 * 2, "error": 0.48}}},
            "energy_spectrum": {"k2": list(flow.SHELLS), "mean": [9.0 - s / 2 for s in flow.SHELLS], "error": [0.1] * 9}}


def make_new_run(directory):
    """A run directory in the newer layout, written by hand."""
    directory.mkdir()
    (directory / "summary.json").write_text(json.dumps(_summary()))
    # Columns in an order of their own: the loader must go by the header.
    (directory / "observables").write_text(
        "# columns: see README\n# t sigma alfa alfak friction energy enstrophy\n# (friction as applied)\n"
        "0.125 0.2 1e-3 2e-3 0x1p-11 80 150\n0.25 nan 1.1e-3 2.1e-3 0x1p-11 81 151\n")
    (directory / "shells").write_text("# t " + " ".join(f"E({s})" for s in flow.SHELLS) + "\n"
                                      + "0.125 " + " ".join(["1"] * 9) + "\n")
    for kind in ("local", "lyapunov"):
        (directory / f"spectrum.{kind}").write_text("".join(f"{j} {1.5 - j / 16}\n" for j in range(48)))
        (directory / f"convergence.{kind}").write_text(
            "t " + " ".join(f"lambda_{j}" for j in range(48)) + "\n"
            + "".join(f"{t} " + " ".join(str(t * j) for j in range(48)) + "\n" for t in (1, 2, 3)))
    (directory / "snapshots").mkdir()
    for step in (2 * UNIT, UNIT):
        write_state(directory / "snapshots" / f"state-{step:010d}", random_state(step))
    write_state(directory / "snapshots" / "late", random_state(1), header=f"# snapshot step {3 * UNIT}")
    return directory


def test_newer_run_directory(tmp_path):
    run = ns48.load_run(str(make_new_run(tmp_path / "new")))
    assert run.mode == 3 and run.label.startswith("constant energy")
    assert run.summary["averages"]["energy"]["tau_int"] != run.summary["averages"]["energy"]["tau_int"]  # NaN
    assert run.summary["parameters"]["state_file"] is None
    assert np.isnan(run.summary["spectra"]["lyapunov"]["errors"]).all()
    np.testing.assert_array_equal(run.observables["energy"], [80, 81])
    assert run.observables["friction"][0] == 2.0**-11 and np.isnan(run.observables["sigma"][1])
    assert list(run.shells)[1:] == [f"E({s})" for s in flow.SHELLS]
    assert set(run.spectra) == {"local", "lyapunov"} and run.spectra["lyapunov"][47] == 1.5 - 47 / 16
    t, rows = run.convergence["lyapunov"]
    np.testing.assert_array_equal(t, [1, 2, 3])
    assert rows.shape == (3, 48) and rows[2, 5] == 15
    assert [(s[0], s[1]) for s in run.snapshots] == [(UNIT, 1.0), (2 * UNIT, 2.0), (3 * UNIT, 3.0)]
    np.testing.assert_array_equal(run.snapshots[0][2], random_state(UNIT))
    assert run.state is None and run.series is None and run.pairing == {}


def test_state_file_forms(tmp_path, real_run):
    """Hex and decimal records read alike; the lower half plane and u(0, 0)
    come from the upper half plane whatever the file says; a checkpoint
    serves as a state file."""
    u = random_state(7)
    lines = [f"u {k1} {k2} {u[k1 + 3, k2 + 3].real!r} {u[k1 + 3, k2 + 3].imag!r}" for k1, k2 in UPPER_HALF]
    lines += ["u -1 -2 5 5", "u 0 0 3 4"]
    (tmp_path / "decimal").write_text("\n".join(lines) + "\n")
    np.testing.assert_array_equal(ns48.read_state(tmp_path / "decimal"), u)
    np.testing.assert_array_equal(ns48.read_state(write_state(tmp_path / "hex", u)), u)
    checkpoint = ns48.read_state(real_run / "state")
    np.testing.assert_array_equal(checkpoint, np.conj(checkpoint[::-1, ::-1]))
    ns48.write_state(tmp_path / "written", u, comment="a random state")
    np.testing.assert_array_equal(ns48.read_state(tmp_path / "written"), u)
    assert (tmp_path / "written").read_text().startswith("# a random state\nu 0 1 ")


STATE = "".join(f"u {k1} {k2} 1 0\n" for k1, k2 in UPPER_HALF)
MALFORMED = [
    ("state", STATE.replace("u 2 1 1 0\n", ""), ns48.read_state, "state: mode (2,1) is missing"),
    ("state", STATE + "u 2 1 1 0\n", ns48.read_state, "state line 25: mode (2,1) given twice"),
    ("state", STATE.replace("u 0 2 1 0", "u 0 2 inf 0"), ns48.read_state, "state line 2: mode (0,2) is not finite"),
    ("state", STATE.replace("u 0 2 1 0", "u 0 2 1"), ns48.read_state, "state line 2: 'u' needs 4 values"),
    ("state", STATE.replace("u 0 2 1 0", "u 0 2 1 zero"), ns48.read_state, "state line 2: not a number"),
    ("state", STATE + "u 4 0 1 0\n", ns48.read_state, "state line 25: mode (4,0) lies outside the window"),
    ("state", STATE + "w 0 1 2\n", ns48.read_state, "state line 25: unknown record 'w'"),
    ("state", STATE.replace(" 1 0\n", " 0 0\n"), ns48.read_state, "state: the state is zero"),
    ("spectrum", "0 1\n1 2\n", ns48.read_spectrum, "spectrum: 2 exponents, expected 48"),
    ("spectrum", "0 1\n2 2\n", ns48.read_spectrum, "spectrum line 2: expected index 1, found '2'"),
    ("observables", "# t energy\n0.1 1\n0.2 1 2\n", ns48.read_columns, "observables line 3: 3 values, the header names 2"),
    ("observables", "# t energy\n0.1 1x\n", ns48.read_columns, "observables line 2: not a number"),
    ("observables", "0.1 1\n", ns48.read_columns, "observables: no header naming the columns"),
    ("lspectrum", "23 1\n" * 72, ns48.read_pairing, "lspectrum line 2: expected label 22"),
    ("lspectrum", "23 1\n", ns48.read_pairing, "lspectrum: 1 lines, pairing writes 72"),
    ("options", "--mode 1\nmode 2\n", ns48.read_options, "options line 2: expected '--flag value'"),
    ("nsdati-16-15-13_11.1", "#define RR 11\n#define RR 12\n", ns48.read_parameter_sheet,
     "nsdati-16-15-13_11.1 line 2: RR defined as 11 and 12"),
    ("summary.json", '{"format":\n', ns48.read_summary, "summary.json line 2: Expecting value"),
]


@pytest.mark.parametrize("name, text, reader, message", MALFORMED)
def test_malformed_files_name_file_and_line(tmp_path, name, text, reader, message):
    (tmp_path / name).write_text(text)
    with pytest.raises(ns48.FormatError) as error:
        reader(tmp_path / name)
    assert str(error.value).startswith(str(tmp_path / message))


def test_malformed_file_in_a_run_directory(tmp_path):
    run = make_new_run(tmp_path / "bad")
    (run / "snapshots" / "state-0000000009").write_text(STATE.replace("u 0 2 1 0", "u 0 2 1 x"))
    with pytest.raises(ns48.FormatError, match="state-0000000009 line 2: not a number"):
        ns48.load_run(str(run))
    with pytest.raises(FileNotFoundError, match="not a run directory"):
        ns48.load_run(str(tmp_path / "absent"))


@pytest.mark.parametrize("cut", ["0.2 84.2", "0.2", "0.2 84.25 1"])
def test_a_last_line_without_its_newline_is_left_out_with_a_warning(tmp_path, cut):
    """A table being written ends inside a record: the whole records are read,
    never the cut one as a shorter number or a short row."""
    (tmp_path / "observables").write_text("# t energy\n0.1 84.5\n" + cut)
    with pytest.warns(UserWarning, match=r"observables line 3: no newline at its end"):
        table = ns48.read_columns(tmp_path / "observables")
    assert {k: list(v) for k, v in table.items()} == {"t": [0.1], "energy": [84.5]}


def test_a_comment_of_as_many_words_as_columns_is_no_header(tmp_path):
    """The shells of N = 7 have 34 columns, as many as the words of the line
    that explains them after the header: the header is the line of names."""
    names = ["t"] + [f"E({n})" for n in range(1, 34)]
    prose = ("t in time units; E(n) = the sum of |u(k)|^2 over the modes with |k|^2 = n, both of each conjugate "
             "pair, so that the shells of a row add up to its energy")
    assert len(prose.split()) == len(names)
    (tmp_path / "shells").write_text(f"# {' '.join(names)}\n# {prose}\n" + " ".join(["1"] * len(names)) + "\n")
    assert list(ns48.read_columns(tmp_path / "shells")) == names


TABLES = ("observables", "shells", "series", "convergence.local", "convergence.lyapunov")


def tables_of(run):
    """The tables a run has written so far, each as {column: array}."""
    tables = {"observables": run.observables, "shells": run.shells,
              "series": None if run.series is None else dict(zip("tv", run.series)),
              **{f"convergence.{kind}": dict(zip(("t", "rows"), table)) for kind, table in run.convergence.items()}}
    return {name: table for name, table in tables.items() if table is not None}


def test_a_live_run_and_a_killed_one_load_in_whole_records(tmp_path):
    """load_run while simulate writes, then after a kill -9: every call
    succeeds, and every table it read is the start of what the run wrote."""
    out = tmp_path / "live"
    child = subprocess.Popen([simulate_path(), "--quiet", "--out", str(out), "--duration", "1000", "--spectra", "both",
                              "--sample", "8", "--block", "64", "--checkpoint-every", "0.0625",
                              "--snapshot-every", "0.0625", "--convergence-every", "0.0078125"])
    try:
        while not out.is_dir() and child.poll() is None:  # from the first moment the run has a directory
            time.sleep(0.001)
        reads = []
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the cut last lines
            for _ in range(40):
                reads.append(tables_of(ns48.load_run(str(out))))
                time.sleep(0.02)
            assert child.poll() is None, "simulate ended before the 40 reads"
            child.send_signal(signal.SIGKILL)
            child.wait()
            last = tables_of(ns48.load_run(str(out)))
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert set(last) == set(TABLES)
    for i, tables in enumerate(reads):
        for name, columns in tables.items():
            for column, values in columns.items():
                np.testing.assert_array_equal(values, last[name][column][:len(values)],
                                              err_msg=f"read {i}: {name} column {column}")
    rows = [len(tables.get("observables", {"t": []})["t"]) for tables in reads]
    assert rows[-1] > rows[0], f"the run did not grow while it was read: {rows}"
