"""The study workflow with the real simulate ($NS48_REAL_SIMULATE, set by
ctest to the simulate of this build): a tiny sweep of two forcings x
(viscous, constant enstrophy) x two replicas, a quarter of a time unit each,
on Snakemake's local executor and through a single-node Slurm."""
import math
import os
import subprocess

import pytest

from harness import (PROFILE, assert_succeeded, is_finite, read_table, requires_slurm, requires_snakemake,
                     results, run_workflow, summary, table_text, tiny_config)

SIMULATE = os.environ.get("NS48_REAL_SIMULATE", "")
NEEDED = "--enstrophy"  # the reversible runs are held at the viscous runs' enstrophy


def lacks_needed_option():
    if not os.access(SIMULATE, os.X_OK):
        return "NS48_REAL_SIMULATE does not name the simulate program (set by ctest)"
    help_text = subprocess.run([SIMULATE, "--help"], capture_output=True, text=True).stdout
    if NEEDED not in help_text:
        return f"{SIMULATE} --help lacks {NEEDED}: this simulate cannot hold a reversible run at a target"
    return None


pytestmark = [requires_snakemake, pytest.mark.skipif(bool(lacks_needed_option()), reason=lacks_needed_option() or "")]

REAL = tiny_config(simulate=SIMULATE, reversible=[1], spectra="local", snapshot_every=None, fluctuation_tau=[])
RUN_IDS = [f"f{f!r}_m{m}_s{s}" for f in (0.7, 0.74) for m in (0, 1) for s in (1, 2)]


@pytest.fixture(scope="module")
def real_sweep(tmp_path_factory):
    workdir = str(tmp_path_factory.mktemp("real"))
    assert_succeeded(run_workflow(workdir, REAL, timeout=600))
    return workdir


def test_table_of_the_real_sweep(real_sweep):
    rows = read_table(real_sweep)
    assert sorted(r["id"] for r in rows if r["row"] == "run") == sorted(RUN_IDS)
    for r in rows:
        for column, value in r.items():
            if column.endswith("_err") and value != "":
                assert is_finite(value), f"{r['id']}: {column} = {value!r}"
        if r["equation"] == "viscous":
            assert r["sigma"] == "0.19140625", f"{r['id']}: sigma = {r['sigma']}"
    assert os.path.isfile(os.path.join(results(real_sweep), "report.md"))


def test_reversible_runs_hold_the_enstrophy_the_viscous_runs_measured(real_sweep):
    rows = read_table(real_sweep)
    for f in ("0.7", "0.74"):
        viscous, = (r for r in rows if r["row"] == "point" and r["forcing"] == f and r["mode"] == "0")
        measured = float(viscous["En"])
        for r in (r for r in rows if r["forcing"] == f and r["mode"] == "1"):
            assert float(r["target"]) == measured, f"{r['id']}: target {r['target']} != {measured!r}"
            assert math.isclose(float(r["En"]), measured, rel_tol=1e-12), f"{r['id']}: <En> = {r['En']}"
            if r["row"] == "run":
                held = summary(real_sweep, r["id"])["parameters"]["enstrophy_target"]
                assert held == measured, f"{r['id']}: ran at {held!r}, viscous mean {measured!r}"


@requires_slurm[0]
@requires_slurm[1]
def test_real_sweep_through_slurm_equals_the_local_one(slurm, real_sweep, tmp_path):
    assert_succeeded(run_workflow(str(tmp_path), REAL, *PROFILE, env=slurm, timeout=600))
    assert table_text(str(tmp_path)) == table_text(real_sweep)
