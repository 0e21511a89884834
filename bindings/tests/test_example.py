"""The example script runs and prints an exponent of the size simulate gives."""
import pathlib
import re
import subprocess
import sys

SCRIPT = pathlib.Path(__file__).parents[2] / "examples" / "python" / "largest_lyapunov.py"


def test_largest_lyapunov_example_runs():
    done = subprocess.run([sys.executable, str(SCRIPT), "--time", "0.5"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    found = re.search(r"exponent over 0.5 time units: (\S+) \+- (\S+)", done.stdout)
    assert found, done.stdout
    assert 0.2 < float(found[1]) < 5
