"""The fluctuation test of the contraction rate sigma at several block lengths.

For each block length tau (a multiple of the series block tau0) the series is
averaged over non-overlapping blocks, s = sigma_tau / <sigma>, and the test
    y(s) = (ln P(s) - ln P(-s)) / (tau <sigma>),   s >= 0,
is fitted with a straight line; the fluctuation relation predicts slope 1.

Histogram: unsmoothed, bins of width w placed symmetrically about s = 0
(bin j >= 0 holds s in [j w, (j + 1) w), its mirror s in (-(j + 1) w, -j w]),
so that every bin has an exact mirror. w follows Scott's rule from the
number n of blocks, w = 3.49 sd(s) n^(-1/3). Every pair that holds a block
is used, at the mean |s| of its blocks.

Fit: given the n_j blocks of pair j, the count n+_j of the positive bin is
binomial with ln(p_j / (1 - p_j)) = ln P(s_j) - ln P(-s_j) = tau <sigma> (a + b s_j),
and a, b come from its maximum likelihood (a logistic regression), b's error
from the Fisher information. Unlike a least-squares fit of ln(n+ / n-), this
takes bins with few counts without bias. The plotted points are
y_j = ln(n+ / n-) / (tau <sigma>) with the Poisson error
sqrt(1/n+ + 1/n-) / (tau <sigma>), for the pairs with both counts non-zero.
The blocks are taken as independent (tau longer than the correlation time of
sigma); the error of <sigma> does not enter (it cancels from the slope).

Replicas (independent runs of the same parameters) are pooled: each series
is cut into blocks of its own (no block spans two runs), the blocks of all
of them form one sample, and <sigma> is the mean of all their records.

Over all tau (joint_slope_test). The slopes at the several tau of one series
come from the same records and are correlated, so neither the longest tau
alone nor a chi2 that takes them as independent tests the relation. The
joint test takes two numbers from the slopes b(tau): their plain mean over
tau and their least-squares trend with tau; the relation predicts mean 1
and trend 0. Their covariance comes from a bootstrap over chunks of the
series (each replica cut into chunks holding whole blocks at every tau, far
longer than the correlation time of sigma; chunks drawn with replacement,
the whole test refitted on each draw, a fixed seed), which carries the
correlation of the tau and of neighbouring blocks. The statistic
chi2 = (mean - 1, trend) C^-1 (mean - 1, trend)' has 2 degrees of freedom
(1 when a single tau is fitted: the mean alone).
"""
import math
import os
import subprocess
import tempfile
from dataclasses import dataclass, field

import numpy as np

from . import distributions, layout
from .errors import InputError

MIN_NEGATIVE = 20  # blocks with sigma_tau < 0 needed for a test
MIN_BINS = 3       # bin pairs with negative blocks needed for a fit
JOINT_RESAMPLES = 200  # bootstrap draws of the joint test over tau
JOINT_CHUNKS = 64      # chunks the series are cut into for it (at least)
JOINT_SEED = 48


class FluctuationError(InputError):
    """Input the test cannot use: the message says why."""


@dataclass
class TauResult:
    """The test at one block length; `skipped` says why it has no fit."""
    tau: float
    blocks: int
    negative: int = 0
    width: float = math.nan
    s: np.ndarray = field(default_factory=lambda: np.empty(0))
    y: np.ndarray = field(default_factory=lambda: np.empty(0))
    dy: np.ndarray = field(default_factory=lambda: np.empty(0))
    slope: float = math.nan
    slope_error: float = math.nan
    intercept: float = math.nan
    chi2: float = math.nan
    dof: int = 0
    lag1: float = math.nan  # lag-1 autocorrelation of the blocks (the errors assume about 0)
    skipped: str = None
    needed_time: float = None  # a rough length of series (time units, all replicas) that would make the test usable
    replicas: int = 1


def series_block_time(t):
    """The block length tau0 of a series from its times (uniform spacing required)."""
    if len(t) < 2:
        raise FluctuationError(f"the series has {len(t)} record(s): too short for any block")
    steps = np.diff(t)
    tau0 = float(steps[0])
    if not tau0 > 0 or not np.allclose(steps, tau0, rtol=1e-9, atol=0):
        raise FluctuationError("the series times are not evenly spaced: not a series of equal blocks")
    return tau0


def block_means(values, m):
    """Means of consecutive non-overlapping blocks of m values (the rest is dropped)."""
    n = len(values) // m
    return values[: n * m].reshape(n, m).mean(axis=1)


def scott_width(s):
    """Scott's bin width 3.49 sd n^(-1/3) of the sample s."""
    return 3.49 * float(np.std(s)) * len(s) ** (-1 / 3)


def mirrored_bins(s, width):
    """Counts and sums of |s| in the bins [j w, (j + 1) w) and (-(j + 1) w, -j w],
    j = 0, 1, ...: (n+, n-, sum+, sum-)."""
    pos, neg = s[s >= 0], -s[s < 0]
    ip, ineg = np.floor(pos / width).astype(int), np.floor(neg / width).astype(int)
    size = 1 + max(ip.max(initial=0), ineg.max(initial=0))
    return (np.bincount(ip, minlength=size), np.bincount(ineg, minlength=size),
            np.bincount(ip, pos, minlength=size), np.bincount(ineg, neg, minlength=size))


def logistic_fit(x, successes, trials):
    """Maximum likelihood of logit p = a + b x for binomial counts: (a, b, cov of (a, b)), or None
    when Newton's iteration does not converge."""
    design = np.column_stack([np.ones_like(x), x])
    coef = np.zeros(2)
    for _ in range(100):
        p = 1 / (1 + np.exp(-(design @ coef)))
        weight = trials * p * (1 - p)
        information = design.T @ (design * weight[:, None])
        step = np.linalg.solve(information, design.T @ (successes - trials * p))
        coef = coef + step
        if not np.all(np.isfinite(coef)):
            return None
        if np.abs(step).max() < 1e-12 * (1 + np.abs(coef).max()):
            p = 1 / (1 + np.exp(-(design @ coef)))
            information = design.T @ (design * (trials * p * (1 - p))[:, None])
            return coef[0], coef[1], np.linalg.inv(information)
    return None


def blocks_of(tau0, tau):
    """The number of series records in a block of tau (FluctuationError unless a whole number)."""
    m = round(tau / tau0)
    if m < 1 or abs(m * tau0 - tau) > 1e-9 * tau:
        below = math.floor(tau / tau0)
        nearest = " or ".join(f"{k * tau0:g}" for k in (below, below + 1) if k >= 1)
        raise FluctuationError(f"tau = {tau:g} is not a multiple of the series block {tau0:g}: use a multiple of "
                               f"{tau0:g} such as {nearest}, or a run written with a shorter block (--block)")
    return m


def pooled_blocks(series_values, m):
    """sigma averaged over blocks of m records, each series cut on its own, all blocks in one array."""
    return np.concatenate([block_means(np.asarray(v, float), m) for v in series_values])


def test_at_tau(series_values, tau0, tau, mean):
    """The test on the series (records of tau0 each, replicas pooled) at block length tau."""
    s = pooled_blocks(series_values, blocks_of(tau0, tau)) / mean
    result = TauResult(tau=tau, blocks=len(s), negative=int((s < 0).sum()), lag1=lag1_autocorrelation(s),
                       replicas=len(series_values))
    if len(s) < 2:
        total = sum(len(v) for v in series_values) * tau0
        result.skipped = (f"leaves {len(s)} block(s) in {total:g} time units of series "
                          f"(at least 2 blocks, {2 * tau:g} time units, needed)")
        return result
    if result.negative < MIN_NEGATIVE:
        result.skipped = (f"too few negative blocks: {result.negative} of {len(s)} blocks with negative sigma "
                          f"(at least {MIN_NEGATIVE} needed)")
        fraction = negative_fraction(s)
        result.needed_time = MIN_NEGATIVE * tau / fraction if fraction > 0 else math.inf
        return result
    result.width = scott_width(s)
    n_pos, n_neg, sum_pos, sum_neg = mirrored_bins(s, result.width)
    pairs = np.flatnonzero(n_pos + n_neg)
    if (n_neg[pairs] > 0).sum() < MIN_BINS:
        result.skipped = f"negative blocks in {(n_neg[pairs] > 0).sum()} bins ({MIN_BINS} needed)"
        result.needed_time = len(s) * tau * MIN_BINS / (n_neg[pairs] > 0).sum()
        return result
    return _fill_fit(result, tau * mean, (sum_pos + sum_neg)[pairs] / (n_pos + n_neg)[pairs],
                     n_pos[pairs], n_neg[pairs])


def _fill_fit(result, scale, x, n_pos, n_neg):
    fit = logistic_fit(x, n_pos, n_pos + n_neg)
    if fit is None:
        result.skipped = "the fit did not converge"
        return result
    a, b, cov = fit
    result.intercept, result.slope, result.slope_error = a / scale, b / scale, math.sqrt(cov[1, 1]) / scale
    trials, p = n_pos + n_neg, 1 / (1 + np.exp(-(a + b * x)))
    result.chi2 = float(((n_pos - trials * p) ** 2 / (trials * p * (1 - p))).sum())
    result.dof = len(x) - 2
    shown = (n_pos > 0) & (n_neg > 0)
    result.s = x[shown]
    result.y = np.log(n_pos[shown] / n_neg[shown]) / scale
    result.dy = np.sqrt(1 / n_pos[shown] + 1 / n_neg[shown]) / scale
    return result


def lag1_autocorrelation(s):
    """The correlation of consecutive blocks (NaN for fewer than 3)."""
    if len(s) < 3 or np.std(s) == 0:
        return math.nan
    d = s - s.mean()
    return float((d[:-1] * d[1:]).mean() / (d * d).mean())


def negative_fraction(s):
    """The fraction of negative blocks; when none was seen, the Gaussian tail
    Phi(-mean/sd) of the blocks stands in for it."""
    if (s < 0).any():
        return float((s < 0).mean())
    sd = float(np.std(s))
    return 0.5 * math.erfc(float(np.mean(s)) / (sd * math.sqrt(2))) if sd > 0 else 0.0


def common_block_time(series):
    """The block length tau0 shared by the series [(t, sigma)] (FluctuationError if they differ)."""
    if not series:
        raise FluctuationError("no series to test")
    blocks = [series_block_time(t) for t, _ in series]
    if any(abs(b - blocks[0]) > 1e-9 * blocks[0] for b in blocks):
        raise FluctuationError(f"the series have different blocks ({', '.join(f'{b:g}' for b in blocks)} time units)")
    return blocks[0]


def analyse(series, taus):
    """(<sigma>, [TauResult]): the test at each block length in `taus` (time
    units) for the series [(t, sigma)] of one run or of replicas, pooled."""
    tau0 = common_block_time(series)
    values = [np.asarray(sigma, float) for _, sigma in series]
    pooled = np.concatenate(values)
    if not np.all(np.isfinite(pooled)):
        raise FluctuationError("the series holds values that are not finite")
    mean = float(np.mean(pooled))
    if not mean > 0:
        reason = (f"<sigma> = {mean:g} is not positive: the test needs a positive mean contraction rate "
                  "(a longer run, or a run of a reversible equation)")
        return mean, [TauResult(tau=tau, blocks=len(pooled) // blocks_of(tau0, tau), skipped=reason,
                                replicas=len(values)) for tau in taus]
    return mean, [test_at_tau(values, tau0, tau, mean) for tau in taus]


def exact_gaussian_slope(mean, variance, tau0):
    """The slope of y(s) for independent Gaussian blocks of length tau0 with this
    mean and variance: ln P(s) - ln P(-s) = 2 s m^2 / v_tau with v_tau = variance tau0 / tau,
    so y = 2 m s / (v_tau tau) and the slope 2 m / (variance tau0), whatever tau."""
    return 2 * mean / (variance * tau0)


def histogram_program_test(block, tau, width, program, smooth=1):
    """The test at tau from the histogram program: (s, y, error) arrays.

    histogram takes an integer tau and divides by tau * SM. It is fed the
    series averaged over blocks of tau (`block`: the sigma_tau, as from
    pooled_blocks) with its tau argument set to tau when tau is a whole
    number and to 1 otherwise; its test and errors are then multiplied by
    (that argument) / tau. Its bins (of about `width`, starting at the
    smallest value) are smoothed over 2 * smooth bins, so its points are
    neither independent nor centred on mirror bins: they are shown beside the
    fit, not fitted.
    """
    tau_arg = int(tau) if float(tau).is_integer() else 1
    s = block / block.mean()
    bins = max(1, math.ceil((max(s.max(), 0) - min(s.min(), 0)) / width))
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "in"), "w") as f:
            f.writelines(f"{j} {x:.17g}\n" for j, x in enumerate(block))
        args = ["0", "0", str(len(block)), str(smooth), str(bins), str(tau_arg), "in"]
        done = subprocess.run([program, *args], cwd=work, capture_output=True, text=True)
        name = os.path.join(work, layout.current().fluctuation_output(ly=0, q0=0, q1=len(block), tau=tau_arg, sub=bins,
                                                                        DD=smooth))
        if done.returncode != 2 or not os.path.isfile(name):
            raise FluctuationError(f"histogram {' '.join(args)} failed (status {done.returncode}): {done.stdout.strip()}")
        with open(name) as f:  # empty when no bin lies in 0 <= s <= 1.5
            table = np.array([[float(x) for x in line.split()] for line in f if line.strip()]).reshape(-1, 3)
    factor = tau_arg / tau
    return table[:, 0], table[:, 1] * factor, table[:, 2] * factor


@dataclass
class JointSlopeTest:
    """The fluctuation relation over all fitted tau: the slopes, their plain
    mean and trend (per time unit of tau) with bootstrap errors, chi2 of
    (mean - 1, trend) against 0 with `dof` degrees of freedom, its p, the
    draws that refitted every tau (of `resamples`), the chunks of the series."""
    taus: list
    slopes: np.ndarray
    mean_slope: float
    mean_error: float
    trend: float
    trend_error: float
    chi2: float
    dof: int
    p: float
    used: int
    resamples: int
    chunks: int


def _slope_summary(slopes, taus):
    """(plain mean of the slopes, their least-squares trend with tau; 0 for one tau)."""
    mean = float(np.mean(slopes))
    return mean, float(np.polyfit(taus, slopes, 1)[0]) if len(taus) > 1 else 0.0


def _chunks(values, records):
    """Every series cut into chunks of `records` (the rest of each dropped)."""
    return [v[i:i + records] for v in values for i in range(0, len(v) - records + 1, records)]


def _fitted_slopes(values, tau0, taus):
    mean = float(np.mean(np.concatenate(values)))
    if not mean > 0:
        return None
    slopes = [test_at_tau(values, tau0, tau, mean).slope for tau in taus]
    return None if not all(math.isfinite(b) for b in slopes) else np.array(slopes)


def joint_slope_test(series, taus, resamples=JOINT_RESAMPLES, seed=JOINT_SEED):
    """The joint test of slope 1 over the tau of `taus` that have a fit, for
    the series [(t, sigma)] of one run or of replicas; None when no tau has one."""
    mean, results = analyse(series, taus)
    fitted = [r.tau for r in results if math.isfinite(r.slope)]
    if not fitted:
        return None
    tau0 = common_block_time(series)
    values = [np.asarray(sigma, float) for _, sigma in series]
    step = math.lcm(*(blocks_of(tau0, tau) for tau in fitted))
    records = step * max(1, sum(len(v) for v in values) // (step * JOINT_CHUNKS))
    chunks = _chunks(values, records)
    slopes = np.array([r.slope for r in results if math.isfinite(r.slope)])
    estimate = np.array(_slope_summary(slopes, fitted))
    rng = np.random.default_rng(seed)
    draws = []
    for _ in range(resamples):
        drawn = _fitted_slopes([chunks[i] for i in rng.integers(len(chunks), size=len(chunks))], tau0, fitted)
        if drawn is not None:
            draws.append(_slope_summary(drawn, fitted))
    dof = 2 if len(fitted) > 1 else 1
    if len(draws) < 10:
        chi2 = p = math.nan
        cov = np.full((2, 2), math.nan)
    else:
        cov = np.cov(np.array(draws).T)
        offset = (estimate - [1.0, 0.0])[:dof]
        chi2 = float(offset @ np.linalg.solve(np.atleast_2d(cov[:dof, :dof]), offset))
        p = distributions.chi2_tail(chi2, dof)
    return JointSlopeTest(fitted, slopes, float(estimate[0]), math.sqrt(cov[0, 0]), float(estimate[1]),
                          math.sqrt(cov[1, 1]) if dof == 2 else math.nan, chi2, dof, p, len(draws), resamples,
                          len(chunks))


def describe_joint(test):
    """The joint test in one line."""
    taus = ", ".join(f"{t:g}" for t in test.taus)
    trend = f", trend {test.trend:+.3g} +- {test.trend_error:.2g} per unit of tau" if test.dof == 2 else ""
    return (f"fluctuation relation over tau = {taus}: mean slope {test.mean_slope:.3f} +- {test.mean_error:.3f}"
            f"{trend}; chi2 {test.chi2:.1f} for {test.dof} dof against slope 1 at every tau, p = {test.p:.3g} "
            f"(bootstrap over {test.chunks} chunks, {test.used} of {test.resamples} draws)")
