"""The default study (workflow/config/default.yaml, shortened) end to end on
this build's simulate: every report file, every figure a PNG and linked from
the report, the report's numbers read back from the files they come from; and
the report of a study too short for its error bars and its fluctuation test."""
import csv
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from harness import (REPOSITORY, assert_succeeded, read_table, requires_programs, requires_snakemake, results, run_workflow,
                     summary, tiny_config)
import ns48
from ns48 import equivalence, layout
from run_files import compare
import results_page  # noqa: E402

pytestmark = [requires_snakemake, *requires_programs]

PNG = b"\x89PNG\r\n\x1a\n"
EQUATIONS = {"viscous": "viscous", "enstrophy": "constant enstrophy", "energy": "constant energy"}


def report_text(directory):
    with open(os.path.join(directory, "report.md")) as f:
        return f.read()


def pictures(directory):
    """Every PNG under the results directory, relative to it."""
    return sorted(os.path.relpath(os.path.join(d, n), directory)
                  for d, _, names in os.walk(directory) for n in names if n.endswith(".png"))


def test_every_report_file_and_figure(default_study):
    workdir, config = default_study
    directory = results(workdir, config["study"])
    report = report_text(directory)
    linked = re.findall(r"\]\(([^)]+)\)", report)
    for path in linked:
        assert os.path.isfile(os.path.join(directory, path)), f"report.md links {path}, which is missing"
    assert set(pictures(directory)) <= set(linked), "a figure the report does not show"
    for path in pictures(directory):
        with open(os.path.join(directory, path), "rb") as f:
            assert f.read(8) == PNG, path
    rows = read_table(workdir, config["study"])
    runs = [r["id"] for r in rows if r["row"] == "run" and not r["id"].endswith(("_below", "_above"))]
    assert len(runs) == config["replicas"] * (1 + len(config["reversible"]))
    label = "f" + repr(config["forcing"]["amplitudes"][0])
    expected = [f"report/{label}/{name}" for name in ("spectra.png", "pairs.png", "convergence.png",
                                                       "flow/energy-spectrum.png")]
    expected += [f"report/{label}/fluctuation-m{m}.png" for m in config["reversible"]]
    expected += [f"plots/{name}" for name in ("friction.png", "averages.png", "exponents.png")]
    for run in runs:
        last = max(os.listdir(os.path.join(directory, "runs", run, "snapshots")))
        expected += [f"report/{label}/flow/{run}-observables.png",
                     f"report/{label}/flow/{run}-{int(re.findall(r'[0-9]+', last)[-1]):012d}.png"]
    assert sorted(expected) == pictures(directory)


def test_report_numbers_read_back(default_study):
    """The equivalence table shows the table's point rows; the fluctuation
    test its fits and the run lengths of the taus it left out; the flags of
    the runs their summaries' (none here: the runs are long enough)."""
    workdir, config = default_study
    directory = results(workdir, config["study"])
    report = report_text(directory)
    rows = read_table(workdir, config["study"])
    names = {q.name: q.label for q in compare.quantities(["local"])}
    for point in (r for r in rows if r["row"] == "point"):
        for name, label in names.items():
            line, = (x for x in report.splitlines() if x.startswith(f"| {label} |"))
            cell = compare.format_value(float(point[name]), float(point[name + "_err"]))
            assert cell in line, f"{point['id']} {name}: {cell} not in {line}"
    runs = [r for r in rows if r["row"] == "run"]
    flagged = [r for r in runs if r["reliable"] != "true"]
    assert (f"**{len(flagged)} of {len(runs)} runs are too short" in report if flagged
            else f"Every error of all {len(runs)} runs could be trusted" in report)
    verdicts = {"true": "yes", "false": "**no: drifts**", "": "not tested"}
    for r in runs:  # the drift verdict of each run's summary, carried into the table and the report
        with open(os.path.join(directory, "runs", r["id"], "summary.json")) as f:
            verdict = json.load(f)["drift"]["equilibrated"]
        assert r["equilibrated"] == {True: "true", False: "false", None: ""}[verdict], r["id"]
        assert re.search(rf"^\| {r['id']} \|.*\| {re.escape(verdicts[r['equilibrated']])}[^|]* \|$", report,
                         re.MULTILINE), r["id"]
    label = "f" + repr(config["forcing"]["amplitudes"][0])
    for mode in config["reversible"]:
        with open(os.path.join(directory, "report", label, f"fluctuation-m{mode}.csv"), newline="") as f:
            taus = list(csv.DictReader(f))
        assert [float(t["tau"]) for t in taus] == config["fluctuation_tau"]
        fitted = [t for t in taus if not t["skipped"]]
        left_out = [t for t in taus if t["skipped"]]
        assert fitted and left_out, "the default study should test some taus and show the run length of others"
        for t in fitted:
            assert (f"tau {float(t['tau']):g}: {t['blocks']} blocks, {t['negative']} negative" in report
                    and f"slope {float(t['slope']):.4g} +- {float(t['slope_error']):.2g}" in report), t
        for t in left_out:
            assert (f"tau {float(t['tau']):g}: left out: too few negative blocks: {t['negative']} of {t['blocks']}"
                    f" blocks" in report), t
            assert f"needs a run of about {float(t['needed_time']):.3g} time units in all" in report, t


def test_runs_too_short_are_flagged_and_untestable_taus_not_drawn(sweep):
    """The tiny sweep's runs are too short for their errors and for any
    fluctuation test: the report says so first, names the flagged estimates,
    draws no fluctuation figure, and the workflow still succeeds (the fixture)."""
    directory = results(sweep)
    report = report_text(directory)
    assert "**12 of 12 runs are too short for some of their error bars**" in report
    # The enstrophy the run holds is exact, so it is not among them.
    assert "| f0.7_m1_s1 | constant enstrophy | 0.25 | energy friction alfa alfak sigma" in report
    assert not [p for p in pictures(directory) if "fluctuation" in p]
    assert report.count("No tau could be tested: no figure") == 4
    for label in ("f0.7", "f0.74"):
        for mode in (1, 3):
            with open(os.path.join(directory, "report", label, f"fluctuation-m{mode}.txt")) as f:
                text = f.read()
            assert "no tau could be tested: no plot written" in text
            assert all("left out: " in line for line in text.splitlines() if line.startswith("tau ")), text


def test_a_sweep_over_truncations_reports_each_point(tmp_path):
    """A study at N = 3 and 5: the table's truncation column and point ids
    come from the runs, the report has a section per point (the N = 5 one
    naming its N, its pairing refused in one line: its runs compute only the
    largest exponents), every figure it links is there."""
    workdir = str(tmp_path)
    config = tiny_config(forcing={"modes": [[2, -1]], "amplitudes": [0.7]}, reversible=[1], truncation=[3, 5],
                         spectra="lyapunov", exponents=4, fluctuation_tau=[], snapshot_every=None)
    assert_succeeded(run_workflow(workdir, config, timeout=600))
    rows = read_table(workdir)
    assert {(r["id"], r["truncation"]) for r in rows if r["row"] == "point"} == {
        ("f0.7_m0", "3"), ("f0.7_m1", "3"), ("f0.7_N5_m0", "5"), ("f0.7_N5_m1", "5")}
    assert all(r["truncation"] == ("5" if "_N5_" in r["id"] else "3") for r in rows)
    directory = results(workdir)
    report = report_text(directory)
    assert [line for line in report.splitlines() if line.startswith("## f = ")] == ["## f = 0.7", "## f = 0.7, N = 5"]
    for path in re.findall(r"\]\(([^)]+)\)", report):
        assert os.path.isfile(os.path.join(directory, path)), f"report.md links {path}, which is missing"
    with open(os.path.join(directory, "report", "f0.7_N5", "pairing.txt")) as f:
        refused = [line for line in f if "the pairing test needs the whole spectrum" in line]
    assert len(refused) == 2 and all("4 largest of 120 lyapunov exponents" in line for line in refused)


NU = layout.current().viscosity


def run_summary(mode, seed, energy, friction, target=None, drift=None):
    parameters = {"mode": mode, "seed": seed, "state_file": f"s{seed}"}
    if target is not None:
        parameters["enstrophy_target"] = target
    s = {"parameters": parameters, "complete": True,
         "averages": {"energy": {"mean": energy, "error": 0.01, "reliable": False},
                      "enstrophy": {"mean": 150.0 + seed, "error": 0.01, "reliable": False},
                      "friction": {"mean": friction * NU, "error": 0.001 * NU, "reliable": False}}}
    return {**s, "drift": drift} if drift is not None else s


def answers(reversible_energy, target=152.0, study=None):
    import report
    runs = [run_summary(0, seed, 86.0 + 0.1 * seed, 1.0) for seed in (1, 2, 3)]
    runs += [run_summary(1, seed, e, 1.0 + 0.2 * (seed - 2), target) for seed, e in zip((1, 2, 3), reversible_energy)]
    groups = compare.group_by_equation(runs)
    table = compare.equivalence_table(groups)
    # As the report shows them: the table (with its notes), then the answers.
    return compare.markdown(table) + "\n".join(report.equivalence_answers(
        table, 100.0, study or {"name": "s", "config_files": []}, "f0.72", equivalence.equivalence_tests(groups)))


def test_equivalence_answers():
    """A difference the replicas' spread supports is concluded by the
    equivalence family (the results page's computation); one it does not
    support is among what the runs cannot tell, with its interval, and never
    an equality where the errors are too wide."""
    far = answers([80.0, 80.1, 80.2])       # 6 units below the viscous mean, spread 0.1
    conclude, cannot = far.split("#### What these runs conclude")[1].split("#### What they cannot conclude")
    assert "constant enstrophy: <E> = viscous <E>: difference -6.100 +- 0.082 (-74.7 errors" in conclude
    assert "**differs** (Holm p" in conclude and conclude.count("- constant enstrophy:") == 1  # no alfa: E alone
    assert "| constant enstrophy - viscous | <friction>/nu | 0.00 +- 0.12 | 0.5 | 1 |" in cannot  # t(2): 4.30
    near = answers([84.0, 86.0, 88.6])      # the viscous mean, spread 2.3
    assert "not resolved at this length: no difference after correction" in near
    assert "| constant enstrophy - viscous | <E> |" in near
    # The friction's error (0.115 from the spread) to 0.05: (0.115 / 0.05)^2 = 5.3 times 100 units.
    assert "<friction>/nu, constant enstrophy - viscous, to +-0.05: now +-0.12: about 533 counted time units" in near


def test_an_unsupported_target_and_the_command_that_moves_it(monkeypatch):
    import report
    assert "Warning" not in answers([80.0, 80.1, 80.2])
    off = answers([80.0, 80.1, 80.2], target=160.0)  # the viscous mean is 152.0 +- 0.58
    assert "**Warning:** constant enstrophy: held at En = 160, the viscous mean is 152.00 +- 0.58" in off
    assert "retarget.py results/s f0.72 && " in off  # the workflow's command, for the study's results
    monkeypatch.setattr(report.study_config, "retarget_command", lambda study, label: f"retarget {study.name} {label}")
    assert "```\nretarget s f0.72\n```" in answers([80.0, 80.1, 80.2], target=160.0, study={"name": "s"})


def test_runs_that_still_drift_are_flagged(tmp_path):
    """The table's drift verdicts (collect.py, from each summary's "drift"):
    a drifting run is counted and marked, and one whose errors are not to be
    trusted is marked as possibly too short to tell."""
    import report
    rows = [{"row": "run", "id": run, "equation": "viscous", "time": "80", "reliable": reliable,
             "unreliable": "" if reliable == "true" else "energy", "equilibrated": verdict}
            for run, verdict, reliable in (("a", "true", "true"), ("b", "false", "true"), ("c", "", "true"),
                                           ("d", "false", "false"))]
    text = "\n".join(report.reliability(rows, str(tmp_path)))
    assert "**2 of 4 runs drift**" in text
    assert "| a | viscous | 80 | none | yes |" in text and "| c | viscous | 80 | none | not tested |" in text
    assert "| b | viscous | 80 | none | **no: drifts** |" in text
    assert "| d | viscous | 80 | energy | **no: drifts**, or too short to tell |" in text


def test_sensitivity_runs_measure_the_targets_part(tmp_path):
    """With target_sensitivity, each reversible mode gets two runs without
    spectra at the viscous mean -+ k errors; the equivalence table takes its
    slopes from them, while the point rows and the other steps keep to the
    replicas at the target."""
    workdir = str(tmp_path)
    assert_succeeded(run_workflow(workdir, tiny_config(target_sensitivity=2, reversible=[1],
                                                       forcing={"modes": [[2, -1]], "amplitudes": [0.7]})))
    rows = read_table(workdir)
    target = json.load(open(os.path.join(results(workdir), "targets", "f0.7.json")))["enstrophy"]
    for side, k in (("below", -2), ("above", 2)):
        s = summary(workdir, f"f0.7_m1_s1_{side}")
        assert s["parameters"]["enstrophy_target"] == pytest.approx(target["mean"] + k * target["error"], rel=1e-15)
        assert not s.get("spectra")
    point, = (r for r in rows if r["row"] == "point" and r["mode"] == "1")
    assert point["replicas"] == "2" and float(point["target"]) == target["mean"]
    text = open(os.path.join(results(workdir), "report", "f0.7", "equivalence.md")).read()
    assert "constant enstrophy (2 runs)" in text and "2 run(s) at other targets measure the slopes" in text
    friction, = (line for line in text.splitlines() if line.startswith("| <friction>/nu |"))
    assert not friction.endswith("| not measured |")


def test_results_page_of_a_short_study(default_study, tmp_path):
    """The results page from a short study's exported data (the default
    study as both parts): every equivalence test of the family is a line of
    its table with its verdict, errors this wide are "not resolved at this
    length" and never an equality, every figure it links is written, the
    README's lines are replaced, and a second export and page give the same
    bytes (the page, its figures)."""
    workdir, config = default_study
    directory = results(workdir, config["study"])
    script = os.path.join(REPOSITORY, "workflow", "scripts")
    env = {**os.environ, "MPLBACKEND": "Agg"}

    def page(name):
        data, out = tmp_path / name / "data", tmp_path / name
        done = subprocess.run([sys.executable, os.path.join(script, "results_data.py"), "--part",
                               f"precision={directory}", "--part", f"spectra={directory}", "--cores", "precision=4",
                               "--complete", "precision", "--out", str(data)], capture_output=True, text=True, env=env)
        assert done.returncode == 0, done.stderr
        readme = out / "README.md"
        readme.write_text(f"before\n{results_page.README_BEGIN}\nold\n{results_page.README_END}\nafter\n")
        done = subprocess.run([sys.executable, os.path.join(script, "results_page.py"), "--data", str(data),
                               "--out", str(out / "results.md"), "--figures", str(out / "figures" / "results"),
                               "--readme", str(readme)], capture_output=True, text=True,
                              env={**env, "NS48_RUN_FORMAT": str(data / "run-format.json")})
        assert done.returncode == 0, done.stderr
        return out

    first, second = page("first"), page("second")
    text = (first / "results.md").read_text()
    assert text == (second / "results.md").read_text()
    for path in re.findall(r"\]\(([^)]+\.png)\)", text):
        assert (first / path).is_file(), f"the page links {path}, which is missing"
        assert (first / path).read_bytes() == (second / path).read_bytes(), f"{path} differs on a rerun"
    assert "not resolved at this length" in text and "yes within the resolution" not in text
    equalities = [line for line in text.splitlines() if line.startswith("| 0.72 |") and "= viscous ⟨" in line]
    assert len(equalities) == 6  # two equations x (friction, the other average, the other coefficient)
    assert "- **spectra part" in text and "**not complete**" in text  # the spectra part exported as incomplete
    readme = (first / "README.md").read_text()
    assert readme.startswith("before\n") and readme.endswith("after\n") and "old" not in readme
    assert "1. **Equivalence of ensembles" in readme


def test_study_and_run_as_labelled_data(default_study, tmp_path):
    """load_study: the table as a DataFrame, each run row's values and errors
    those of its summary.json, the point rows beside them; to_xarray of a run
    of the study; both through netCDF and back."""
    xr = pytest.importorskip("xarray")
    pytest.importorskip("pandas")
    directory = results(default_study[0], "example")
    table = ns48.load_study(directory)
    assert set(table["row"]) == {"run", "point"} and len(table[table["row"] == "point"]) == 3
    for _, row in table[table["row"] == "run"].iterrows():
        with open(os.path.join(directory, "runs", row["id"], "summary.json")) as f:
            averages = json.load(f)["averages"]
        assert (row["E"], row["E_err"]) == (averages["energy"]["mean"], averages["energy"]["error"])
        assert (row["En"], row["En_err"]) == (averages["enstrophy"]["mean"], averages["enstrophy"]["error"])
    assert table["reliable"].dtype == bool and table["E_err"].dtype == float
    path = tmp_path / "table.nc"
    ns48.labelled.study_dataset(table).to_netcdf(path)
    with xr.open_dataset(path) as back:
        assert list(back["id"].values) == list(table["id"]) and back.sizes["row_index"] == len(table)
        assert np.array_equal(back["E_err"].values, table["E_err"].values, equal_nan=True)
        assert list(back["reliable"].values) == [int(r) for r in table["reliable"]]
    run = ns48.load_run(os.path.join(directory, "runs", "f0.72_m1_s2"))
    ds = run.to_xarray()
    assert ds["average_energy"].item() == table.set_index("id").loc["f0.72_m1_s2", "E"]
    assert ds.attrs["equation"] == "constant enstrophy" and ds["energy"].attrs["units"] == "1"
    ds.to_netcdf(tmp_path / "run.nc")
    with xr.open_dataset(tmp_path / "run.nc") as back:
        xr.testing.assert_identical(back.load(), ds)
