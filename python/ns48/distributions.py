"""The Student-t and chi-squared distributions for the integer degrees of
freedom that replicas give (n - 1 for n replicas), by their closed forms:
the t distribution's two-sided probability as a finite series in the angle
atan(t / sqrt(dof)), the chi-squared tail as a finite Poisson-like series.
Infinite degrees of freedom are the normal limit, and so are more than
NORMAL_LIMIT (the two-sided p of 2 errors then differs from the normal one
by less than 1e-4 of it). Exact to rounding for the few tens of degrees of
freedom a study has."""
import math

# The two-sided probability of a normal value beyond 2 standard deviations:
# the level at which a difference is called significant, so that "beyond 2
# errors" keeps its meaning for any number of degrees of freedom.
SIGNIFICANCE = math.erfc(2 / math.sqrt(2))


NORMAL_LIMIT = 10000


def _check_dof(dof):
    """The degrees of freedom as the series use them: a positive integer, or infinite."""
    if dof != math.inf and (not float(dof).is_integer() or dof < 1):
        raise ValueError(f"degrees of freedom must be a positive integer or infinite, got {dof!r}")
    return math.inf if dof > NORMAL_LIMIT else dof


def _central(theta, dof):
    """P(|T| < sqrt(dof) tan(theta)) for T with `dof` degrees of freedom."""
    dof = int(dof)
    c2, s = math.cos(theta) ** 2, math.sin(theta)
    if dof % 2:                      # 2/pi (theta + sin cos (1 + 2/3 cos^2 + 2.4/3.5 cos^4 ...))
        term, total = 1.0, 0.0
        for k in range(1, (dof - 1) // 2 + 1):
            total += term
            term *= c2 * 2 * k / (2 * k + 1)
        return 2 / math.pi * (theta + s * math.cos(theta) * total) if dof > 1 else 2 * theta / math.pi
    term, total = 1.0, 0.0             # sin (1 + 1/2 cos^2 + 1.3/2.4 cos^4 ...)
    for k in range(1, dof // 2 + 1):
        total += term
        term *= c2 * (2 * k - 1) / (2 * k)
    return s * total


def t_two_sided(t, dof):
    """P(|T| >= |t|): the two-sided p-value of t with `dof` degrees of freedom."""
    dof = _check_dof(dof)
    if math.isnan(t):
        return math.nan
    if dof == math.inf:
        return math.erfc(abs(t) / math.sqrt(2))
    return max(0.0, 1.0 - _central(math.atan(abs(t) / math.sqrt(dof)), dof))


def t_cdf(t, dof):
    """P(T <= t)."""
    p = t_two_sided(t, dof) / 2
    return 1 - p if t > 0 else p


def t_quantile(probability, dof):
    """The t with P(T <= t) = probability, by bisection on the angle (60
    halvings of [0, pi/2) reach the last bit of a double)."""
    dof = _check_dof(dof)
    if not 0 < probability < 1:
        raise ValueError(f"a probability must lie in (0, 1), got {probability!r}")
    central = abs(2 * probability - 1)
    low, high = 0.0, math.pi / 2
    for _ in range(60):
        middle = (low + high) / 2
        below = (math.erf(math.tan(middle) / math.sqrt(2)) if dof == math.inf else _central(middle, dof)) < central
        low, high = (middle, high) if below else (low, middle)
    t = math.tan((low + high) / 2) * (1.0 if dof == math.inf else math.sqrt(dof))
    return t if probability >= 0.5 else -t


def chi2_tail(x, dof):
    """P(X >= x) for X chi-squared with `dof` (a positive integer) degrees of freedom."""
    if dof == math.inf or dof > NORMAL_LIMIT:
        raise ValueError(f"the chi-squared tail takes at most {NORMAL_LIMIT} degrees of freedom, got {dof!r}")
    _check_dof(dof)
    if math.isnan(x):
        return math.nan
    if x <= 0:
        return 1.0
    dof, half = int(dof), x / 2
    if dof % 2 == 0:                 # exp(-x/2) sum_k<dof/2 (x/2)^k / k!
        term, total = 1.0, 0.0
        for k in range(dof // 2):
            total += term
            term *= half / (k + 1)
        return min(1.0, math.exp(-half) * total)
    term, total = math.sqrt(x), 0.0  # erfc(sqrt(x/2)) + sqrt(2/pi) exp(-x/2) (x^1/2 + x^3/2/3 + ...)
    for k in range(1, (dof - 1) // 2 + 1):
        total += term
        term *= x / (2 * k + 1)
    return min(1.0, math.erfc(math.sqrt(half)) + math.sqrt(2 / math.pi) * math.exp(-half) * total)
