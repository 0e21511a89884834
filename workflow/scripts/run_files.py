"""Reading run directories: through the project's package ns48 (python/ns48),
found on PYTHONPATH (the Snakefile sets it for its jobs) or installed."""
import os

import ns48  # noqa: F401
from ns48 import cli, compare, ensemble, layout, status  # noqa: F401


def summary_path(directory):
    return os.path.join(directory, layout.of_run(directory).name("summary"))


def load_summary(directory):
    """The run's summary.json as a dict; unknown numbers (null) are NaN."""
    return ns48.read_summary(summary_path(directory))
