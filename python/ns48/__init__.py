"""ns48: read the run directories of simulate and look at the flow.

The readers need numpy; the statistics need scipy, through
ns48.distributions alone; the plotting lives in ns48.plots (matplotlib),
the errors in ns48.errors. Every submodule
is an attribute of the package, imported when first used (so that
`import ns48` stays light and chooses no matplotlib backend).
"""
import importlib

from .dependencies import require as _require

_require()  # before the modules that import numpy

from .errors import FormatError, InputError
from .files import (read_columns, read_convergence, read_options, read_pairing,
                    read_parameter_sheet, read_series, read_spectrum, read_state, read_summary, write_state)
from .labelled import load_study
from .run import Run, load_run, read_snapshots

SUBMODULES = ("balance", "cli", "clv", "commands", "compare", "dependencies", "distributions", "drift", "ensemble",
              "equivalence", "errors", "files", "flow", "fluctuation", "labelled", "layout", "pairing", "plots",
              "render", "run", "safe_files", "spectra", "status", "study", "verdicts", "version")

__all__ = ["FormatError", "InputError", "Run", "load_run", "load_study", "read_columns", "read_convergence", "read_options",
           "read_pairing", "read_parameter_sheet", "read_series", "read_snapshots", "read_spectrum",
           "read_state", "read_summary", "write_state"]


def __getattr__(name):
    if name in SUBMODULES:
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(SUBMODULES))
