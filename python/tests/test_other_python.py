"""The package under an interpreter that is not Debian's (the first python3
on PATH when it is a pyenv or conda one): installed by pip into its own
venv, offline. Where that venv sees numpy, scipy and matplotlib (Debian's,
through a .pth, when the Python versions match) the commands and load_run
work; without them each command says in one line what is missing. A clone
named ns48 in the working directory does not shadow the package."""
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

from conftest import COMMANDS, PACKAGE

DEBIAN = "/usr/bin/python3"
DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
TREE = os.path.dirname(os.path.abspath(PACKAGE))


def environment():
    return {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}


def probe(python):
    """(sys.executable, "3.11") of `python`, or None when it does not run."""
    try:
        done = subprocess.run([python, "-c", "import sys; print(sys.executable, '%d.%d' % sys.version_info[:2])"],
                              capture_output=True, text=True, timeout=60, env=environment())
    except OSError:
        return None
    return tuple(done.stdout.split()) if done.returncode == 0 else None


@pytest.fixture(scope="module")
def other_python():
    """The real path and version of the first python3 on PATH that is not Debian's nor the one running the tests."""
    ours = {os.path.realpath(p) for p in (DEBIAN, sys.executable) if os.path.exists(p)}
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        found = probe(os.path.join(directory, "python3"))
        if found and os.path.realpath(found[0]) not in ours:
            return found
    pytest.skip("no python3 other than Debian's on PATH")


def make_venv(python, root, with_debian_packages):
    """A venv of `python` (no system packages) with the package installed from a copy: its bin directory."""
    source = root / "python"
    shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info", "build"))
    done = subprocess.run([python, "-m", "venv", str(root / "venv")], capture_output=True, text=True, timeout=300,
                          env=environment())
    if done.returncode != 0:
        pytest.skip(f"{python} cannot make a venv: {done.stderr.strip().splitlines()[-1:]}")
    bin_dir = root / "venv" / "bin"
    if with_debian_packages:
        site = subprocess.run([str(bin_dir / "python"), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                              capture_output=True, text=True, check=True).stdout.strip()
        with open(os.path.join(site, "debian.pth"), "w") as f:
            f.write(DEBIAN_PACKAGES + "\n")
    done = subprocess.run([str(bin_dir / "python"), "-m", "pip", "install", "--quiet", "--no-index",
                           *([] if with_debian_packages else ["--no-deps"]), "-e", str(source)],
                          capture_output=True, text=True, timeout=300, env=environment())
    assert done.returncode == 0, done.stdout + done.stderr
    return bin_dir


@pytest.fixture(scope="module")
def venv_with_packages(other_python, tmp_path_factory):
    executable, version = other_python
    debian = sysconfig.get_python_version()
    if not os.path.exists(DEBIAN) or version != debian:
        pytest.skip(f"{executable} is Python {version}; Debian's modules are built for {debian}")
    return make_venv(executable, tmp_path_factory.mktemp("other-with"), with_debian_packages=True)


@pytest.fixture(scope="module")
def venv_without_packages(other_python, tmp_path_factory):
    bin_dir = make_venv(other_python[0], tmp_path_factory.mktemp("other-without"), with_debian_packages=False)
    if probe(str(bin_dir / "python")) and subprocess.run([str(bin_dir / "python"), "-c", "import numpy"],
                                                         capture_output=True).returncode == 0:
        pytest.skip(f"{other_python[0]} has numpy of its own")
    return bin_dir


def test_commands_and_load_run_under_another_python(venv_with_packages, real_run, tmp_path):
    for command in COMMANDS:
        done = subprocess.run([str(venv_with_packages / command), "--help"], capture_output=True, text=True,
                              cwd=tmp_path, env=environment())
        assert done.returncode == 0 and done.stdout.startswith(f"usage: {command} "), f"{command}: {done.stderr}"
    check = ("import sys, ns48; r = ns48.load_run(sys.argv[1]); "
             "print(ns48.__file__); print(sys.base_prefix); print(len(r.spectra['lyapunov']))")
    done = subprocess.run([str(venv_with_packages / "python"), "-c", check, str(real_run)], capture_output=True,
                          text=True, cwd=tmp_path, env=environment())
    assert done.returncode == 0, done.stderr
    location, base, exponents = done.stdout.split()
    assert location.startswith(str(venv_with_packages.parent.parent / "python")) and exponents == "48"
    assert os.path.realpath(base) != os.path.realpath(sys.base_prefix)


def test_missing_modules_are_named_in_one_line(venv_without_packages, tmp_path):
    for command in [[str(venv_without_packages / "ns48-status"), "x"],
                    [str(venv_without_packages / "python"), "-m", "ns48.commands.plot_run", "x"]]:
        done = subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, env=environment())
        assert done.returncode == 2 and "Traceback" not in done.stderr, done.stderr
        assert len(done.stderr.strip().splitlines()) == 1 and "needs numpy" in done.stderr, done.stderr
        assert "/usr/bin/python3" in done.stderr
    done = subprocess.run([str(venv_without_packages / "python"), "-c", "import ns48"], capture_output=True,
                          text=True, cwd=tmp_path, env=environment())
    assert done.returncode == 1 and done.stderr.strip().splitlines()[-1].startswith("ImportError: ns48 needs numpy")


@pytest.mark.parametrize("pythonpath", [None, "package"])
def test_a_clone_named_ns48_in_the_working_directory_does_not_shadow(tmp_path, pythonpath):
    """Run from the directory that holds a clone named ns48: without
    PYTHONPATH the clone's own package loads, with it the one it names."""
    clone = tmp_path / "ns48"
    clone.mkdir()
    shutil.copy(os.path.join(TREE, "__init__.py"), clone)
    shutil.copytree(PACKAGE, clone / "python", ignore=shutil.ignore_patterns("tests", "__pycache__"))
    env = environment()
    expected = clone / "python" / "ns48"
    if pythonpath:
        env["PYTHONPATH"] = os.path.abspath(PACKAGE)
        expected = os.path.join(os.path.abspath(PACKAGE), "ns48")
    done = subprocess.run([sys.executable, "-c", "import ns48; print(ns48.__file__); ns48.load_run; ns48.layout"],
                          capture_output=True, text=True, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == os.path.join(str(expected), "__init__.py")
