"""The Student-t and chi-squared distributions the replica statistics use,
from scipy.stats: the degrees of freedom are those replicas give (n - 1 for
n replicas, or a Welch–Satterthwaite count), infinite for a normal error."""
import math

import numpy as np
from scipy import stats

# The two-sided probability of a normal value beyond 2 standard deviations:
# the level at which a difference is called significant, so that "beyond 2
# errors" keeps its meaning for any number of degrees of freedom.
SIGNIFICANCE = math.erfc(2 / math.sqrt(2))


def _check_dof(dof):
    if not dof > 0:
        raise ValueError(f"degrees of freedom must be positive, got {dof!r}")
    return dof


def t_two_sided(t, dof):
    """P(|T| >= |t|): the two-sided p-value of t with `dof` degrees of freedom."""
    _check_dof(dof)
    return math.nan if math.isnan(t) else float(2 * stats.t.sf(abs(float(t)), float(dof)))


def t_cdf(t, dof):
    """P(T <= t)."""
    return float(stats.t.cdf(float(t), float(_check_dof(dof))))


def t_quantile(probability, dof):
    """The t with P(T <= t) = probability."""
    if not 0 < probability < 1:
        raise ValueError(f"a probability must lie in (0, 1), got {probability!r}")
    return float(stats.t.ppf(probability, float(_check_dof(dof))))


def chi2_tail(x, dof):
    """P(X >= x) for X chi-squared with `dof` degrees of freedom."""
    _check_dof(dof)
    return math.nan if math.isnan(x) else float(stats.chi2.sf(float(x), float(dof)))


def normal_upper_tail(z):
    """P(Z >= z) for a standard normal Z (precise far in the tail)."""
    return stats.norm.sf(z)


def normal_quantile_upper(probability):
    """The z with P(Z >= z) = probability (elementwise on arrays)."""
    return stats.norm.isf(probability)


def t_upper_tail(t, dof):
    """P(T >= t) elementwise, Student-t with `dof` degrees of freedom."""
    return stats.t.sf(t, float(_check_dof(dof)))


def binomial_upper_tail(k, n, probability):
    """P(X >= k) for X binomial(n, probability): how often chance alone gives
    k or more of n independent tests at that level."""
    return float(stats.binom.sf(k - 1, n, probability))


def normal_deviates(t, dof):
    """The standard normal deviates of the same probability as the array t
    under Student's law of `dof` degrees of freedom (t itself for inf)."""
    t = np.asarray(t, float)
    if math.isinf(dof):
        return t
    # Through the smaller tail of each side, so that large |t| keep their precision.
    return np.sign(t) * stats.norm.isf(stats.t.sf(np.abs(t), dof))
