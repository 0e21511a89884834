"""clv.json of simulate --clv: the reader, the replicas combined, the table and the figure."""
import json
import math
import types

import pytest

import ns48
from ns48 import clv, ensemble, layout, plots
from conftest import run_simulate

PASS = ("--mode", "1", "--spectra", "lyapunov", "--duration", "0.5", "--clv", "--clv-forward", "0.125",
        "--clv-backward", "0.125", "--clv-every", "0.03125")


@pytest.fixture(scope="module")
def replicas(tmp_path_factory):
    base = tmp_path_factory.mktemp("clv")
    return [ns48.load_run(str(run_simulate(base / f"s{seed}", *PASS, "--seed", str(seed)))) for seed in (1, 2)]


def test_replicas_are_combined_into_one_equation(replicas, tmp_path):
    groups = clv.clv_groups(replicas)
    assert len(groups) == 1 and len(groups[0].runs) == 2
    angles = clv.group_pair_angles(groups[0])
    assert len(angles) == layout.current().pairs
    first = [run.clv["pair_angles"][0] for run in replicas]
    assert angles[0].mean == pytest.approx((first[0]["mean"] + first[1]["mean"]) / 2)
    # The one rule of the project's replicas (two replicas: their spread, flagged).
    one_rule = ensemble.combine([ensemble.Value(a["mean"], a["error"], reliable=bool(a["reliable"]))
                                 for a in first])
    assert angles[0].error == pytest.approx(one_rule.error) and angles[0].reliable == one_rule.reliable
    value, histogram, smallest = clv.group_hyperbolicity(groups[0])
    assert histogram.sum() == 2 * replicas[0].clv["window"]["points"]
    assert smallest == min(run.clv["hyperbolicity_angle"]["smallest"] for run in replicas)
    table = clv.markdown(groups)
    assert table.count("| angle of vectors") == layout.current().pairs and "hyperbolicity angle" in table
    plots.clv_figure(groups, str(tmp_path / "clv.png"))
    assert (tmp_path / "clv.png").stat().st_size > 0


def test_reader_keeps_an_undefined_hyperbolicity_angle_and_refuses_other_files(tmp_path):
    path = tmp_path / "clv.json"
    path.write_text(json.dumps({"format": "ns48-clv", "hyperbolicity_angle": None,
                                "pair_angles": [{"mean": 80.0, "error": None, "reliable": False}] * layout.current().pairs}))
    read = ns48.files.read_clv(str(path))
    assert read["hyperbolicity_angle"] is None and math.isnan(read["pair_angles"][0]["error"])
    path.write_text(json.dumps({"format": "ns48-summary"}))
    with pytest.raises(ns48.FormatError, match="ns48-clv"):
        ns48.files.read_clv(str(path))
    for unread, message in (({"version": 2, "complete": False}, "finished pass"), ({"version": 2}, "finished pass"),
                            ({"version": 3, "complete": True}, "version")):
        path.write_text(json.dumps({"format": "ns48-clv", **unread}))
        with pytest.raises(ns48.FormatError, match=message):
            ns48.files.read_clv(str(path))


def test_reader_reads_the_two_starts_of_this_simulate(replicas):
    for run in replicas:
        assert run.clv["version"] == 2 and run.clv["complete"] is True
        agreement = run.clv["start_agreement"]
        assert len(agreement["largest"]) == 48 and agreement["agreeing"] == sum(agreement["agrees"])


def _truncated_run(path):
    """A run at N = 2 (D = 24) as the reader sees it: its clv.json and its own description."""
    description = layout.of_run(str(path))
    return types.SimpleNamespace(path=str(path), layout=description,
                                 clv=ns48.files.read_clv(str(path / "clv.json"), description))


@pytest.fixture(scope="module")
def truncated_replicas(tmp_path_factory):
    base = tmp_path_factory.mktemp("clv-truncated")
    return [_truncated_run(run_simulate(base / f"s{seed}", "--truncation", "2", *PASS, "--seed", str(seed)))
            for seed in (1, 2)]


def test_reader_takes_the_dimension_from_the_runs_description(truncated_replicas, replicas):
    run = truncated_replicas[0]
    assert run.layout.dimension == 24 and run.clv["dimension"] == 24 and clv.dimension(run) == 24
    group = types.SimpleNamespace(runs=truncated_replicas, label="N = 2")
    angles = clv.group_pair_angles(group)
    assert len(angles) == 12
    assert angles[0].mean == pytest.approx(sum(r.clv["pair_angles"][0]["mean"] for r in truncated_replicas) / 2)
    # Beside the 48-mode runs: as many rows as the larger has pairs, "-" where the smaller has none.
    table = clv.markdown([group, clv.clv_groups(replicas)[0]])
    assert table.count("| angle of vectors") == 24 and "D − 1 − 23" in table
    assert table.splitlines()[-3].split("|")[2].strip() == "-"
    assert "angle of vectors 0, 23 (°)" in clv.markdown([group])


def test_reader_refuses_a_clv_json_of_another_dimension(truncated_replicas):
    run = truncated_replicas[0]
    other = types.SimpleNamespace(path=run.path, layout=run.layout, clv={**run.clv, "dimension": 48})
    with pytest.raises(ns48.FormatError, match="dimension 48"):
        clv.dimension(other)
    mixed = types.SimpleNamespace(runs=[run, other], label="N = 2")
    with pytest.raises(ns48.FormatError):
        clv.group_pair_angles(mixed)
