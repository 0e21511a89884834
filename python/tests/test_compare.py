"""The equivalence table on hand-made summaries: replicas combined by the
plain mean, differences in errors, n/a for what a run lacks, and refusals of
runs that cannot be compared."""
import csv
import json
import math
import subprocess

import numpy as np
import pytest

from conftest import command
from ns48 import compare, ensemble, layout
from ns48.files import InputError

SCRIPT = command("ns48-compare")
NU = layout.current().viscosity
FORCING = [{"k1": 2, "k2": -1, "re": 0.72, "im": 0.0}]


def summary(mode, seed=1, spectra=None, forcing=FORCING, **averages):
    return {"parameters": {"mode": mode, "seed": seed, "state_file": f"s{seed}.state", "forcing": forcing},
            "averages": {k: {"mean": m, "error": e, "reliable": r} for k, (m, e, r) in averages.items()},
            "spectra": spectra or {}}


def local_spectrum(largest, total, error):
    return {"local": {"largest": {"mean": largest, "error": error}, "sum": {"mean": total, "error": 48 * error},
                      "reliable": [True] * 48}}


VISCOUS = [summary(0, 1, local_spectrum(5.6, -0.24, 0.01), energy=(86.0, 1.0, True), friction=(NU, 0.0, True),
                   alfa=(1.1 * NU, 0.1 * NU, True), sigma=(0.19140625, 0.0, True)),
           summary(0, 2, local_spectrum(5.8, -0.22, 0.02), energy=(88.0, 2.0, True), friction=(NU, 0.0, True),
                   alfa=(0.9 * NU, 0.1 * NU, False), sigma=(0.19140625, 0.0, True))]
REVERSIBLE = summary(1, 1, energy=(80.0, 0.5, True), friction=(1.05 * NU, 0.06 * NU, True),
                     alfa=(1.0 * NU, 0.2 * NU, True))


def test_replicas_and_differences():
    groups = compare.group_by_equation([REVERSIBLE] + VISCOUS)
    assert list(groups) == ["viscous", "constant enstrophy"]
    rows = {q.name: (values, diffs) for q, values, diffs in compare.equivalence_table(groups).rows}
    energy = rows["E"][0]["viscous"]
    # The plain mean, not the error-weighted one (86.4), with sqrt(1 + 4) / 2.
    assert (energy.mean, energy.error, energy.spread, energy.runs) == pytest.approx((87.0, math.sqrt(5) / 2,
                                                                                   math.sqrt(2), 2))
    d = rows["E"][1]["constant enstrophy"]
    assert (d.delta, d.error, d.in_errors) == pytest.approx((-7.0, math.sqrt(1.5), -7.0 / math.sqrt(1.5)))
    friction = rows["friction_nu"][0]
    assert (friction["viscous"].mean, friction["viscous"].error) == (1.0, 0.0)
    d = rows["friction_nu"][1]["constant enstrophy"]
    assert (d.delta, d.error, d.in_errors) == pytest.approx((0.05, 0.06, 0.05 / 0.06))
    # A replica's error is flagged: the spread (of two values, one degree of freedom) makes the error.
    alfa = rows["alfa_nu"][0]["viscous"]
    assert (alfa.rule, alfa.dof, alfa.error) == (ensemble.SPREAD, 1, pytest.approx(0.1))
    # What a run lacks is n/a: no alfak anywhere, no sigma and no spectrum in the reversible run.
    assert rows["alfak_nu"][0]["viscous"] is None and rows["alfak_nu"][1]["constant enstrophy"] is None
    assert rows["sigma"][0]["viscous"].mean == 0.19140625 and rows["sigma"][0]["constant enstrophy"] is None
    pairing = rows["local_pairing"][0]["viscous"]
    assert (pairing.mean, pairing.error) == pytest.approx((-0.23 / 48, math.hypot(0.01, 0.02) / 2))
    assert rows["local_largest"][1]["constant enstrophy"] is None
    assert "lyapunov_largest" not in rows  # no run has that spectrum: no row


def test_combined_mean_is_the_reversible_target_to_the_bit():
    """The viscous mean that a reversible run is held at must not depend on
    the order the replicas come in."""
    means = [0.1, 0.2, 0.3, 1e16, -1e16]
    values = [ensemble.Value(m, 0.0) for m in means]
    combined = ensemble.combine(values).mean
    assert combined == math.fsum(means) / 5
    assert all(ensemble.combine([values[i] for i in order]).mean == combined
               for order in ([4, 3, 2, 1, 0], [2, 4, 0, 3, 1]))
    mean, error = ensemble.combine_arrays([[1.0, 2.0], [1.5, 2.5]], [[0.3, 0.4], [0.4, 0.3]])
    np.testing.assert_array_equal(mean, [1.25, 2.25])
    np.testing.assert_allclose(error, [0.25, 0.25], rtol=1e-15)


@pytest.mark.parametrize("runs, message", [
    ([REVERSIBLE], "no viscous run"),
    ([VISCOUS[0], summary(0, 2, forcing=[{"k1": 2, "k2": -1, "re": 0.8, "im": 0.0}])], "different forcings"),
    ([VISCOUS[0], {**VISCOUS[1], "parameters": {**VISCOUS[1]["parameters"], "steps": 3 * 4096}}],
     "the viscous runs are not replicas of one run: their steps differ"),
])
def test_runs_that_cannot_be_compared(runs, message):
    with pytest.raises(InputError, match=message):
        compare.group_by_equation(runs)


def test_command_line(tmp_path):
    paths = []
    for i, s in enumerate(VISCOUS + [REVERSIBLE]):
        (tmp_path / f"r{i}").mkdir()
        (tmp_path / f"r{i}" / "summary.json").write_text(json.dumps(s))
        paths.append(tmp_path / f"r{i}")
    (tmp_path / "old").mkdir()
    (tmp_path / "old" / "options").write_text("--mode 3\n")
    done = subprocess.run([*SCRIPT, *map(str, paths), str(tmp_path / "old"), "--csv", "t.csv",
                           "--markdown", "t.md"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "old: no summary.json" in done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == ("| quantity | viscous (2 runs) | constant enstrophy (1 run) | constant energy (1 run) "
                        "| constant enstrophy - viscous | in errors (p) | target's part "
                        "| constant energy - viscous | in errors (p) | target's part |")
    assert lines[2].startswith("| <E> | 87.0 +- 1.1 (spread 1.4; chi2 0.8/1) | 80.00 +- 0.50 | n/a "
                               "| -7.0 +- 1.2 | -5.7 (p 1.1e-08) ** | not measured | n/a | n/a | n/a |")
    assert "| <alfa(u)>/nu | 1.00 +- 0.10 (spread 0.14; chi2 2/1; t 1) |" in done.stdout
    assert "| <sigma> | 0.19140625 (exact) | n/a |" in done.stdout
    assert "**viscous: two runs only**: the spread of two values is no error estimate" in done.stdout
    assert (tmp_path / "t.md").read_text() == done.stdout
    table = list(csv.DictReader(open(tmp_path / "t.csv")))
    assert len(table) == 8 * 3 and table[0]["quantity"] == "<E>" and table[0]["name"] == "E"
    assert table[0]["rule"] == "per-run errors" and table[1]["significant"] == "True"
    assert float(table[0]["mean"]) == 87.0 and float(table[1]["in_errors"]) == pytest.approx(-7.0 / math.sqrt(1.5))
    done = subprocess.run([*SCRIPT, str(paths[2])], capture_output=True, text=True)
    assert done.returncode == 2 and "no viscous run" in done.stderr


@pytest.mark.parametrize("mean, error, text", [
    (85.7, 0.2, "85.70 +- 0.20"),
    (-0.0047484, 3.4e-6, "-0.0047484 +- 0.0000034"),
    (0.19140625, 0.0, "0.19140625 (exact)"),
    # A held target carries the rounding of its samples, not an error.
    (85.727767402635848271, 2.4e-17, "85.7277674 (exact)"),
    (-0.00398763020834200, 6.3e-16, "-0.003987630208 (exact)"),
    (1.5, math.nan, "1.5 +- ?"),
])
def test_format_value(mean, error, text):
    assert compare.format_value(mean, error) == text


def test_a_held_average_is_never_listed_as_unreliable():
    held = summary(1, energy=(85.0, 0.3, False), enstrophy=(156.1262808543, 4.9e-17, False),
                   friction=(NU, 0.0, False))
    assert compare.unreliable(held) == ["energy"]


def held(summary_, target):
    """A constant-enstrophy run held at `target`."""
    return {**summary_, "parameters": {**summary_["parameters"], "enstrophy_target": target}}


# Three viscous replicas whose <E> and <En> move together (correlation 1):
# E - En / 3 is the same in every replica.
VISCOUS_3 = [summary(0, seed, energy=(e, 0.1, False), enstrophy=(en, 0.1, False))
             for seed, e, en in ((1, 84.0, 150.0), (2, 86.0, 156.0), (3, 88.0, 162.0))]
SE_E = 2 / math.sqrt(3)  # the viscous <E>'s error from the spread; that of <En> is 3 SE_E


def reversible_at(slope, targets=(156.0, 156.0, 156.0, 150.0, 162.0)):
    """Constant-enstrophy runs whose <E> moves by `slope` per unit of target."""
    return [held(summary(1, seed, energy=(85.0 + slope * (t - 156.0), 0.5, True), enstrophy=(t, 0.0, False)), t)
            for seed, t in enumerate(targets, 1)]


@pytest.mark.parametrize("slope, viscous_error", [
    # The viscous replicas' E follows their En as the reversible E follows its target: the target's error cancels.
    (1 / 3, 0.0),
    # The opposite slope: the two add up in full, (SE_E + SE_E), not in quadrature.
    (-1 / 3, 2 * SE_E),
])
def test_target_error_and_its_correlation_in_a_difference(slope, viscous_error):
    table = compare.equivalence_table(compare.group_by_equation(VISCOUS_3 + reversible_at(slope)))
    values, diffs = next((v, d) for q, v, d in table.rows if q.name == "E")
    assert len(table.compared["constant enstrophy"]) == 3 and table.others["constant enstrophy"] == 2
    d = diffs["constant enstrophy"]
    reversible_error = math.sqrt(3 * 0.25) / 3  # three reliable runs that agree: per-run errors
    assert values["constant enstrophy"].error == pytest.approx(reversible_error)
    assert d.target_error == pytest.approx(abs(slope) * 3 * SE_E)
    assert d.correlation == pytest.approx(1.0)
    assert d.error == pytest.approx(math.hypot(reversible_error, viscous_error), abs=1e-12)
    assert d.delta == pytest.approx(-1.0)
    text = compare.markdown(table)
    assert f"| {d.target_error:.2g} |" in text and "2 run(s) at other targets measure the slopes" in text


def test_target_part_without_runs_at_other_targets():
    table = compare.equivalence_table(compare.group_by_equation(VISCOUS_3 + reversible_at(0.0, (156.0,) * 3)))
    rows = {q.name: d["constant enstrophy"] for q, _, d in table.rows}
    assert math.isnan(rows["E"].target_error) and rows["E"].error == pytest.approx(math.hypot(0.5 / math.sqrt(3),
                                                                                             SE_E))
    text = compare.markdown(table)
    assert "| not measured |" in text and "| held |" in text and "not measured" in compare.target_lines(table)[0]
    assert compare.warnings(table) == []


@pytest.mark.parametrize("target, off", [
    (156.0, False),
    (166.0, False),  # 2.9 errors, but with 2 degrees of freedom p = 0.10
    (190.0, True),   # 9.8 errors: p = 0.01
])
def test_targets_the_viscous_mean_does_not_support(tmp_path, target, off):
    runs = VISCOUS_3 + reversible_at(0.0, (target,) * 3)
    table = compare.equivalence_table(compare.group_by_equation(runs))
    check = table.targets["constant enstrophy"]
    assert check.in_errors == pytest.approx((target - 156.0) / (3 * SE_E))
    assert check.off is off and bool(compare.warnings(table)) is off
    paths = []
    for i, s in enumerate(runs):
        paths.append(tmp_path / f"r{i}.json")
        paths[-1].write_text(json.dumps(s))
    done = subprocess.run([*SCRIPT, *map(str, paths)], capture_output=True, text=True)
    assert done.returncode == 0
    assert ("does not support that target" in done.stderr) is off
    assert ("**Warning:** constant enstrophy: held at En = " in done.stdout) is off


def test_the_replicas_target_is_the_one_most_runs_hold():
    """A study grown after its reversible runs started moves the viscous mean:
    a single sensitivity run's target can come nearer to it than the replicas'
    own, and the point must still combine the replicas."""
    replicas, below, above = 50.22, 49.29, 51.14
    targets = [below, above] + [replicas] * 8
    assert compare.replicas_target(targets, viscous_mean=50.9) == replicas
    assert compare.replicas_target([below, above], viscous_mean=50.9) == above  # equals: the nearest
