"""The drift tests: the paired test's t and dof on a constructed case, the
error of the difference of two halves against the exact covariance of an
AR(1) series, and both tests' false-alarm rate on stationary replicas."""
import math

import numpy as np
import pytest

from ns48 import drift


def test_paired_test_on_a_constructed_case():
    """d = 1, 2, 3, 4: mean 2.5, sd sqrt(5/3), t = 2.5 / (sd / 2) = sqrt(15) with 3 dof, p = 0.0305."""
    result = drift.paired_test([0, 0, 0, 0], [1, 2, 3, 4])
    assert (result.difference, result.dof, result.replicas) == (2.5, 3, 4)
    assert result.t == pytest.approx(math.sqrt(15)) and result.p == pytest.approx(0.030466, abs=1e-6)
    assert result.drifts() and not result.drifts(level=0.01)
    with pytest.raises(ValueError, match="early, late"):
        drift.paired_test([1.0], [2.0])


def test_halves_error_equals_the_exact_covariance_of_an_ar1_series():
    """var(late - early) = a' C a with C the AR(1) correlation matrix phi^|i-j|."""
    for tau_int, half in [(0.5, 7), (3.0, 10), (40.0, 25)]:
        phi = (2 * tau_int - 1) / (2 * tau_int + 1)
        k = np.arange(2 * half)
        c = phi ** np.abs(k[:, None] - k[None, :])
        a = np.where(k < half, -1.0, 1.0) / half
        assert drift.difference_error(2.0, tau_int, half) == pytest.approx(math.sqrt(2.0 * a @ c @ a), rel=1e-12)


def ar1(rng, replicas, length, tau_int):
    """Stationary AR(1) series of unit variance and integrated time tau_int (samples)."""
    phi = (2 * tau_int - 1) / (2 * tau_int + 1)
    x = np.empty((replicas, length))
    x[:, 0] = rng.standard_normal(replicas)
    noise = rng.standard_normal((replicas, length)) * math.sqrt(1 - phi**2)
    for i in range(1, length):
        x[:, i] = phi * x[:, i - 1] + noise[:, i]
    return x


def test_false_alarms_at_the_level_and_a_transient_found():
    """Halves of 2 tau_int: the per-run z with the long runs' variance and the
    paired test of 8 replicas at their level (the run's own variance makes the
    per-run test lenient); a relaxation from five standard deviations away is found."""
    rng = np.random.default_rng(5)
    series = ar1(rng, 4000, 200, 50.0)
    per_run = np.mean([drift.run_drifts(s, 50.0, variance=1.0) for s in series])
    assert np.mean([drift.run_drifts(s, 50.0) for s in series]) < drift.LEVEL / 2
    paired = np.mean([drift.replicas_test(series[i:i + 8]).drifts() for i in range(0, 4000, 8)])
    assert per_run == pytest.approx(drift.LEVEL, abs=0.015) and paired == pytest.approx(drift.LEVEL, abs=0.025)
    relaxing = series[:80] + 5 * np.exp(-np.arange(200) / 30.0)
    assert np.mean([drift.replicas_test(relaxing[i:i + 8]).drifts() for i in range(0, 80, 8)]) >= 0.9
