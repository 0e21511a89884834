"""The equivalence table on hand-made summaries: replicas combined by their
weighted mean, differences in errors, n/a for what older runs lack."""
import csv
import json
import math
import os
import subprocess

import pytest

from ns48 import compare

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "bin", "ns48-compare")
NU = 2.0**-11


def summary(mode, **averages):
    return {"parameters": {"mode": mode},
            "averages": {k: {"mean": m, "error": e, "reliable": r} for k, (m, e, r) in averages.items()}}


VISCOUS = [summary(0, energy=(86.0, 1.0, True), friction=(NU, 0.0, True), alfa=(1.1 * NU, 0.1 * NU, True)),
           summary(2, energy=(88.0, 1.0, True), friction=(NU, 0.0, True), alfa=(0.9 * NU, 0.1 * NU, False))]
REVERSIBLE = summary(1, energy=(80.0, 0.5, True), friction=(1.05 * NU, 0.06 * NU, True), alfa=(1.0 * NU, 0.2 * NU, True))


def test_replicas_and_differences():
    groups = compare.group_by_equation([REVERSIBLE] + VISCOUS)
    assert list(groups) == ["viscous", "constant enstrophy"]
    rows = {label: (values, diffs) for label, values, diffs in compare.equivalence_table(groups)}
    energy = rows["<E>"][0]["viscous"]
    assert (energy.mean, energy.error, energy.spread, energy.runs) == pytest.approx((87.0, math.sqrt(0.5), math.sqrt(2), 2))
    delta, error, in_errors = rows["<E>"][1]["constant enstrophy"]
    assert (delta, error, in_errors) == pytest.approx((-7.0, math.sqrt(0.75), -7.0 / math.sqrt(0.75)))
    friction = rows["<friction>/nu"][0]
    assert (friction["viscous"].mean, friction["viscous"].error) == (1.0, 0.0)
    assert rows["<friction>/nu"][1]["constant enstrophy"] == pytest.approx((0.05, 0.06, 0.05 / 0.06))
    assert rows["<alfa(u)>/nu"][0]["viscous"].reliable is False
    assert rows["<alfak(u)>/nu"][0]["viscous"] is None and rows["<alfak(u)>/nu"][1]["constant enstrophy"] is None


def test_combine_with_unknown_errors():
    values = [compare.Value(1.0, math.nan), compare.Value(3.0, 0.5)]
    combined = compare.combine(values)
    assert combined.mean == 2.0 and math.isnan(combined.error)
    assert compare.combine([compare.Value(1.0, 0.1), None]) is None


def test_command_line(tmp_path):
    paths = []
    for i, s in enumerate(VISCOUS + [REVERSIBLE]):
        (tmp_path / f"r{i}").mkdir()
        (tmp_path / f"r{i}" / "summary.json").write_text(json.dumps(s))
        paths.append(tmp_path / f"r{i}")
    (tmp_path / "old").mkdir()
    (tmp_path / "old" / "options").write_text("--mode 3\n")
    done = subprocess.run(["/usr/bin/python3", SCRIPT, *map(str, paths), str(tmp_path / "old"), "--csv", "t.csv",
                           "--markdown", "t.md"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "old: no summary.json" in done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == ("| quantity | viscous (2 runs) | constant enstrophy (1 run) | constant energy (1 run) "
                        "| constant enstrophy - viscous | in errors | constant energy - viscous | in errors |")
    assert lines[2].startswith("| <E> | 87.00 +- 0.71 (spread 1.4) | 80.00 +- 0.50 | n/a | -7.00 +- 0.87 | -8.1 | n/a | n/a |")
    assert "| <alfa(u)>/nu | 1.000 +- 0.071 * (spread 0.14) |" in done.stdout
    assert (tmp_path / "t.md").read_text() == done.stdout
    table = list(csv.DictReader(open(tmp_path / "t.csv")))
    assert len(table) == 6 * 3 and table[0]["quantity"] == "<E>" and float(table[1]["in_errors"]) == pytest.approx(-8.0829, abs=1e-4)
    done = subprocess.run(["/usr/bin/python3", SCRIPT, str(paths[2])], capture_output=True, text=True)
    assert done.returncode == 2 and "no viscous run" in done.stderr
