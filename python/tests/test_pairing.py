"""The pairing test on synthetic spectra: exactly paired ones plus known noise
give uniform p-values (chi2 follows its law), broken pairs are caught."""
import numpy as np
import pytest
from scipy import stats

from ns48 import distributions, pairing

CONSTANT = -0.0123


def paired_spectrum(zero_at=None):
    """48 decreasing exponents with (lambda_j + lambda_(47-j)) / 2 = CONSTANT;
    with zero_at, exponent zero_at is 0 and its partner free."""
    s = np.linspace(1.5, 0.05, 24)
    x = np.concatenate([CONSTANT + s, (CONSTANT - s)[::-1]])
    if zero_at is not None:
        x[zero_at] = 0.0
    return x


def noisy_replicas(rng, truth, runs, sigma, partner_correlation=0.0):
    """Replicas of `truth` with Gaussian errors sigma (per exponent); the two
    exponents of a pair correlated as given."""
    first = rng.normal(size=(runs, 24))
    other = partner_correlation * first + np.sqrt(1 - partner_correlation**2) * rng.normal(size=(runs, 24))
    noise = np.concatenate([first, other[:, ::-1]], axis=1)
    return truth + sigma * noise


SIGMA = np.geomspace(0.02, 0.002, 48)


@pytest.mark.parametrize("runs, correlation", [(1, 0.0), (2, 0.0), (3, 0.0), (8, 0.9), (8, -0.9), (20, 0.0)])
def test_p_values_of_exactly_paired_spectra_are_uniform(runs, correlation):
    rng = np.random.default_rng(19 + runs)
    truth = paired_spectrum()
    p = []
    for _ in range(300 if runs == 1 else 150):
        x = noisy_replicas(rng, truth, runs, SIGMA, correlation if runs > 1 else 0.0)
        test = pairing.pairing_test(x, errors=np.tile(SIGMA, (runs, 1)), draws=300)
        assert test.degrees == 23
        p.append(test.p_value)
    assert stats.kstest(p, "uniform").pvalue > 0.01
    # The plain mean of the half-sums is the sum / 48, and both constants find the truth.
    assert test.plain_constant == pytest.approx(np.mean(x.sum(axis=1)) / 48)
    assert abs(test.constant - CONSTANT) < 5 * test.constant_error


@pytest.mark.parametrize("runs", [1, 8])
def test_a_broken_pair_is_caught(runs):
    rng = np.random.default_rng(5)
    truth = paired_spectrum()
    truth[7] += 0.16  # half-sum 7 moves by 0.08: 11 errors of one run, 31 of 8 replicas' mean
    x = noisy_replicas(rng, truth, runs, SIGMA)
    test = pairing.pairing_test(x, errors=np.tile(SIGMA, (runs, 1)))
    assert test.p_value < 1e-3
    assert [j for j, _ in test.beyond] == [7]
    text = "\n".join(pairing.describe(test))
    assert "pairs beyond 3 errors: 7 (+" in text
    assert ("chi-square law" in text) == (runs == 1)


def test_a_smooth_trend_of_the_half_sums_is_caught():
    rng = np.random.default_rng(6)
    truth = paired_spectrum()
    truth[:24] += np.linspace(0.02, -0.02, 24)  # no single pair far out, all off together
    test = pairing.pairing_test(noisy_replicas(rng, truth, 8, SIGMA))
    assert test.p_value < 1e-3


@pytest.mark.parametrize("mode, zeros_at", [(0, [20]), (1, [25, 30])])
def test_pairs_of_zero_exponents_are_left_out(mode, zeros_at):
    rng = np.random.default_rng(7)
    truth = paired_spectrum()
    truth[zeros_at] = 0.0  # their partners keep their values: the pairs break
    zeros = pairing.expected_zeros(mode, "lyapunov")
    assert zeros == len(zeros_at) and pairing.expected_zeros(mode, "local") == 0
    x = noisy_replicas(rng, truth, 8, SIGMA)
    assert pairing.pairing_test(x).p_value < 1e-3
    test = pairing.pairing_test(x, zeros=zeros)
    assert [index for index, _, _ in test.zeros] == zeros_at
    assert test.tested == [j for j in range(24) if j not in {min(i, 47 - i) for i in zeros_at}]
    assert test.degrees == 23 - zeros and test.p_value > 1e-3


def test_normal_deviates_keep_the_probability_of_t():
    t = np.array([-40.0, -2.0, 0.0, 0.5, 3.0, 40.0])
    z = distributions.normal_deviates(t, 7)
    assert np.allclose(stats.norm.cdf(z), stats.t.cdf(t, 7), rtol=1e-9, atol=1e-300)
    assert np.all(np.abs(z) <= np.abs(t)) and np.isfinite(z).all()
    assert np.array_equal(distributions.normal_deviates(t, np.inf), t)


def test_one_run_needs_its_errors():
    with pytest.raises(ValueError, match="without errors"):
        pairing.pairing_test(paired_spectrum()[None, :])
    with pytest.raises(ValueError, match="no positive error"):
        pairing.pairing_test(np.tile(paired_spectrum(), (3, 1)))


def test_constant_of_three_replicas_covers_the_truth_at_its_stated_rate():
    """Exactly paired sets of 3 replicas with unequal noise per pair: the
    constant lies within t(0.975; 2) = 4.303 of its errors of the truth in
    95 % of sets (weights 1 / e_j^2 from three values each would follow the
    pair whose values happen to agree)."""
    rng = np.random.default_rng(12)
    sigma = np.concatenate([np.geomspace(1e-3, 3e-2, 24), np.geomspace(1e-3, 3e-2, 24)[::-1]])
    inside = []
    for _ in range(600):
        x = noisy_replicas(rng, paired_spectrum(), 3, sigma)
        test = pairing.pairing_test(x, draws=1)
        inside.append(abs(test.constant - CONSTANT) <= 4.303 * test.constant_error)
    assert np.mean(inside) == pytest.approx(0.95, abs=0.025)
