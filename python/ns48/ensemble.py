"""Replicas: independent runs of the same parameters with different seeds.

One rule combines their averages, everywhere in the project (the
equivalence table, the study's table, the reversible runs' target, the
plots): the plain mean of the replicas' means, with the standard error
sqrt(sum of squared errors) / n. The plain mean is what a reversible run is
held at, so the viscous value the table shows is exactly that target; it
weights every replica alike, which is right for replicas of equal length.
"""
import math
from dataclasses import dataclass

import numpy as np

# Parameters in which replicas differ: all others must agree.
REPLICA_PARAMETERS = {"seed", "state_file"}


@dataclass
class Value:
    """A mean with its standard error (NaN: unknown); spread: the standard
    deviation of the replica means (NaN for one run); reliable: every
    replica's error could be trusted."""
    mean: float
    error: float
    spread: float = math.nan
    runs: int = 1
    reliable: bool = True


def combine(values):
    """The replicas' Values as one: the plain mean of their means (math.fsum,
    so independent of their order to the last bit) and the error
    sqrt(sum e_i^2) / n. A mean or an error that is not finite makes the
    combined one NaN; None when a replica lacks the value."""
    if not values or any(v is None for v in values):
        return None
    n = len(values)
    means = [v.mean for v in values]
    errors = [v.error for v in values]
    mean = math.fsum(means) / n if all(math.isfinite(m) for m in means) else math.nan
    error = math.sqrt(math.fsum(e * e for e in errors)) / n if all(math.isfinite(e) for e in errors) else math.nan
    spread = float(np.std(means, ddof=1)) if n > 1 and math.isfinite(mean) else math.nan
    return Value(mean, error, spread, n, all(v.reliable for v in values))


def combine_arrays(means, errors=None):
    """Element by element, the same rule: (mean, error) arrays from the
    replicas' arrays (one row per replica); errors None: unknown (NaN)."""
    means = np.asarray(means, float)
    errors = np.full_like(means, np.nan) if errors is None else np.asarray(errors, float)
    combined = [combine([Value(m, e) for m, e in zip(ms, es)]) for ms, es in zip(means.T, errors.T)]
    return np.array([c.mean for c in combined]), np.array([c.error for c in combined])


def replica_key(parameters):
    """What replicas share: the run's parameters without the seed and the
    initial state, as a hashable value."""
    return repr(sorted((k, v) for k, v in parameters.items() if k not in REPLICA_PARAMETERS))
