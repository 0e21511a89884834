"""Shared fixtures: random states, state files, and runs of the real simulate
(its path comes from NS48_SIMULATE; the tests that need it skip without it)."""
import inspect
import os
import subprocess
import sys

import numpy as np
import pytest

import ns48_build
from ns48 import layout

UNIT = layout.current().steps_per_time_unit  # steps per time unit

UPPER_HALF = [(k1, k2) for k1 in range(4) for k2 in range(-3, 4) if k1 > 0 or k2 > 0]


def random_state(seed):
    """A real state: random upper half plane, lower half its conjugate."""
    rng = np.random.default_rng(seed)
    u = np.zeros((7, 7), dtype=complex)
    for k1, k2 in UPPER_HALF:
        z = complex(rng.normal(), rng.normal())
        u[k1 + 3, k2 + 3] = z
        u[3 - k1, 3 - k2] = z.conjugate()
    return u


def write_state(path, u, header="# test state", modes=UPPER_HALF):
    """A state file of `u` in hex floats."""
    lines = [header] + [f"u {k1} {k2} {u[k1 + 3, k2 + 3].real.hex()} {u[k1 + 3, k2 + 3].imag.hex()}"
                        for k1, k2 in modes]
    path.write_text("\n".join(lines) + "\n")
    return path


PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
COMMANDS = sorted(ns48_build.commands())  # the package's commands, ns48-*


def command(name):
    """The command line of the command `name` (ns48-render) with this Python,
    from the package on PYTHONPATH (ctest sets it)."""
    return [sys.executable, "-m", "ns48.commands." + name[len("ns48-"):].replace("-", "_")]


def simulate_path():
    path = os.environ.get("NS48_SIMULATE")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("NS48_SIMULATE does not name the simulate program (set by ctest)")
    return path


def run_simulate(out, *args):
    """Runs simulate into `out`; fails the test with its output if it fails."""
    done = subprocess.run([simulate_path(), "--quiet", "--out", str(out), *args],
                          capture_output=True, text=True)
    assert done.returncode == 0, f"simulate {' '.join(args)} failed:\n{done.stdout}{done.stderr}"
    return out


@pytest.fixture(scope="session")
def real_run(tmp_path_factory):
    """One time unit of a constant-enstrophy run with every output of today's simulate."""
    return run_simulate(tmp_path_factory.mktemp("run") / "r", "--mode", "1", "--steps", str(UNIT),
                        "--block", "1024", "--sample", "512", "--convergence-every", "0.25")


# What marks a test that runs a program of this build (simulate, pairing,
# histogram) or installs the package: it uses one of these names, itself or
# through its fixtures. The others are the fast subset, `-m "not runs"`.
RUNS_PROGRAMS = ("run_simulate", "simulate_path", "real_run", "NS48_PAIRING", "NS48_HISTOGRAM", "pip")


def _source(function):
    try:
        return inspect.getsource(function)
    except (OSError, TypeError):
        return ""


def pytest_configure(config):
    config.addinivalue_line("markers", "runs: the test runs a program of this build or installs the package")


def pytest_collection_modifyitems(items):
    for item in items:
        functions = [getattr(item, "function", None)]
        functions += [d.func for defs in item._fixtureinfo.name2fixturedefs.values() for d in defs]
        if any(word in _source(f) for f in functions for word in RUNS_PROGRAMS):
            item.add_marker(pytest.mark.runs)
