"""The package installed the way Python users install it: pip, without
downloads, into a virtual environment that sees Debian's numpy, scipy and
matplotlib, from a copy of python/. Its commands and every submodule then
work with no PYTHONPATH."""
import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

import ns48
from conftest import COMMANDS, PACKAGE



@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A virtual environment with the package installed (pip install -e): its bin directory."""
    if importlib.util.find_spec("pip") is None or importlib.util.find_spec("venv") is None:
        pytest.skip("pip or venv is missing (Debian: apt-get install python3-pip python3-venv)")
    root = tmp_path_factory.mktemp("install")
    source = root / "python"
    shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info", "build"))
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", str(root / "venv")],
                   check=True)
    python = str(root / "venv" / "bin" / "python")
    done = subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-index", "-e",
                           str(source)], capture_output=True, text=True, env=clean_environment())
    assert done.returncode == 0, done.stdout + done.stderr
    return root / "venv" / "bin"


def clean_environment():
    return {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}


def test_every_command_is_installed_and_answers_help(venv, tmp_path):
    for command in COMMANDS:
        done = subprocess.run([str(venv / command), "--help"], capture_output=True, text=True, cwd=tmp_path,
                              env=clean_environment())
        assert done.returncode == 0, f"{command}: {done.stderr}"
        assert done.stdout.startswith(f"usage: {command} ") and done.stdout.count("usage:") == 1, done.stdout


def test_render_help_names_every_option(venv, tmp_path):
    text = subprocess.run([str(venv / "ns48-render"), "--help"], capture_output=True, text=True, cwd=tmp_path,
                          env=clean_environment()).stdout
    options = text.split("\noptions:\n")[1]
    for option in ("--out DIR", "--grid N", "--velocity", "--last", "--animation FILE", "--no-animation", "--fps F"):
        line = next(x for x in options.splitlines() if x.strip().startswith(option))
        assert len(line.split(option, 1)[1].strip()) > 10 or "{" in line, f"{option} has no help: {line!r}"


def test_bad_input_through_an_entry_point(venv, tmp_path):
    done = subprocess.run([str(venv / "ns48-status"), str(tmp_path / "missing")], capture_output=True, text=True,
                          cwd=tmp_path, env=clean_environment())
    assert done.returncode == 2 and done.stderr.startswith("ns48-status: "), done.stderr


def test_import_gives_every_submodule(venv, tmp_path):
    check = ("import ns48, types; "
             "assert all(isinstance(getattr(ns48, m), types.ModuleType) for m in ns48.SUBMODULES); "
             "print(ns48.__file__)")
    done = subprocess.run([str(venv / "python"), "-c", check], capture_output=True, text=True, cwd=tmp_path,
                          env=clean_environment())
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().startswith(str(venv.parent.parent / "python")), done.stdout


def test_submodules_listed_are_the_package_files():
    files = {name[:-3] for name in os.listdir(os.path.dirname(ns48.__file__))
             if name.endswith(".py") and name != "__init__.py"}
    assert set(ns48.SUBMODULES) == files | {"commands"}
