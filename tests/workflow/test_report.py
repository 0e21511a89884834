"""The default study (workflow/config/default.yaml) end to end on the
simulate stand-in: every report file, every figure a PNG and linked from the
report, the report's numbers read back from the files they come from; and
the report of a study too short for its error bars and its fluctuation test."""
import csv
import os
import re

import pytest
import yaml

from harness import (HISTOGRAM, REPOSITORY, STANDIN, assert_succeeded, environment, read_table,
                     requires_histogram, requires_snakemake, results, run_workflow)
from run_files import compare

pytestmark = [requires_snakemake, requires_histogram]

PNG = b"\x89PNG\r\n\x1a\n"
EQUATIONS = {"viscous": "viscous", "enstrophy": "constant enstrophy", "energy": "constant energy"}


@pytest.fixture(scope="module")
def default_study(tmp_path_factory):
    """The default study, run once: (its results directory, its config)."""
    workdir = str(tmp_path_factory.mktemp("default"))
    env = environment(NS48_SIMULATE=STANDIN, NS48_HISTOGRAM=HISTOGRAM)
    assert_succeeded(run_workflow(workdir, None, env=env, timeout=600))
    with open(os.path.join(REPOSITORY, "workflow", "config", "default.yaml")) as f:
        config = yaml.safe_load(f)
    return workdir, config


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
    runs = [r["id"] for r in rows if r["row"] == "run"]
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
    assert f"Every error of all {len(runs)} runs could be trusted" in report
    for r in rows:  # the stand-in's drift verdict, carried into the table and the report
        assert r["equilibrated"] == "true", r["id"]
    for r in runs:
        assert re.search(rf"^\| {r['id']} \|.*\| yes \|$", report, re.MULTILINE), r["id"]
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
