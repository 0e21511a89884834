"""Replicas: independent runs of the same parameters with different seeds.

One rule combines their averages, everywhere in the project (the
equivalence table, the study's table, the reversible runs' target, the
plots). The combined mean is the plain mean of the replicas' means: it is
what a reversible run is held at, so the viscous value the table shows is
exactly that target, and it weights every replica alike, which is right for
replicas of equal length. Its error:

- one run: the run's own error;
- two or more: the per-run errors combined, sqrt(sum e_i^2) / n, where every
  replica's error is reliable and the replica means agree with them (the
  chi-squared of the means about their error-weighted mean, n - 1 degrees
  of freedom, not beyond the 2-error level); otherwise the between-replica
  standard error, the standard deviation of the replica means (ddof = 1)
  over sqrt(n), with n - 1 degrees of freedom of the Student-t
  distribution. Per-run errors of short runs are often several times too
  small; the spread does not depend on them, only on the replicas being
  independent.

Two replicas are flagged either way: the spread of two values is no error
estimate (one degree of freedom: its 95 % interval is 12.7 errors wide on
either side), and their chi-squared hardly tests the per-run errors.
"""
import math
from dataclasses import dataclass

import numpy as np

from .distributions import SIGNIFICANCE, chi2_tail

# Parameters in which replicas differ: all others must agree.
REPLICA_PARAMETERS = {"seed", "state_file"}

# How a combined error was made (Value.rule).
ONE_RUN, PER_RUN, SPREAD = "one run", "per-run errors", "spread"
TWO_RUNS_REASON = "the spread of two values is no error estimate"


@dataclass
class Value:
    """A mean with its standard error (NaN: unknown); spread: the standard
    deviation of the replica means (NaN for one run); reliable: the error
    can be trusted as far as the runs can tell; dof: the degrees of freedom
    of the error (infinite: a normal error); rule: how the error was made;
    chi2, chi2_dof: the replica means against their per-run errors;
    replicas: the replica means, in the order given."""
    mean: float
    error: float
    spread: float = math.nan
    runs: int = 1
    reliable: bool = True
    dof: float = math.inf
    rule: str = ONE_RUN
    chi2: float = math.nan
    chi2_dof: int = 0
    replicas: tuple = ()


def chi_squared(means, errors):
    """(chi^2 of the means about their error-weighted mean, n - 1), NaN
    where an error is not a positive number."""
    means, errors = np.asarray(means, float), np.asarray(errors, float)
    if len(means) < 2 or not np.all(np.isfinite(errors) & (errors > 0)):
        return math.nan, len(means) - 1
    weights = 1 / errors**2
    centre = math.fsum(weights * means) / math.fsum(weights)
    return math.fsum(weights * (means - centre) ** 2), len(means) - 1


def combine(values):
    """The replicas' Values as one, by the rule above: the plain mean of
    their means (math.fsum, so independent of their order to the last bit)
    and its error. A mean that is not finite makes the combined one NaN, an
    unknown per-run error an unknown error unless the spread gives it; None
    when a replica lacks the value."""
    if not values or any(v is None for v in values):
        return None
    n = len(values)
    means = tuple(v.mean for v in values)
    errors = [v.error for v in values]
    reliable = all(v.reliable for v in values)
    if not all(math.isfinite(m) for m in means):
        return Value(math.nan, math.nan, math.nan, n, reliable, rule=ONE_RUN if n == 1 else SPREAD, replicas=means)
    mean = math.fsum(means) / n
    per_run = math.sqrt(math.fsum(e * e for e in errors)) / n if all(math.isfinite(e) for e in errors) else math.nan
    if n == 1:
        return Value(mean, per_run, math.nan, 1, reliable, replicas=means)
    spread = float(np.std(means, ddof=1))
    chi2, chi2_dof = chi_squared(means, errors)
    if reliable and math.isfinite(chi2) and chi2_tail(chi2, chi2_dof) >= SIGNIFICANCE:
        return Value(mean, per_run, spread, n, True, math.inf, PER_RUN, chi2, chi2_dof, means)
    return Value(mean, spread / math.sqrt(n), spread, n, True, n - 1, SPREAD, chi2, chi2_dof, means)


def combine_arrays(means, errors=None, reliable=None):
    """Element by element, the same rule: (mean, error) arrays from the
    replicas' arrays (one row per replica); errors None: unknown (NaN);
    reliable: the replicas' flags of their errors (None: all reliable)."""
    means = np.asarray(means, float)
    errors = np.full_like(means, np.nan) if errors is None else np.asarray(errors, float)
    reliable = np.ones(means.shape, bool) if reliable is None else np.asarray(reliable, bool)
    combined = [combine([Value(m, e, reliable=bool(r)) for m, e, r in zip(ms, es, rs)])
                for ms, es, rs in zip(means.T, errors.T, reliable.T)]
    return np.array([c.mean for c in combined]), np.array([c.error for c in combined])


def correlation(a, b):
    """The correlation across replicas of two Values' replica means (paired
    by position); 0 with fewer than three replicas, where it cannot be told."""
    x, y = np.asarray(a.replicas, float), np.asarray(b.replicas, float)
    if len(x) < 3 or len(x) != len(y) or not (np.all(np.isfinite(x)) and np.all(np.isfinite(y))):
        return 0.0
    if np.std(x) == 0 or np.std(y) == 0:
        return 0.0
    return float(np.corrcoef(x, y)[0, 1])


def welch_dof(parts):
    """The Welch-Satterthwaite degrees of freedom of a sum of independent
    variances [(variance, dof), ...], rounded down to an integer (the
    cautious side); infinite when all are."""
    total = math.fsum(v for v, _ in parts)
    spread = math.fsum(v * v / d for v, d in parts if d != math.inf and v > 0)
    if spread == 0 or not math.isfinite(total):
        return math.inf
    return max(1, math.floor(total * total / spread))


def replica_key(parameters):
    """What replicas share: the run's parameters without the seed and the
    initial state, as a hashable value."""
    return repr(sorted((k, v) for k, v in parameters.items() if k not in REPLICA_PARAMETERS))
