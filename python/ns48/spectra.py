"""Spectra of a run: the exponents (errors, pair half-sums, pairing constant) and the energy by shells."""
import math

import numpy as np

from . import flow
from .run import SPECTRUM_KINDS

KINDS = SPECTRUM_KINDS  # "local", "lyapunov", in the order the plots show them


def spectrum(run, kind):
    """(exponents, errors) of spectrum `kind` ("local" or "lyapunov"): from
    summary.json when it has them (errors may be None), else from the
    spectrum file (errors None); None when the run has neither."""
    entry = ((run.summary or {}).get("spectra") or {}).get(kind)
    if entry and "exponents" in entry:
        errors = entry.get("errors")
        return np.array(entry["exponents"], float), None if errors is None else np.array(errors, float)
    if kind in run.spectra:
        return run.spectra[kind], None
    return None


def half_sums(exponents, errors=None):
    """(lambda_j + lambda_{47-j}) / 2 for j = 0 ... 23, and their errors
    (1/2) sqrt(e_j^2 + e_{47-j}^2), which treat the two exponents' errors as
    independent (None without errors)."""
    pairs = (exponents[:24] + exponents[::-1][:24]) / 2
    if errors is None:
        return pairs, None
    return pairs, np.hypot(errors[:24], errors[::-1][:24]) / 2


def pairing_constant(run, kind):
    """(mean of the half-sums = sum / 48, its error): the error is the
    summary's error of the sum / 48 (which knows the exponents' correlations),
    else sqrt(sum e_j^2) / 48 from independent errors, else NaN."""
    found = spectrum(run, kind)
    if found is None:
        return None
    exponents, errors = found
    total = (((run.summary or {}).get("spectra") or {}).get(kind) or {}).get("sum")
    if total and "error" in total:
        return float(exponents.sum()) / 48, float(total["error"]) / 48
    error = math.sqrt(float(np.sum(errors**2))) / 48 if errors is not None else math.nan
    return float(exponents.sum()) / 48, error


def format_constant(constant, error):
    return f"{constant:.6g} +- {error:.2g}" if math.isfinite(error) else f"{constant:.6g} (no error estimate)"


def energy_spectrum(run):
    """(|k|^2 shells, mean energy per shell, errors or None, where it came from):
    summary.json's energy_spectrum, else the mean of the shells file, of the
    snapshots, or the final state; None when the run has none of them."""
    entry = (run.summary or {}).get("energy_spectrum")
    if entry and "mean" in entry:
        errors = entry.get("error")
        return (np.array(entry["k2"]), np.array(entry["mean"], float),
                None if errors is None else np.array(errors, float), "run average")
    history = shell_history(run)
    if history is not None:
        return np.array(flow.SHELLS), history[1].mean(axis=0), None, history[2] + " mean, no error estimate"
    if run.state is not None:
        return np.array(flow.SHELLS), flow.shell_energies(run.state), None, "final state"
    return None


def shell_history(run):
    """(t, rows x 9 shell energies, source) from the shells file or the snapshots, or None."""
    if run.shells is not None:
        t = run.shells["t"]
        return t, np.column_stack([run.shells[f"E({s})"] for s in flow.SHELLS]), "shells"
    if run.snapshots:
        return (np.array([t for _, t, _ in run.snapshots]),
                np.array([flow.shell_energies(u) for _, _, u in run.snapshots]), "snapshots")
    return None
