"""The package at another truncation N: runs of simulate --truncation 5 read
by every reader as the 48-mode runs are (a table of readers x N), checked by
physics the readers must keep at any N (the held enstrophy, the shells
summing to the energy, Parseval on the vorticity grid), and the refusals:
runs of several truncations compared, a spectrum of the K largest exponents
paired."""
import csv
import json
import math
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import ns48
from ns48 import compare, files, flow, layout, pairing, spectra, status
from conftest import command, run_simulate

N = 5
LARGEST = 6  # exponents of the run that computes only the largest


@pytest.fixture(scope="session")
def truncated(tmp_path_factory):
    """Runs at N = 5 of a few time units: {"viscous": mode 0 without spectra,
    "largest": mode 1 with the 6 largest exponents, "whole": mode 3 with all 120}."""
    where = tmp_path_factory.mktemp("truncated")
    common = ("--truncation", str(N), "--block", "1024")
    return {"viscous": run_simulate(where / "viscous", *common, "--mode", "0", "--duration", "3", "--spectra", "none"),
            "largest": run_simulate(where / "largest", *common, "--mode", "1", "--duration", "2",
                                    "--spectra", "lyapunov", "--exponents", str(LARGEST)),
            "whole": run_simulate(where / "whole", *common, "--mode", "3", "--duration", "1", "--seed", "2",
                                  "--spectra", "lyapunov")}


@pytest.fixture(params=[3, N], ids=["N3", "N5"])
def held_run(request, real_run, truncated):
    """A constant-enstrophy run at N = 3 (every output of the 48-mode run) and at N = 5, with its N."""
    return request.param, ns48.load_run(str(real_run if request.param == 3 else truncated["largest"]))


def test_the_run_and_its_window(held_run):
    n, run = held_run
    dimension = (2 * n + 1) ** 2 - 1
    assert run.truncation == run.layout.window == n and run.layout.dimension == dimension
    assert run.state.shape == (2 * n + 1, 2 * n + 1) and len(run.layout.upper_half_plane) == dimension // 2
    # The constant-enstrophy run's last state holds its target: the reader put every mode at its |k|.
    target = run.summary["parameters"]["enstrophy_target"]
    assert flow.enstrophy(run.state) == pytest.approx(target, rel=1e-12)
    # A state written at N reads back bit for bit, and without a description in the window its records fill.
    assert np.array_equal(files.read_state(run.path + "/" + run.layout.name(run.layout.state_file)), run.state)


def test_exponents_shells_and_dataset(held_run):
    n, run = held_run
    count = run.exponent_count("lyapunov")
    assert count == (LARGEST if n == N else run.layout.dimension)
    assert len(run.spectra["lyapunov"]) == count and len(spectra.spectrum_reliable(run, "lyapunov")) == count
    shells, mean, _, _ = spectra.energy_spectrum(run)
    assert list(shells) == list(run.layout.shells) == sorted({k1 * k1 + k2 * k2 for k1, k2 in run.layout.upper_half_plane})
    # Shell by shell the energy adds up to the energy, in the summary's averages and in the last state.
    assert mean.sum() == pytest.approx(run.summary["averages"]["energy"]["mean"], rel=1e-9)
    assert flow.shell_energies(run.state, shells).sum() == pytest.approx(flow.energy(run.state), rel=1e-13)
    pytest.importorskip("xarray")
    ds = run.to_xarray()
    assert ds.sizes["exponent"] == count and ds.sizes["shell"] == len(shells) and ds.attrs["truncation"] == n


def test_vorticity_of_a_state_at_any_window(held_run, tmp_path):
    """Parseval: the grid mean of omega^2 is the enstrophy when the grid
    resolves the products of the window's modes (more than 4N points)."""
    n, run = held_run
    omega = flow.vorticity(run.state, 4 * n + 2)
    assert np.mean(omega**2) == pytest.approx(flow.enstrophy(run.state), rel=1e-12)
    ns48.write_state(tmp_path / "u.state", run.state, "written at N")
    assert np.array_equal(ns48.read_state(tmp_path / "u.state"), run.state)
    done = subprocess.run(command("ns48-render") + [run.path, "--out", str(tmp_path / "pictures"), "--grid", "16"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "pictures" / f"{os.path.basename(run.path)}-final.png").is_file()


def test_every_run_of_another_truncation_is_read(truncated, tmp_path):
    """The runs without spectra, with the largest and with every exponent: the
    files they lack read as absent, status sees them done, the plots draw them."""
    runs = {name: ns48.load_run(str(path)) for name, path in truncated.items()}
    assert runs["viscous"].spectra == {} and runs["viscous"].snapshots == []
    assert runs["viscous"].parameter_sheet is None and runs["viscous"].clv is None
    assert len(runs["whole"].spectra["lyapunov"]) == runs["whole"].layout.dimension
    assert [status.run_status(str(path)).state for path in truncated.values()] == ["done"] * 3
    paths = [str(p) for p in truncated.values()]
    for name in ("ns48-plot-run", "ns48-plot-spectra"):
        done = subprocess.run(command(name) + paths + ["--out", str(tmp_path / name)], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    # The fluctuation test reads the run's sigma series (exit 3: no tau testable in so few units).
    done = subprocess.run(command("ns48-fluctuation") + [str(truncated["whole"]), "--tau", "0.125", "--out",
                                                         str(tmp_path / "f.png")], capture_output=True, text=True)
    records = len(runs["whole"].series[1])
    assert done.returncode in (0, 3) and f"over {records} records of 0.125 time units\n" in done.stdout, done.stderr


def test_pairing_needs_the_whole_spectrum(truncated, tmp_path):
    whole = ns48.load_run(str(truncated["whole"]))
    test = spectra.group_pairing_test(spectra.Group([whole]), "lyapunov")
    assert len(test.half_sums) == whole.layout.pairs
    # The pairing constant is the sum over D, the run's dimension.
    constant, _ = spectra.pairing_constant(whole, "lyapunov")
    assert constant == pytest.approx(whole.spectra["lyapunov"].sum() / whole.layout.dimension, rel=1e-12)
    largest = ns48.load_run(str(truncated["largest"]))
    assert spectra.pairing_constant(largest, "lyapunov") is None
    with pytest.raises(ValueError, match=f"needs the whole spectrum: .* has the {LARGEST} largest of 120"):
        spectra.group_pairing_test(spectra.Group([largest]), "lyapunov")
    done = subprocess.run(command("ns48-plot-spectra") + [str(truncated["largest"]), "--out", str(tmp_path)],
                          capture_output=True, text=True)
    refusals = [line for line in done.stdout.splitlines() if "the pairing test needs the whole spectrum" in line]
    assert done.returncode == 0 and len(refusals) == 1, done.stdout + done.stderr
    half = pairing.half_sums(whole.spectra["lyapunov"])[0]
    assert len(half) == whole.layout.pairs and half[0] == pytest.approx(
        (whole.spectra["lyapunov"][0] + whole.spectra["lyapunov"][-1]) / 2)


def test_compare_takes_one_truncation(truncated, real_run):
    summaries = [ns48.load_run(str(p)).summary for p in truncated.values()]
    table = compare.equivalence_table(compare.group_by_equation(summaries))
    pairing_row = next(values for q, values, _ in table.rows if q.name == "lyapunov_pairing")
    assert pairing_row["constant enstrophy"] is None and math.isfinite(pairing_row["constant energy"].mean)
    done = subprocess.run(command("ns48-compare") + [str(real_run), str(truncated["viscous"])],
                          capture_output=True, text=True)
    assert done.returncode == 2
    assert done.stderr.strip().splitlines()[-1].endswith(
        "the runs have different truncations (N = 3 and 5): compare the runs of one truncation at a time")


def test_a_description_without_truncation_is_of_the_default(real_run):
    described = layout.of_run(str(real_run))
    assert "truncation" not in described.constants and described.truncation == layout.default_truncation()
    assert compare.truncation({}) == layout.default_truncation()


@pytest.mark.parametrize("change, message", [
    (lambda s: s["spectra"]["lyapunov"].update(vectors=7), "spectra.lyapunov.exponents must be a list of 7, not of 6"),
    (lambda s: s["spectra"]["lyapunov"].update(vectors=121), "spectra.lyapunov.vectors must be 1 ... 120, not 121"),
    (lambda s: s.update(dimension=48), "dimension must be 120, the dimension of the run's description"),
    (lambda s: s["parameters"].update(truncation=3), "parameters.truncation must be 5, the truncation"),
])
def test_summary_of_another_truncation_checked_against_its_description(truncated, tmp_path, change, message):
    run = tmp_path / "run"
    shutil.copytree(truncated["largest"], run)
    summary = json.loads((run / "summary.json").read_text())
    change(summary)
    (run / "summary.json").write_text(json.dumps(summary))
    with pytest.raises(ns48.FormatError, match=message.replace("(", r"\(").replace(")", r"\)")):
        ns48.load_run(str(run))


def test_study_table_plots_and_report_points_follow_the_runs(truncated, real_run, tmp_path):
    """collect.py's truncation column comes from the runs (3 for the 48-mode
    one), a point per forcing and truncation; the plots and the report's
    points read it, and a table written before the column read as of N = 3."""
    import plots
    import report
    import study_layout
    scripts = os.path.join(os.path.dirname(plots.__file__))
    table = tmp_path / "table.csv"
    done = subprocess.run([sys.executable, os.path.join(scripts, "collect.py"), "--spectra", "lyapunov", "--out",
                           str(table), str(real_run), *map(str, truncated.values())], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    rows = study_layout.read_table(table)
    assert {(r["id"], r["truncation"]) for r in rows if r["row"] == "point"} == {
        ("f0.72_m1", "3"), ("f0.72_N5_m0", "5"), ("f0.72_N5_m1", "5"), ("f0.72_N5_m3", "5")}
    largest = next(r for r in rows if r["id"] == "largest")
    assert largest["lyapunov_largest"] != "" and largest["lyapunov_pairing"] == ""
    study = {"amplitudes": [0.72]}
    assert [p.label for p in report.points(study, rows)] == ["f0.72", "f0.72_N5"]
    done = subprocess.run([sys.executable, os.path.join(scripts, "plots.py"), "--table", str(table), "--spectra",
                           "lyapunov", "--out", str(tmp_path / "plots")], capture_output=True, text=True)
    assert done.returncode == 0 and (tmp_path / "plots" / "exponents.png").is_file(), done.stderr
    older = tmp_path / "older.csv"
    with open(older, "w", newline="") as f:
        out = csv.DictWriter(f, [c for c in rows[0] if c != "truncation"], extrasaction="ignore")
        out.writeheader()
        out.writerows(r for r in rows if r["truncation"] == "3")
    older_rows = study_layout.read_table(older)
    assert [p.label for p in report.points(study, older_rows)] == ["f0.72"]
    assert {r["truncation"] for r in plots.read_table(older)} == {layout.default_truncation()}
