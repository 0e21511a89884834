"""Reading run directories: through the project's package ns48 (python/ns48)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "python"))
import ns48  # noqa: E402,F401
from ns48 import cli, compare, ensemble, status  # noqa: E402,F401


def summary_path(directory):
    return os.path.join(directory, "summary.json")


def load_summary(directory):
    """The run's summary.json as a dict; unknown numbers (null) are NaN."""
    return ns48.read_summary(summary_path(directory))
