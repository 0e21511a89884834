"""Shared fixtures of the tests of the module ns48_solver: the shipped
attractor state, the default forcing, and runs of the real simulate (paths
from NS48_EXAMPLES and NS48_SIMULATE, set by ctest)."""
import os
import pathlib
import subprocess

import pytest

import ns48_solver as ns

EXAMPLES = pathlib.Path(os.environ.get("NS48_EXAMPLES", pathlib.Path(__file__).parents[2] / "examples"))
ATTRACTOR = EXAMPLES / "attractor.state"


def forcing():
    """The default forcing of simulate: F(2, -1) = F(-2, 1) = 0.72."""
    F = ns.Field()
    F.set_pair(2, -1, 0.72)
    return F


def attractor(mode):
    """The shipped attractor state as simulate starts from it in `mode`."""
    u = ns.read_state_file(ATTRACTOR)
    ns.rescale(u, mode)
    return u


def simulate(out, *args):
    path = os.environ.get("NS48_SIMULATE")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("NS48_SIMULATE does not name the simulate program (set by ctest)")
    done = subprocess.run([path, "--quiet", "--out", str(out), *args], capture_output=True, text=True)
    assert done.returncode == 0, f"simulate {' '.join(args)} failed:\n{done.stdout}{done.stderr}"
    return out
