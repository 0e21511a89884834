"""Multiple comparisons on the textbook example, and the resolution rule."""
import math

import numpy as np
import pytest

from ns48 import verdicts

# Benjamini and Hochberg (1995), section 4: 15 p-values of one study. At 0.05
# their procedure rejects the four smallest; Holm's (like Bonferroni's) three.
BH_1995 = [0.0001, 0.0004, 0.0019, 0.0095, 0.0201, 0.0278, 0.0298, 0.0344, 0.0459, 0.3240, 0.4262, 0.5719,
           0.6528, 0.7590, 1.000]


def test_textbook_example_rejections_and_adjusted_values():
    shuffled = np.random.default_rng(1).permutation(BH_1995)
    holm, bh = verdicts.holm(shuffled), verdicts.benjamini_hochberg(shuffled)
    assert (holm < 0.05).sum() == 3 and (bh < 0.05).sum() == 4
    second = np.argsort(shuffled)[1]  # adjusted values stay with their tests
    assert holm[second] == pytest.approx(14 * 0.0004) and bh[second] == pytest.approx(15 * 0.0004 / 2)
    # Four p-values by hand: Holm 0.02, 0.03, max(0.06, 0.03), max(0.04, 0.06); BH from the top.
    np.testing.assert_allclose(verdicts.holm([0.01, 0.04, 0.03, 0.005]), [0.03, 0.06, 0.06, 0.02])
    np.testing.assert_allclose(verdicts.benjamini_hochberg([0.01, 0.04, 0.03, 0.005]), [0.02, 0.04, 0.04, 0.02])


def test_untested_values_are_not_counted():
    family = verdicts.family("q", [verdicts.Test("a", 3.0, 0.01), verdicts.Test("b", math.nan, math.nan)], 0.05)
    assert family.tested == 1 and family.verdicts[0].holm_p == pytest.approx(0.01)
    assert family.verdicts[1].verdict == verdicts.NOT_TESTED
    with pytest.raises(ValueError, match="p_values"):
        verdicts.holm([0.5, 1.5])


def test_family_wise_error_of_holm_holds_under_the_null():
    """Uniform p-values of 10 true equalities: Holm rejects any in about
    alpha of the families or fewer, the raw rule in 1 - (1 - alpha)^10."""
    rng = np.random.default_rng(7)
    p = rng.uniform(size=(4000, 10))
    any_holm = np.mean([(verdicts.holm(row) < 0.05).any() for row in p])
    any_raw = np.mean((p < 0.05).any(axis=1))
    assert any_holm < 0.06 and any_raw == pytest.approx(1 - 0.95**10, abs=0.03)


def test_detectable_difference_has_the_stated_power():
    """A true difference of `detectable` is found in 80 % of normal estimates."""
    error = 0.3
    d = verdicts.detectable_difference(error, level=0.05)
    assert d == pytest.approx((1.959964 + 0.841621) * error, rel=1e-5)
    z = np.random.default_rng(3).normal(d, error, 20000) / error
    assert np.mean(np.abs(z) > 1.959964) == pytest.approx(0.80, abs=0.01)
    assert verdicts.detectable_difference(error, dof=4) > d  # few replicas: wider


@pytest.mark.parametrize("p, error, effect, verdict", [
    (0.001, 0.01, 0.05, verdicts.DIFFERS),
    (0.02, 0.01, 0.05, verdicts.DIFFERS_UNCORRECTED),   # Holm multiplies by 3
    (0.6, 0.01, 0.05, verdicts.CONSISTENT),            # 2.8 x 0.01 < 0.05
    (0.6, 0.3, 0.05, verdicts.NOT_RESOLVED),           # errors of +-0.3 tell nothing at 0.05
])
def test_verdicts_never_call_wide_errors_equal(p, error, effect, verdict):
    tests = [verdicts.Test("x", 0.0, p, error, math.inf, effect)] + [verdicts.Test(f"o{i}", 0, 0.9) for i in range(2)]
    family = verdicts.family("equivalence", tests, level=0.05)
    assert family.verdicts[0].verdict == verdict
    if verdict == verdicts.NOT_RESOLVED:
        assert family.answer().startswith("not resolved") and "yes" not in family.answer()


def test_summary_counts_and_chance():
    """2 of 9 at 0.05: expected 0.45 by chance, at least 2 in 7 % of families."""
    tests = [verdicts.Test(str(i), 0, p) for i, p in enumerate([0.01, 0.03] + [0.5] * 7)]
    family = verdicts.family("pairing", tests, level=0.05)
    assert family.count("raw") == 2 and family.count("holm") == 0
    assert family.chance_of_as_many == pytest.approx(0.0712, abs=1e-3)
    assert family.summary().startswith("pairing: 2 of 9 tested beyond their errors at p < 0.05 (chance alone gives 0.45")


def test_a_stated_effect_without_an_error_is_not_resolved():
    tests = [verdicts.Test("x", 0.0, 0.6, math.nan, math.inf, 0.05), verdicts.Test("y", 0.0, 0.6)]
    family = verdicts.family("q", tests, level=0.05)
    assert [v.verdict for v in family.verdicts] == [verdicts.NOT_RESOLVED, verdicts.CONSISTENT]
    assert family.answer().startswith("not resolved")
    assert "not judged" in verdicts.family("q", tests[1:], level=0.05).answer()
