"""ns48: read the run directories of simulate and look at the flow.

numpy only; the plotting lives in ns48.plots (matplotlib).
"""
from .files import (FormatError, InputError, read_columns, read_convergence, read_options, read_pairing,
                    read_parameter_sheet, read_series, read_spectrum, read_state, read_summary, write_state)
from .run import Run, load_run, read_snapshots

__all__ = ["FormatError", "InputError", "Run", "load_run", "read_columns", "read_convergence", "read_options",
           "read_pairing", "read_parameter_sheet", "read_series", "read_snapshots", "read_spectrum",
           "read_state", "read_summary", "write_state"]
