"""The rule that combines replicas, and the distributions it states its
errors with: Student-t and chi-squared values against published quantiles."""
import math

import pytest

from ns48 import distributions, ensemble
from ns48.ensemble import Value

INF = math.inf


@pytest.mark.parametrize("dof, quantile", [
    # P(T <= t) = 0.975: the two-sided 95 % quantiles of the tables.
    (1, 12.7062047), (2, 4.30265273), (3, 3.18244631), (4, 2.77644511), (9, 2.26215716), (30, 2.04227246),
    (INF, 1.95996398)])
def test_student_t_quantiles(dof, quantile):
    assert distributions.t_quantile(0.975, dof) == pytest.approx(quantile, rel=1e-8)
    assert distributions.t_two_sided(quantile, dof) == pytest.approx(0.05, rel=1e-6)
    assert distributions.t_cdf(-quantile, dof) == pytest.approx(0.025, rel=1e-6)
    assert distributions.t_quantile(0.025, dof) == pytest.approx(-quantile, rel=1e-8)


def test_student_t_in_closed_form():
    # Cauchy (1 dof) and 2 dof have elementary distribution functions.
    for t in (0.1, 1.0, 7.5):
        assert distributions.t_cdf(t, 1) == pytest.approx(0.5 + math.atan(t) / math.pi, rel=1e-14)
        assert distributions.t_cdf(t, 2) == pytest.approx(0.5 + t / (2 * math.sqrt(2 + t * t)), rel=1e-14)
    assert distributions.t_quantile(0.995, 5) == pytest.approx(4.03214298, rel=1e-8)
    assert distributions.SIGNIFICANCE == pytest.approx(0.0455003, rel=1e-6)
    # Welch-Satterthwaite can give any number of degrees of freedom: far
    # beyond a study's the normal limit holds.
    assert distributions.t_two_sided(2.0, 10**15) == pytest.approx(distributions.t_two_sided(2.0, INF), rel=1e-12)


@pytest.mark.parametrize("x, dof, tail", [
    (3.841459, 1, 0.05), (5.991465, 2, 0.05), (7.814728, 3, 0.05), (18.307038, 10, 0.05), (35.172462, 23, 0.05),
    (6.634897, 1, 0.01), (1.0, 2, math.exp(-0.5)), (0.0, 4, 1.0)])
def test_chi_squared_tail(x, dof, tail):
    assert distributions.chi2_tail(x, dof) == pytest.approx(tail, rel=1e-6)


@pytest.mark.parametrize("bad", [0, -1, math.nan])
def test_degrees_of_freedom_must_be_positive(bad):
    with pytest.raises(ValueError, match="degrees of freedom"):
        distributions.t_two_sided(1.0, bad)


def values(means, errors, reliable=True):
    flags = reliable if isinstance(reliable, list) else [reliable] * len(means)
    return [Value(m, e, reliable=r) for m, e, r in zip(means, errors, flags)]


SPREAD_3 = math.sqrt(((1.0 - 2.0) ** 2 + 0 + (3.0 - 2.0) ** 2) / 2)  # std (ddof 1) of 1, 2, 3


@pytest.mark.parametrize("case, means, errors, reliable, rule, error, dof", [
    ("one run: its own error", [2.0], [0.3], True, ensemble.ONE_RUN, 0.3, INF),
    ("one unreliable run keeps its flag", [2.0], [0.3], False, ensemble.ONE_RUN, 0.3, INF),
    ("reliable errors the means agree with", [1.0, 2.0, 3.0], [1.0, 1.0, 1.0], True, ensemble.PER_RUN,
     math.sqrt(3) / 3, INF),
    ("reliable errors the means contradict (chi2 200, 2 dof)", [1.0, 2.0, 3.0], [0.1, 0.1, 0.1], True,
     ensemble.SPREAD, SPREAD_3 / math.sqrt(3), 2),
    ("one unreliable replica: the spread", [1.0, 2.0, 3.0], [1.0, 1.0, 1.0], [True, False, True], ensemble.SPREAD,
     SPREAD_3 / math.sqrt(3), 2),
    ("an unknown per-run error: the spread still holds", [1.0, 2.0, 3.0], [1.0, math.nan, 1.0], True,
     ensemble.SPREAD, SPREAD_3 / math.sqrt(3), 2),
    ("two reliable runs that agree", [1.0, 1.5], [0.5, 0.5], True, ensemble.PER_RUN, math.sqrt(0.5) / 2, INF),
    ("two runs whose errors are flagged: the spread, 1 dof", [1.0, 3.0], [0.1, 0.1], False, ensemble.SPREAD,
     1.0, 1),
])
def test_combination_rule(case, means, errors, reliable, rule, error, dof):
    v = ensemble.combine(values(means, errors, reliable))
    assert (v.rule, v.dof, v.runs) == (rule, dof, len(means)), case
    assert v.mean == math.fsum(means) / len(means) and v.error == pytest.approx(error, rel=1e-14), case
    assert v.replicas == tuple(means)
    assert v.reliable == (reliable is True or rule == ensemble.SPREAD), case


def test_chi_squared_of_the_replica_means():
    v = ensemble.combine(values([1.0, 2.0, 4.0], [1.0, 1.0, 2.0]))
    weighted = (1.0 + 2.0 + 4.0 / 4) / 2.25
    expected = (1 - weighted) ** 2 + (2 - weighted) ** 2 + (4 - weighted) ** 2 / 4
    assert (v.chi2, v.chi2_dof) == (pytest.approx(expected, rel=1e-14), 2)
    assert v.rule == ensemble.PER_RUN


def test_unknown_values():
    assert math.isnan(ensemble.combine(values([1.0, math.nan, 3.0], [0.1, 0.1, 0.1])).mean)
    assert math.isnan(ensemble.combine(values([1.0], [math.nan])).error)
    assert ensemble.combine([Value(1.0, 0.1), None]) is None
    assert ensemble.combine_arrays([[1.0], [2.0]])[1][0] == 0.5  # unknown per-run errors: the spread


def test_exact_values_stay_exact():
    """A held quantity: equal means with zero (or rounding) errors combine to a zero error."""
    v = ensemble.combine(values([0.5, 0.5, 0.5], [0.0, 0.0, 0.0]))
    assert (v.mean, v.error) == (0.5, 0.0)


@pytest.mark.parametrize("parts, dof", [
    ([(1.0, INF), (2.0, INF)], INF),
    ([(1.0, 4), (0.0, INF)], 4),
    ([(1.0, 2), (1.0, 2)], 4),      # equal halves: the dofs add
    ([(1.0, 2), (1.0, INF)], 8),    # (1 + 1)^2 / (1/2) = 8
])
def test_welch_satterthwaite(parts, dof):
    assert ensemble.welch_dof(parts) == dof
