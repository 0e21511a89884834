"""Exponent spectra of a run: values with errors, pair half-sums, pairing constant."""
import math

import numpy as np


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
