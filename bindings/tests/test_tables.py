"""The library's tables as the module exports them: the friction modes are
the rows simulate describes in run-format.json, read-only, and each holding
row's step lands on its default target."""
import json
import os
import subprocess

import pytest

import ns48_solver as ns
from conftest import attractor, forcing


def test_friction_modes_are_the_rows_of_the_run_description():
    path = os.environ.get("NS48_SIMULATE")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("NS48_SIMULATE does not name the simulate program (set by ctest)")
    described = json.loads(subprocess.run([path, "--run-format"], capture_output=True, text=True,
                                          check=True).stdout)["constants"]["friction_modes"]
    assert [dict(row) for row in ns.friction_modes] == described


def test_friction_modes_are_read_only():
    with pytest.raises(TypeError):
        ns.friction_modes[1]["default_target"] = 1.0
    assert isinstance(ns.friction_modes, tuple)


@pytest.mark.parametrize("row", [r for r in ns.friction_modes if r["holds"]], ids=lambda r: r["equation"])
def test_a_holding_mode_holds_its_quantity_at_its_default_target(row):
    u = attractor(0)
    ns.rk(u, forcing(), row["mode"], steps=8)
    held = ns.energy_enstrophy(u)[0 if row["holds"] == "energy" else 1]
    assert held == pytest.approx(row["default_target"], rel=1e-13)
