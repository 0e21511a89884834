"""Verdicts on a family of tests, corrected for how many were asked.

A family is the set of tests that answer one question (every equivalence
difference of a study, every pairing test, ...). Asked n times at level
alpha, chance alone calls n alpha of them significant, so a verdict on the
question counts the tests and corrects their p-values:

- Holm's step-down correction bounds the chance that any true equality is
  called a difference (the family-wise error) by alpha, for any dependence
  between the tests: the i-th smallest p is multiplied by n - i + 1, the
  products made non-decreasing, capped at 1.
- Benjamini and Hochberg's step-up correction bounds the expected fraction
  of the differences called that are false (the false discovery rate) by
  alpha, for independent or positively dependent tests: the i-th smallest p
  is multiplied by n / i, the products made non-decreasing from the top.

Resolution. A test that finds no difference says "equal" only when it could
have found one that matters (a test without a stated effect of interest is
not judged, and the family's answer says so). A test carries the standard error of its
estimated difference and, where the question has one, the effect of
interest (the smallest difference worth finding). The difference the test
detects with 80 % power at the family's level (two-sided) is
    detectable = (t_(1 - alpha/2) + t_(0.80)) x error,
Student-t quantiles of the error's degrees of freedom (normal for a normal
error). When detectable exceeds the effect of interest, a test without a
significant difference is "not resolved at this length": longer runs or more
replicas are needed, and the verdict never reads as an equality.
"""
import math
from dataclasses import dataclass

import numpy as np

from . import distributions
from .distributions import SIGNIFICANCE

POWER = 0.80  # the power at which the detectable difference is stated

# The verdicts of one test.
DIFFERS = "differs"                              # beyond the level after Holm's correction
DIFFERS_UNCORRECTED = "differs before correction only"
CONSISTENT = "consistent"                        # not significant, and resolved at the effect of interest
NOT_RESOLVED = "not resolved at this length"     # not significant, but the errors are too wide to tell
NOT_TESTED = "not tested"                        # no p-value (a value missing)


@dataclass(frozen=True)
class Test:
    """One test of a family: its name, its statistic (the difference in
    errors, or another), its raw two-sided p, the standard error of the
    estimated difference and its degrees of freedom, and the effect of
    interest in the difference's units (NaN: none stated, no resolution
    verdict)."""
    name: str
    statistic: float
    p: float
    error: float = math.nan
    dof: float = math.inf
    effect: float = math.nan


@dataclass(frozen=True)
class Verdict:
    """A test with its corrected p-values and its verdict; detectable: the
    difference found with 80 % power at the level (NaN without an error)."""
    test: Test
    holm_p: float
    bh_p: float
    detectable: float
    verdict: str

    @property
    def resolved(self):
        """False when the errors are too wide for the effect of interest (or
        unknown while an effect is stated); True without a stated effect."""
        return _resolved(self.detectable, self.test.effect)


def _checked_p(p_values):
    p = np.asarray(p_values, float)
    if p.ndim != 1 or np.any((p < 0) | (p > 1)):
        raise ValueError(f"p_values must be a list of probabilities in [0, 1] (NaN: not tested), got {p_values!r}")
    return p


def _adjusted(p_values, factor, step_down):
    """p-values times factor(rank, n) (rank 0 the smallest), made monotone in
    rank (step-down from the smallest, else step-up from the largest) and
    capped at 1, in the order given; NaN stays NaN and is not counted."""
    p = _checked_p(p_values)
    out = np.full(len(p), math.nan)
    tested = np.flatnonzero(np.isfinite(p))
    order = tested[np.argsort(p[tested], kind="stable")]
    scaled = p[order] * factor(np.arange(len(order)), len(order))
    monotone = np.maximum.accumulate(scaled) if step_down else np.minimum.accumulate(scaled[::-1])[::-1]
    out[order] = np.minimum(1.0, monotone)
    return out


def holm(p_values):
    """Holm's adjusted p-values, in the order given."""
    return _adjusted(p_values, lambda rank, n: n - rank, step_down=True)


def benjamini_hochberg(p_values):
    """Benjamini and Hochberg's adjusted p-values (q-values), in the order given."""
    return _adjusted(p_values, lambda rank, n: n / (rank + 1), step_down=False)


def detectable_difference(error, dof=math.inf, level=SIGNIFICANCE, power=POWER):
    """The true difference that a two-sided test at `level` finds with
    probability `power`, for an estimate of standard error `error`."""
    if not (math.isfinite(error) and error > 0):
        return math.nan
    return (distributions.t_quantile(1 - level / 2, dof) + distributions.t_quantile(power, dof)) * error


def _resolved(detectable, effect):
    return not math.isfinite(effect) or detectable <= effect


def _verdict(test, holm_p, level):
    detectable = detectable_difference(test.error, test.dof, level)
    if not math.isfinite(test.p):
        return NOT_TESTED, detectable
    if holm_p < level:
        return DIFFERS, detectable
    if test.p < level:
        return DIFFERS_UNCORRECTED, detectable
    return (CONSISTENT if _resolved(detectable, test.effect) else NOT_RESOLVED), detectable


@dataclass(frozen=True)
class Family:
    """The verdicts of one question's tests at one level."""
    question: str
    level: float
    verdicts: list

    @property
    def tested(self):
        return sum(math.isfinite(v.test.p) for v in self.verdicts)

    def count(self, kind):
        """How many tests are below the level: kind "raw", "holm" or "bh"."""
        p = {"raw": lambda v: v.test.p, "holm": lambda v: v.holm_p, "bh": lambda v: v.bh_p}[kind]
        return sum(p(v) < self.level for v in self.verdicts)

    @property
    def expected_by_chance(self):
        """The number of tests below the level that chance alone gives when every equality holds."""
        return self.tested * self.level

    @property
    def chance_of_as_many(self):
        """How often chance alone gives at least as many raw rejections (independent tests)."""
        return distributions.binomial_upper_tail(self.count("raw"), self.tested, self.level) if self.tested else 1.0

    @property
    def unresolved(self):
        return [v for v in self.verdicts if v.verdict == NOT_RESOLVED]

    def summary(self):
        """The family in one line."""
        if not self.tested:
            return f"{self.question}: nothing tested"
        level = f"{self.level:.3g}"
        line = (f"{self.question}: {self.count('raw')} of {self.tested} tested beyond their errors at p < {level} "
                f"(chance alone gives {self.expected_by_chance:.2g}, and at least as many "
                f"{100 * self.chance_of_as_many:.2g} % of the time); Holm: {self.count('holm')}; "
                f"Benjamini-Hochberg: {self.count('bh')}")
        if self.unresolved:
            line += f"; {len(self.unresolved)} not resolved at this length"
        return line

    def answer(self):
        """The question's answer in words: never an equality where a test is not resolved."""
        if not self.tested:
            return "not tested"
        if self.count("holm"):
            return f"no: {self.count('holm')} of {self.tested} differ after Holm's correction"
        if self.unresolved:
            return (f"not resolved at this length: no difference after correction, but {len(self.unresolved)} "
                    f"of {self.tested} tests could not have found the effect of interest")
        if any(not math.isfinite(v.test.effect) for v in self.verdicts if math.isfinite(v.test.p)):
            return (f"no difference found: none of {self.tested} after Holm's correction (no effect of interest "
                    "stated for every test: the resolution is not judged)")
        return f"yes within the resolution: none of {self.tested} differs after Holm's correction"


def family(question, tests, level=SIGNIFICANCE):
    """The Family of `tests` (Test) at `level` (default: the 2-error level)."""
    if not 0 < level < 1:
        raise ValueError(f"level must lie in (0, 1), got {level!r}")
    p = [t.p for t in tests]
    holm_p, bh_p = holm(p), benjamini_hochberg(p)
    verdicts = []
    for test, h, b in zip(tests, holm_p, bh_p):
        verdict, detectable = _verdict(test, h, level)
        verdicts.append(Verdict(test, float(h), float(b), detectable, verdict))
    return Family(question, level, verdicts)
