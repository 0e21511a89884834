"""The equivalence tests: which equalities are tested (each series once),
and the difference's error, slope error and correlation included, giving a
false-alarm rate at its level on synthetic studies where equivalence holds."""
import math

import numpy as np
import pytest

from ns48 import compare, equivalence, layout, verdicts

NU = layout.current().viscosity
FORCING = [{"k1": 2, "k2": -1, "re": 0.72, "im": 0.0}]


def summary(mode, seed, target=None, **averages):
    """A run's summary; errors NaN make the replicas' spread the error."""
    parameters = {"mode": mode, "seed": seed, "state_file": f"s{seed}.state", "forcing": FORCING}
    if target is not None:
        parameters["enstrophy_target"] = target
    return {"parameters": parameters, "averages": {k: {"mean": m, "error": e, "reliable": True}
                                                  for k, (m, e) in averages.items()}}


def synthetic_study(rng, slope=-0.5, replicas=8, offset=0.5, others=(-3, -2), other_runs=3, spread_en=0.5,
                    spread_e=0.2):
    """Viscous replicas whose E follows their En (correlation -0.75), constant
    enstrophy runs at a target `offset` from the truth and `other_runs` at
    each of the `others` offsets from it, E moving with the target at `slope`;
    equivalence holds exactly: at the same En, the same <E>."""
    en0, e0 = 156.0, 82.0
    viscous, reversible = [], []
    for i in range(replicas):
        en = en0 + spread_en * rng.standard_normal()
        e = e0 + slope * (en - en0) + spread_e * rng.standard_normal()
        viscous.append(summary(0, i, energy=(e, math.nan), enstrophy=(en, math.nan), friction=(NU, 0.0),
                               alfa=(NU * (1.02 + 0.01 * rng.standard_normal()), math.nan),
                               alfak=(NU * (0.99 + 0.01 * rng.standard_normal()), math.nan), sigma=(0.19140625, 0.0)))
    for target in (en0 + offset, *(en0 + offset + o for o in others)):
        for i in range(replicas if target == en0 + offset else other_runs):
            e = e0 + slope * (target - en0) + spread_e * rng.standard_normal()
            f = 1.02 + 0.01 * rng.standard_normal()
            reversible.append(summary(1, 100 + i, target, energy=(e, math.nan), enstrophy=(target, 0.0),
                                      friction=(NU * f, math.nan), alfa=(NU * f, math.nan), alfak=(NU * 0.99, math.nan),
                                      sigma=(0.1, math.nan)))
    return compare.group_by_equation(viscous + reversible)


def test_each_series_tested_once_and_nu_apart():
    groups = synthetic_study(np.random.default_rng(1))
    tests = equivalence.equivalence_tests(groups)
    assert [(t.name, t.against) for t in tests] == [("friction_nu", "alfa_nu"), ("E", "E"), ("alfak_nu", "alfak_nu")]
    energy = tests[1]
    assert energy.slope.runs == 14 and energy.slope.value == pytest.approx(-0.5, abs=0.1)
    assert energy.correlation_replicas == 8 and energy.correlation < -0.3  # E falls as En rises
    # The friction = viscous <alfa> holds (1.02 both); = nu is the other family's question.
    assert abs(tests[0].in_errors) < 4
    nu = equivalence.nu_family(groups, level=0.05)
    assert [v.test.name for v in nu.verdicts] == ["viscous alfa_nu = 1", "viscous alfak_nu = 1",
                                                  "constant enstrophy friction_nu = 1"]
    assert nu.verdicts[0].verdict == verdicts.DIFFERS  # 1.02 +- 0.0035: a finding about nu, not equivalence


def test_false_alarms_at_the_level_where_equivalence_holds():
    """A target off the truth, runs at other targets on one side of it, a
    slope of -0.5 and E correlated with En across the viscous replicas: the
    difference's error matches its scatter and |t| passes its 5 % point in 5 %
    of studies (without the correlation: 0.2 %)."""
    rng = np.random.default_rng(2)
    tests = [equivalence.equivalence_tests(synthetic_study(rng))[1] for _ in range(600)]
    assert np.std([t.delta for t in tests]) == pytest.approx(np.sqrt(np.mean([t.error**2 for t in tests])), rel=0.08)
    assert np.mean([t.p < 0.05 for t in tests]) == pytest.approx(0.05, abs=0.02)


def test_slope_error_and_its_covariance_with_the_compared_runs():
    """The compared runs 1.5 from the truth, two runs at each of two targets
    beyond: the slope's error times the shift, and its covariance with the
    compared runs (which the fit holds), make up the difference's scatter."""
    rng = np.random.default_rng(4)
    tests = [equivalence.equivalence_tests(synthetic_study(rng, offset=1.5, others=(1, 2), other_runs=2))[1]
             for _ in range(400)]
    assert all(t.reversible.runs == 8 for t in tests)
    assert np.std([t.delta for t in tests]) == pytest.approx(np.sqrt(np.mean([t.error**2 for t in tests])), rel=0.08)


def test_describe_shows_the_slope_and_the_correlation():
    test = equivalence.equivalence_tests(synthetic_study(np.random.default_rng(3)))[1]
    line = equivalence.describe(test)
    assert "slope -0." in line and "over 8 viscous replicas" in line and math.isfinite(test.target_error)
