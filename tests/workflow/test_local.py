"""The study workflow on Snakemake's local executor, with this build's simulate."""
import csv
import fcntl
import filecmp
import json
import math
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

from harness import (HOSTILE_SIMULATE, REPOSITORY, RUN_IDS, TOTAL_STEPS, assert_computed_once, assert_succeeded,
                     environment, hostile_checkout, invocations, is_finite, plant_bad_state, planted_files, read_table,
                     requires_programs, requires_snakemake, results, run_workflow, summary, table_text, tiny_config)
from run_files import ns48
import study_config

pytestmark = [requires_snakemake, *requires_programs]

VISCOUS_SIGMA = "0.19140625"
HELD = {"1": ("En", "enstrophy"), "3": ("E", "energy")}


def test_tiny_sweep_table(sweep):
    rows = read_table(sweep)
    runs = [r for r in rows if r["row"] == "run"]
    points = [r for r in rows if r["row"] == "point"]
    assert sorted(r["id"] for r in runs) == sorted(RUN_IDS)
    assert sorted(r["id"] for r in points) == sorted({i.rsplit("_", 1)[0] for i in RUN_IDS})
    for r in runs:
        # The id names what the run computed, as its own summary records it.
        assert r["id"] == f"f{float(r['forcing'])!r}_m{r['mode']}_s{r['seed']}"
    for r in rows:
        for column, value in r.items():
            if column.endswith("_err"):
                assert is_finite(value), f"{r['id']}: {column} = {value!r}"
        if r["equation"] == "viscous":
            assert r["sigma"] == VISCOUS_SIGMA, f"{r['id']}: sigma = {r['sigma']}"
            assert r["friction_nu"] == "1.0"


def test_reversible_runs_hold_what_the_viscous_runs_measured(sweep):
    rows = read_table(sweep)
    for f in ("0.7", "0.74"):
        viscous = [r for r in rows if r["row"] == "run" and r["forcing"] == f and r["mode"] == "0"]
        assert len(viscous) == 2
        for mode, (column, quantity) in HELD.items():
            measured = math.fsum(float(r[column]) for r in viscous) / len(viscous)
            reversible = [r for r in rows if r["forcing"] == f and r["mode"] == mode]
            assert len(reversible) == 3
            for r in reversible:
                assert float(r["target"]) == measured, f"{r['id']}: target {r['target']} != {measured!r}"
                assert math.isclose(float(r[column]), measured, rel_tol=1e-12), f"{r['id']}: {column} = {r[column]}"
            for r in (r for r in reversible if r["row"] == "run"):
                held = summary(sweep, r["id"])["parameters"][f"{quantity}_target"]
                assert held == measured, f"{r['id']}: ran at {held!r}, viscous mean {measured!r}"


def test_point_rows_combine_their_replicas(sweep):
    rows = read_table(sweep)
    for point in (r for r in rows if r["row"] == "point"):
        replicas = [r for r in rows if r["row"] == "run" and r["id"].startswith(point["id"] + "_")]
        assert point["replicas"] == str(len(replicas)) == "2"
        for column in ("E", "En", "alfa_nu", "local_largest", "lyapunov_pairing"):
            means = [float(r[column]) for r in replicas]
            errors = [float(r[column + "_err"]) for r in replicas]
            assert float(point[column]) == math.fsum(means) / 2, f"{point['id']} {column}"
            # The per-run errors combined, or the spread where a replica's error
            # is flagged or the two means disagree beyond their errors.
            per_run, spread = math.hypot(*errors) / 2, abs(means[0] - means[1]) / 2
            contradicted = (means[0] - means[1]) ** 2 > 2 ** 2 * (errors[0] ** 2 + errors[1] ** 2)
            error = float(point[column + "_err"])
            assert math.isclose(error, spread, rel_tol=1e-12) or (
                not contradicted and math.isclose(error, per_run, rel_tol=1e-15)), f"{point['id']} {column}"


def test_equivalence_tables_carry_the_table_values(sweep):
    """The report's equivalence table of each forcing and the study's table
    combine the replicas by one rule: their point rows agree value for value,
    under the same column names."""
    rows = read_table(sweep)
    equation = {"viscous": "viscous", "constant enstrophy": "enstrophy", "constant energy": "energy"}
    for f in ("0.7", "0.74"):
        with open(os.path.join(results(sweep), "report", f"f{f}", "equivalence.csv"), newline="") as handle:
            entries = list(csv.DictReader(handle))
        assert {e["name"] for e in entries} == {c for c in rows[0] if c + "_err" in rows[0]}
        for e in entries:
            point, = (r for r in rows if r["row"] == "point" and r["forcing"] == f
                      and r["equation"] == equation[e["equation"]])
            assert float(e["mean"]) == float(point[e["name"]]), f"f = {f}, {e['equation']}, {e['name']}"
            assert float(e["error"]) == float(point[e["name"] + "_err"]), f"f = {f}, {e['equation']}, {e['name']}"


def started_from(workdir, run_id):
    """The state file a run (or, as ../spinup/<name>, a spin-up) started from, relative to the working directory."""
    return os.path.relpath(summary(workdir, run_id)["parameters"]["state_file"], workdir)


def test_replicas_start_from_their_own_spin_ups(sweep):
    """initial_state: independent. Each seed's start at each forcing is the end
    of its own viscous spin-up from its own random state; a reversible run
    starts from its own spin-up at its target, which began at its seed's start."""
    starts = {}
    for f in ("0.7", "0.74"):
        for seed in (1, 2):
            name = f"f{f}_s{seed}"
            spin_up = summary(sweep, os.path.join(os.pardir, "spinup", name))
            p = spin_up["parameters"]
            assert (p["mode"], p["seed"], p["forcing"][0]["re"]) == (0, seed, float(f)) and spin_up["complete"]
            with open(os.path.join(results(sweep), "spinup", name, "options")) as handle:
                assert "--random-state\n" in handle.read()
            starts[name] = ns48.read_state(os.path.join(results(sweep), "states", f"{name}.state"))
            assert np.array_equal(starts[name], ns48.read_state(os.path.join(results(sweep), "spinup", name, "state")))
    for f in ("0.7", "0.74"):
        assert np.any(starts[f"f{f}_s1"] != starts[f"f{f}_s2"])
    for run_id in RUN_IDS:
        forcing, mode, seed = run_id.split("_")
        state = started_from(sweep, run_id)
        if mode == "m0":
            assert state == f"results/tiny/states/{forcing}_{seed}.state", f"{run_id}: started from {state}"
            continue
        assert state == f"results/tiny/states/{run_id}.state", f"{run_id}: started from {state}"
        spin_up = os.path.join(os.pardir, "spinup", run_id)
        assert started_from(sweep, spin_up) == f"results/tiny/states/{forcing}_{seed}.state"
        held = HELD[mode[1]][1] + "_target"
        assert summary(sweep, spin_up)["parameters"][held] == summary(sweep, run_id)["parameters"][held]


def test_replicas_start_from_the_attractor_state_changed_by_their_seeds(tmp_path):
    workdir = str(tmp_path)
    config = tiny_config(initial_state="attractor", reversible_spin_up=0, reversible=[1], fluctuation_tau=[],
                         forcing={"modes": [[2, -1]], "amplitudes": [0.7]})
    assert_succeeded(run_workflow(workdir, config))
    attractor = ns48.read_state(os.path.join(REPOSITORY, "examples", "attractor.state"))
    starts = [ns48.read_state(os.path.join(results(workdir), "states", f"s{seed}.state")) for seed in (1, 2)]
    for u in starts:
        for part in (np.real, np.imag):
            change = np.abs(part(u) - part(attractor))
            assert np.all(change <= 1e-6 * np.abs(part(attractor))) and np.any(change > 0)
    assert np.any(starts[0] != starts[1])
    for run_id in ("f0.7_m0_s1", "f0.7_m0_s2", "f0.7_m1_s1", "f0.7_m1_s2"):
        state = started_from(workdir, run_id)
        assert state == f"results/tiny/states/s{run_id[-1]}.state", f"{run_id}: started from {state}"
    assert not os.path.exists(os.path.join(results(workdir), "spinup"))


def test_fluctuation_study_without_spectra(tmp_path):
    """spectra: none with fluctuation taus: every run writes its sigma series,
    so the table has sigma and no spectra, and the report tests the
    fluctuation relation and shows no spectra."""
    config = tiny_config(spectra="none", duration=12.0, fluctuation_tau=[0.125, 2.0], reversible=[1],
                         snapshot_every=None, forcing={"modes": [[2, -1]], "amplitudes": [0.7]})
    assert_succeeded(run_workflow(str(tmp_path), config))
    rows = read_table(str(tmp_path))
    assert not [c for c in rows[0] if "largest" in c or "pairing" in c], list(rows[0])
    assert all(is_finite(r["sigma"]) and is_finite(r["sigma_err"]) for r in rows)
    for run_id in ("f0.7_m1_s1", "f0.7_m1_s2"):
        assert summary(str(tmp_path), run_id)["parameters"]["spectra"] == "none"
    with open(os.path.join(results(str(tmp_path)), "report", "f0.7", "fluctuation-m1.csv"), newline="") as f:
        fitted = [t for t in csv.DictReader(f) if not t["skipped"]]
    assert [float(t["tau"]) for t in fitted] == [0.125] and is_finite(fitted[0]["slope_error"]), fitted
    with open(os.path.join(results(str(tmp_path)), "report.md")) as f:
        report = f.read()
    assert "### Pairing" not in report and "spectra.png" not in report and "### The flow" in report
    assert "### Fluctuation relation, constant enstrophy" in report and "fluctuation-m1.png" in report


def test_failed_job_fails_the_workflow_and_keeps_the_other_runs(sweep, tmp_path):
    """A run whose start state simulate refuses fails with its log named; the
    other runs complete; once the state is made again the study completes,
    equal to one that never failed."""
    workdir = str(tmp_path)
    broken = "f0.74_m0_s2"
    bad = plant_bad_state(workdir, "f0.74_s2")
    result = run_workflow(workdir, tiny_config(), "--cores", "8", "--keep-going")
    assert result.returncode != 0
    log = os.path.join("results", "tiny", "logs", f"{broken}.log")
    assert f"log: {log}" in result.stdout, result.stdout
    with open(os.path.join(workdir, log)) as f:
        assert "f0.74_s2.state" in f.read()
    for run_id in (i for i in RUN_IDS if i.startswith("f0.7_")):
        assert summary(workdir, run_id)["complete"], run_id
        assert os.path.exists(os.path.join(results(workdir), "done", run_id))
    assert not os.path.exists(os.path.join(results(workdir), "table.csv"))

    os.remove(bad)
    assert_succeeded(run_workflow(workdir, tiny_config()))
    assert invocations(workdir, broken) == [("start", 0, None, 2), ("start", 0, TOTAL_STEPS, 0)]
    for run_id in RUN_IDS:
        assert [c[0] for c in invocations(workdir, run_id)] == ["start"] * (1 + (run_id == broken))
    assert table_text(workdir) == table_text(sweep)


def held_targets(workdir, run_ids):
    """{run id: the target a reversible run holds by its summary}."""
    return {i: summary(workdir, i)["parameters"][HELD[i.split("_")[1][1]][1] + "_target"] for i in run_ids}


def test_a_study_grows_without_starting_over(tmp_path):
    """Raising duration extends every run, the reversible ones at the targets
    they started at; a new replica computes only its own runs, at its forcing's
    held target; lowering duration is refused before any job, nothing lost."""
    workdir = str(tmp_path)
    config = tiny_config(forcing={"modes": [[2, -1]], "amplitudes": [0.7]}, fluctuation_tau=[])
    ids = [i for i in RUN_IDS if i.startswith("f0.7_")]
    reversible = [i for i in ids if "_m0_" not in i]
    spin_ups = ["f0.7_s1", "f0.7_s2"] + reversible
    assert_succeeded(run_workflow(workdir, config))
    targets = held_targets(workdir, reversible)
    with open(os.path.join(results(workdir), "targets", "f0.7.json")) as f:
        first_mean = json.load(f)

    longer = {**config, "duration": 0.5}
    assert_succeeded(run_workflow(workdir, longer))
    for run_id in ids:
        assert_computed_once(workdir, run_id, total=TOTAL_STEPS + 2048)
    for name in spin_ups:  # the starts are kept, not made again
        assert [c[0] for c in invocations(workdir, f"spinup-{name}")] == ["start"]
    with open(os.path.join(results(workdir), "targets", "f0.7.json")) as f:
        assert json.load(f) != first_mean  # the viscous mean moved ...
    assert held_targets(workdir, reversible) == targets  # ... the reversible runs did not
    for r in (r for r in read_table(workdir) if r["mode"] != "0"):
        assert float(r["target"]) == targets[f"f0.7_m{r['mode']}_s1"], r["id"]

    more = {**longer, "replicas": 3}
    before = {i: invocations(workdir, i) for i in ids}
    assert_succeeded(run_workflow(workdir, more))
    for run_id in ids:  # continued with nothing left to do, at most
        assert invocations(workdir, run_id)[:len(before[run_id])] == before[run_id]
        assert_computed_once(workdir, run_id, total=TOTAL_STEPS + 2048)
    added = [f"f0.7_m{m}_s3" for m in (0, 1, 3)]
    for run_id in added:
        assert_computed_once(workdir, run_id, total=TOTAL_STEPS + 2048)
    assert held_targets(workdir, added[1:]) == {i: targets[i[:-1] + "1"] for i in added[1:]}

    done = {i: summary(workdir, i) for i in ids + added}
    refused = run_workflow(workdir, {**more, "duration": 0.25})
    assert refused.returncode != 0
    assert ("config key 'duration': 0.25 time units is shorter than the 0.5 that the run f0.7_m0_s1 has already "
            "counted") in refused.stdout, refused.stdout
    assert "Select jobs to execute" not in refused.stdout
    assert {i: summary(workdir, i) for i in ids + added} == done


def test_retarget_command_starts_the_reversible_runs_at_the_current_mean(tmp_path):
    workdir = str(tmp_path)
    config = tiny_config(forcing={"modes": [[2, -1]], "amplitudes": [0.7]}, reversible=[1], replicas=1,
                         fluctuation_tau=[])
    assert_succeeded(run_workflow(workdir, config))
    assert_succeeded(run_workflow(workdir, {**config, "duration": 0.5}))  # the viscous mean moves
    old = summary(workdir, "f0.7_m1_s1")
    study = study_config.load(config, [os.path.join(workdir, "config.yaml")], default=None, repository=REPOSITORY)
    command = study_config.retarget_command(study, "f0.7")
    done = subprocess.run(command, shell=True, cwd=workdir, env=environment(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=240)
    assert done.returncode == 0, f"{command}\n{done.stdout}"
    with open(os.path.join(results(workdir), "targets", "f0.7.json")) as f:
        mean = json.load(f)["enstrophy"]["mean"]
    assert summary(workdir, "f0.7_m1_s1")["parameters"]["enstrophy_target"] == mean != old["parameters"][
        "enstrophy_target"]
    aside = os.path.join(results(workdir), "set-aside", "f0.7-1")
    with open(os.path.join(aside, "runs", "f0.7_m1_s1", "summary.json")) as f:
        assert json.load(f)["parameters"] == old["parameters"]  # set aside, not lost
    for log in ("f0.7_m1_s1.log", "f0.7_m1_s1.jobs", "spinup-f0.7_m1_s1.log", "spinup-f0.7_m1_s1.jobs"):
        assert os.path.isfile(os.path.join(aside, "logs", log)), log
    assert [c[0] for c in invocations(workdir, "f0.7_m1_s1")] == ["start"]  # the new run's own list of jobs
    assert_computed_once(workdir, "f0.7_m0_s1", total=TOTAL_STEPS + 2048)


def a_study_on_disk(workdir):
    """The files of a study with one forcing's viscous and reversible runs, by name only: its results directory."""
    study = results(workdir)
    for path in ("runs/f0.7_m0_s1/summary.json", "runs/f0.7_m1_s1/lock", "done/f0.7_m1_s1", "logs/f0.7_m1_s1.jobs",
                 "targets/f0.7.held.json", "runs/f0.74_m1_s1/summary.json"):
        os.makedirs(os.path.dirname(os.path.join(study, path)), exist_ok=True)
        with open(os.path.join(study, path), "w") as f:
            f.write("{}")
    return study


def snakemake_at_work(workdir):
    """A lock list of a Snakemake running on the study, as Snakemake writes it."""
    os.makedirs(os.path.join(workdir, ".snakemake", "locks"))
    with open(os.path.join(workdir, ".snakemake", "locks", "0.output.lock"), "w") as f:
        f.write("results/tiny/done/f0.7_m0_s1\nresults/tiny/table.csv\n")


def simulate_at_work(workdir):
    """A process holding the run's lock, as a simulate computing it does: it ends with the test."""
    lock = open(os.path.join(results(workdir), "runs", "f0.7_m1_s1", "lock"))
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


@pytest.mark.parametrize("arguments, situation, message", [
    (["STUDY", "*"], None, "not a point"),
    (["STUDY", "f0.7*"], None, "not a point"),
    (["STUDY", "f[0-9].7"], None, "not a point"),
    (["STUDY", "f0.70"], None, "not a point"),
    (["STUDY", "0.7"], None, "not a point"),
    (["STUDY", "f0.7/../../x"], None, "not a point"),
    (["STUDY", "f0.8"], None, "no reversible run of f0.8"),
    (["STUDY/runs", "f0.7"], None, "no runs/ directory"),
    (["STUDY"], None, "usage"),
    (["STUDY", "f0.7", "f0.74"], None, "usage"),
    (["STUDY", "f0.7"], snakemake_at_work, "a Snakemake is working on"),
    (["STUDY", "f0.7"], simulate_at_work, "a simulate is computing"),
])
def test_retarget_refuses_patterns_bad_input_and_live_studies(tmp_path, arguments, situation, message):
    workdir = str(tmp_path)
    study = a_study_on_disk(workdir)
    held = situation(workdir) if situation else None
    before = sorted(os.path.relpath(os.path.join(d, f), workdir) for d, _, fs in os.walk(workdir) for f in fs)
    done = subprocess.run(["/usr/bin/python3", os.path.join(REPOSITORY, "workflow", "scripts", "retarget.py"),
                           *[a.replace("STUDY", study) for a in arguments]],
                          capture_output=True, text=True, timeout=60)
    if held:
        held.close()
    assert done.returncode == 2 and message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr
    after = sorted(os.path.relpath(os.path.join(d, f), workdir) for d, _, fs in os.walk(workdir) for f in fs)
    assert after == before


def test_checkout_under_a_hostile_path_runs_the_study_and_no_command_from_it(sweep, tmp_path):
    """A checkout in a directory whose name holds a space and a command
    substitution: every rule runs, and the shell never runs the command."""
    checkout = hostile_checkout(str(tmp_path))
    workdir = str(tmp_path / "work")
    result = run_workflow(workdir, tiny_config(simulate=os.path.join(checkout, HOSTILE_SIMULATE)),
                          snakefile=os.path.join(checkout, "workflow", "Snakefile"))
    assert not planted_files(str(tmp_path), os.getcwd()), "a command ran from the checkout's path"
    assert_succeeded(result)
    assert table_text(workdir) == table_text(sweep)
    assert os.path.isfile(os.path.join(results(workdir), "report.md"))
    # Resumed from another checkout (the repository's, as `make results` does),
    # with params among the rerun triggers: no spin-up or run is computed again.
    again = run_workflow(workdir, tiny_config(), "--cores", "8", "--dry-run", "--rerun-triggers", "mtime", "params")
    assert again.returncode == 0, again.stdout
    assert not re.findall(r"^rule (spin_up|reversible_spin_up|run):", again.stdout, re.MULTILINE), again.stdout


def test_a_study_that_starts_from_another_takes_its_states_and_targets(sweep, tmp_path):
    """starts_from: the seeds' starts, the reversible runs' spun-up states and
    the held targets are the source study's, byte for byte; nothing is spun up."""
    workdir = str(tmp_path)
    shutil.copytree(results(sweep), os.path.join(workdir, "results", "tiny"))
    config = {k: v for k, v in tiny_config(study="tiny-spectra", starts_from="tiny", fluctuation_tau=[],
                                           reversible=[1]).items() if k not in ("spin_up", "reversible_spin_up")}
    assert_succeeded(run_workflow(workdir, config))
    source, copy = os.path.join(workdir, "results", "tiny"), os.path.join(workdir, "results", "tiny-spectra")
    assert not os.path.exists(os.path.join(copy, "spinup"))
    for name in sorted(os.listdir(os.path.join(copy, "states"))):
        assert filecmp.cmp(os.path.join(source, "states", name), os.path.join(copy, "states", name), shallow=False)
    for run_id in ("f0.7_m1_s1", "f0.74_m1_s2"):
        with open(os.path.join(copy, "runs", run_id, "summary.json")) as f:
            held = json.load(f)["parameters"]["enstrophy_target"]
        assert held == summary(sweep, run_id)["parameters"]["enstrophy_target"], run_id
