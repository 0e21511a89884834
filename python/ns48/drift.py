"""Drift tests whose false-alarm rate is what they state.

Does a study's counted window still hold a relaxation from where its runs
started? Each run's window is cut into an early and a late half, and
d = (late mean) - (early mean). On a stationary series d has mean zero; a
relaxation left in the window gives every replica a d of the same sign.

The study-level test (paired_test). Independent replicas of the same
parameters give independent d_i of one law; whatever the autocorrelation of
the series, their mean over n replicas against its standard error from
their spread is Student-t with n - 1 degrees of freedom when the d_i are
Gaussian (the means of long halves are). No per-run error enters, so the
halves' blocking errors, which runs of a few tau_int underestimate several
times, cannot make it flag stationary runs: its false-alarm rate is the
level (scripts/validate-drift measures it).

The per-run test (run_z). One run's d against the error of the difference
of two adjacent half means of a stationary series with exponential
autocorrelation of integrated time tau_int, the halves' (positive)
correlation included. tau_int must come from long runs (a run's own halves
cannot measure a tau_int comparable to them), and so, for halves of a few
tau_int, must the variance: the run's own variance then holds the very
difference under test ((d / 2)^2 of it) and makes the test too lenient
(halves of 2 tau_int: 1.3 % false alarms at the 4.6 % level). With exponential correlation exp(-k / tau_exp) per sample,
phi = exp(-1 / tau_exp) and tau_int = (1 + phi) / (2 (1 - phi)) samples;
for sums S_A, S_B of the two halves of M samples each, variance v,
    var S   = v [M + 2 phi (M (1 - phi) - (1 - phi^M)) / (1 - phi)^2],
    cov     = v phi ((1 - phi^M) / (1 - phi))^2,
    var d   = 2 (var S - cov) / M^2.
"""
import math
from dataclasses import dataclass

import numpy as np

from . import distributions
from .distributions import SIGNIFICANCE

LEVEL = SIGNIFICANCE  # the false-alarm rate both tests are built to have


def half_means(values):
    """(early mean, late mean) of a series cut into two halves of equal length
    (an odd last sample is left out)."""
    x = np.asarray(values, float)
    half = len(x) // 2
    if half < 1:
        raise ValueError(f"values: {len(x)} sample(s) cannot be cut into two halves")
    return float(np.mean(x[:half])), float(np.mean(x[half:2 * half]))


@dataclass(frozen=True)
class PairedDrift:
    """The study-level drift test: the replicas' mean late - early, its
    standard error from their spread, t with dof = n - 1, the two-sided p."""
    difference: float
    error: float
    t: float
    dof: int
    p: float
    replicas: int

    def drifts(self, level=LEVEL):
        return self.p < level


def paired_test(early, late):
    """The paired test of late - early across independent replicas (one early
    and one late half mean each)."""
    early, late = np.asarray(early, float), np.asarray(late, float)
    if early.shape != late.shape or early.ndim != 1:
        raise ValueError("early and late must be lists of one half mean per replica, of equal length")
    n = len(early)
    if n < 2:
        raise ValueError(f"early, late: {n} replica(s); the paired test needs at least 2")
    d = late - early
    error = float(np.std(d, ddof=1)) / math.sqrt(n)
    mean = float(np.mean(d))
    t = mean / error if error > 0 else (0.0 if mean == 0 else math.copysign(math.inf, mean))
    p = distributions.t_two_sided(t, n - 1) if math.isfinite(t) else float(t == 0)
    return PairedDrift(mean, error, t, n - 1, p, n)


def replicas_test(series):
    """The paired test of the replicas' series (one array each, the counted window)."""
    early, late = zip(*(half_means(s) for s in series))
    return paired_test(early, late)


def difference_error(variance, tau_int, half):
    """The standard error of late - early for adjacent halves of `half`
    samples of a stationary series of this variance whose autocorrelation is
    exponential with integrated time tau_int (samples, >= 1/2)."""
    if not tau_int >= 0.5:
        raise ValueError(f"tau_int must be at least 1/2 sample, got {tau_int!r}")
    if not half >= 1:
        raise ValueError(f"half must be at least one sample, got {half!r}")
    phi = (2 * tau_int - 1) / (2 * tau_int + 1)
    if phi == 0:
        return math.sqrt(2 * variance / half)
    q = 1 - phi
    tail = 1 - phi**half
    var_sum = half + 2 * phi * (half * q - tail) / q**2
    cov_sum = phi * (tail / q) ** 2
    return math.sqrt(2 * variance * max(0.0, var_sum - cov_sum)) / half


def run_z(values, tau_int, variance=None):
    """The per-run drift z of one series: (late - early) over the error of
    the difference for tau_int (samples) and the variance measured on long
    runs (None: the series' own, right for halves of many tau_int)."""
    x = np.asarray(values, float)
    early, late = half_means(x)
    variance = float(np.var(x, ddof=1)) if variance is None else variance
    error = difference_error(variance, tau_int, len(x) // 2)
    return (late - early) / error if error > 0 else math.nan


def run_drifts(values, tau_int, variance=None, level=LEVEL):
    """True when the per-run z lies beyond the normal quantile of `level` (two-sided)."""
    return abs(run_z(values, tau_int, variance)) > distributions.normal_quantile_upper(level / 2)
