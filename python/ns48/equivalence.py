"""The equivalence tests of one forcing, each series counted once
(docs/equivalence.md derives which equality each one checks).

Per reversible equation, against the viscous replicas:
- the friction: <friction> of the reversible run = <alfa(u)> (constant
  enstrophy) or <alfak(u)> (constant energy) of the viscous one, the viscous
  side by the balance estimator (ns48.balance). In the reversible run the
  friction is that coefficient, bit for bit: its own <alfa(u)> (or
  <alfak(u)>) column is the same series and is not tested again, and sigma,
  which follows the friction, is not tested either;
- the average the equation does not hold (<E> at constant enstrophy, <En> at
  constant energy), and the other coefficient (<alfak(u)> at constant
  enstrophy, <alfa(u)> at constant energy; viscous side by the balance
  estimator). The held average is exact by construction and not tested.

Each difference is taken at the viscous mean of the held quantity: the
reversible runs are held at a target t, the viscous replicas give the held
mean H with error e_H, and the quantity moves with the target at a slope s
(with error e_s, the least-squares line through the runs at several
targets, the compared runs among them). The difference is
    D = b + s (H - t) - a,
its variance
    e_b^2 + e_a^2 + s^2 e_H^2 + (H - t)^2 e_s^2 + e_s^2 e_H^2 - 2 s rho e_a e_H
        + 2 (H - t) cov(b, s),
cov(b, s) the slope's covariance with the compared runs' mean (zero only
when their target is the mean target of the fit), rho the correlation of the quantity with the held one across the viscous
replicas (measured on as many replicas as there are: it is reported with
them). The degrees of freedom are Welch-Satterthwaite's.

Equality with nu is a further claim, tested in a family of its own
(nu_tests): the viscous <alfa(u)>/nu and <alfak(u)>/nu and the reversible
<friction>/nu against 1. It holds only as the fluctuations of the
coefficients' denominators vanish; a viscous <alfa(u)>/nu != 1 is no
failure of equivalence.
"""
import math
from dataclasses import dataclass

import numpy as np

from . import compare, distributions, ensemble, verdicts
from .ensemble import Value

# The precision the studies are sized for: a difference of 2 % of the
# viscous value is the effect of interest unless the caller states another.
RELATIVE_EFFECT = 0.02

# Per reversible equation: the viscous coefficient its friction is, and the
# tests (reversible column, viscous column) of the other averages.
FRICTION_IS = {"constant enstrophy": "alfa_nu", "constant energy": "alfak_nu"}
OTHER_TESTS = {"constant enstrophy": [("E", "E"), ("alfak_nu", "alfak_nu")],
               "constant energy": [("En", "En"), ("alfa_nu", "alfa_nu")]}


@dataclass(frozen=True)
class Slope:
    """d(quantity)/d(target) with its standard error, the number of runs it
    is fitted to, and its covariance with the mean of the runs at the
    compared target (they are among the fitted points: sigma^2 (t - mean
    target) / sum (target - mean target)^2, sigma^2 the residual variance).
    Error and covariance NaN with two points or fewer (no residual)."""
    value: float
    error: float
    runs: int
    covariance: float = math.nan


def sensitivity_slope(quantity, equation, members, target=None):
    """The Slope of `quantity` against the target over every run of a
    reversible equation, its covariance with the mean at `target` (None:
    not computed); None when the runs hold fewer than two targets."""
    points = np.array([(t, v.mean) for s in members if (t := compare.target(s)) is not None
                       and (v := quantity.read(s)) is not None and math.isfinite(v.mean)], float).reshape(-1, 2)
    x, y = points[:, 0], points[:, 1]
    if len(set(x)) < 2:
        return None
    slope, intercept = np.polyfit(x, y, 1)
    if len(points) <= 2:
        return Slope(float(slope), math.nan, len(points))
    residual = float(np.sum((y - intercept - slope * x) ** 2)) / (len(points) - 2)
    spread = float(np.sum((x - x.mean()) ** 2))
    covariance = math.nan if target is None else residual * (target - x.mean()) / spread
    return Slope(float(slope), math.sqrt(residual / spread), len(points), covariance)


@dataclass(frozen=True)
class EquivalenceTest:
    """One tested equality: reversible `name` = viscous `against`, their
    Values, the difference at the viscous held mean and its error with its
    parts, the slope and the correlation used (and the replicas the
    correlation is measured on), dof, difference in errors and p."""
    equation: str
    name: str
    against: str
    reversible: Value
    viscous: Value
    delta: float
    error: float
    reversible_error: float
    viscous_error: float
    target_error: float
    slope: Slope
    correlation: float
    correlation_replicas: int
    dof: float
    in_errors: float
    p: float

    def as_test(self, effect=None):
        """The verdicts.Test; effect: the effect of interest (default 2 % of the viscous mean)."""
        effect = RELATIVE_EFFECT * abs(self.viscous.mean) if effect is None else effect
        return verdicts.Test(f"{self.equation}: {self.name} = viscous {self.against}", self.in_errors, self.p,
                             self.error, self.dof, effect)


def held_difference(viscous, reversible, slope, held, target):
    """(delta, error, target part, correlation, dof) of reversible - viscous
    taken at the viscous held mean, by the rule of the module's docstring;
    slope None: the target's part is not measured (NaN) and left out."""
    if slope is None or held is None or target is None or not math.isfinite(target):
        error = math.hypot(reversible.error, viscous.error)
        dof = ensemble.welch_dof([(reversible.error**2, reversible.dof), (viscous.error**2, viscous.dof)])
        return reversible.mean - viscous.mean, error, math.nan, 0.0, dof
    s, e_s = slope.value, (0.0 if math.isnan(slope.error) else slope.error)
    shift = held.mean - target
    rho = ensemble.correlation(viscous, held)
    target_variance = s * s * held.error**2 + shift * shift * e_s * e_s + e_s * e_s * held.error**2
    covariance = 0.0 if math.isnan(slope.covariance) else 2 * shift * slope.covariance
    reversible_variance = max(0.0, reversible.error**2 + covariance)
    viscous_variance = max(0.0, viscous.error**2 + target_variance - 2 * s * rho * viscous.error * held.error)
    error = math.sqrt(reversible_variance + viscous_variance)
    dof = ensemble.welch_dof([(reversible_variance, reversible.dof),
                              (viscous_variance, min(viscous.dof, held.dof))])
    return reversible.mean + s * shift - viscous.mean, error, math.sqrt(target_variance), rho, dof


def _test(equation, name, against, reversible, viscous, slope, held, target):
    delta, error, target_error, rho, dof = held_difference(viscous, reversible, slope, held, target)
    in_errors = delta / error if error > 0 else math.nan
    p = distributions.t_two_sided(in_errors, dof) if math.isfinite(in_errors) else math.nan
    return EquivalenceTest(equation, name, against, reversible, viscous, delta, error, reversible.error,
                           viscous.error, target_error, slope, rho, len(viscous.replicas), dof, in_errors, p)


def _quantity(name):
    return next(q for q in compare.AVERAGES if q.name == name)


def viscous_values(groups, balance=None):
    """{column: Value} of the viscous replicas; balance: the balance
    estimator's Values of "alfa_nu", "alfak_nu" (ns48.balance.balance_values,
    its replicas in the order of groups["viscous"]), which replace the plain means."""
    values = {q.name: compare.combined(groups["viscous"], q) for q in compare.AVERAGES}
    values.update(balance or {})
    return values


def equivalence_tests(groups, balance=None):
    """[EquivalenceTest] of the reversible equations in `groups`
    (compare.group_by_equation) against the viscous replicas; a test whose
    value a run lacks is left out."""
    viscous = viscous_values(groups, balance)
    tests = []
    for equation, members in groups.items():
        if equation not in FRICTION_IS:
            continue
        held = viscous[compare.held_quantity(equation).name]
        compared, _ = compare.split_by_target(members, held.mean if held else math.nan)
        targets = {t for s in compared if (t := compare.target(s)) is not None}
        target = targets.pop() if len(targets) == 1 else None
        for name, against in [("friction_nu", FRICTION_IS[equation])] + OTHER_TESTS[equation]:
            reversible = compare.combined(compared, _quantity(name))
            if reversible is None or viscous.get(against) is None:
                continue
            slope = sensitivity_slope(_quantity(name), equation, members, target)
            tests.append(_test(equation, name, against, reversible, viscous[against], slope, held, target))
    return tests


def nu_tests(groups, balance=None):
    """[(name, Value)]: the averages that equal nu only as the coefficients'
    denominators stop fluctuating (viscous alfa and alfak by the balance
    estimator, each reversible friction), in units of nu, to be tested against 1."""
    viscous = viscous_values(groups, balance)
    found = [(f"viscous {name}", viscous[name]) for name in ("alfa_nu", "alfak_nu") if viscous.get(name)]
    for equation, members in groups.items():
        if equation in FRICTION_IS:
            held = viscous[compare.held_quantity(equation).name]
            compared, _ = compare.split_by_target(members, held.mean if held else math.nan)
            value = compare.combined(compared, _quantity("friction_nu"))
            if value is not None:
                found.append((f"{equation} friction_nu", value))
    return found


def nu_family(groups, balance=None, effect=RELATIVE_EFFECT, level=distributions.SIGNIFICANCE):
    """The verdicts.Family of the equalities with nu (value / nu = 1)."""
    tests = []
    for name, v in nu_tests(groups, balance):
        z = (v.mean - 1) / v.error if v.error > 0 else math.nan
        p = distributions.t_two_sided(z, v.dof) if math.isfinite(z) else math.nan
        tests.append(verdicts.Test(f"{name} = 1", z, p, v.error, v.dof, effect))
    return verdicts.family("equality with nu", tests, level)


def equivalence_family(tests, effect=None, level=distributions.SIGNIFICANCE):
    """The verdicts.Family of EquivalenceTests (one forcing's, or a study's)."""
    return verdicts.family("equivalence", [t.as_test(effect) for t in tests], level)


def describe(test):
    """One line: the equality, the difference with its error and parts, the slope and correlation used."""
    slope = ("no runs at other targets" if test.slope is None else
             f"slope {test.slope.value:.3g} +- {test.slope.error:.2g} ({test.slope.runs} runs)")
    return (f"{test.equation}: <{test.name}> = viscous <{test.against}>: difference "
            f"{compare.format_value(test.delta, test.error)} ({test.in_errors:+.1f} errors, p {test.p:.2g}, "
            f"{test.dof:g} dof); parts: reversible {test.reversible_error:.2g}, viscous {test.viscous_error:.2g}, "
            f"target {test.target_error:.2g}; {slope}; correlation {test.correlation:+.2f} over "
            f"{test.correlation_replicas} viscous replicas")
