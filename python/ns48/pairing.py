"""A test of the pairing of a spectrum: is (lambda_j + lambda_(D-1-j)) / 2 one
constant within errors? D is the number of exponents of a whole spectrum
(48 at the 48-mode truncation N = 3, (2N + 1)^2 - 1 at N): the test needs
them all, so a run of only the K largest (simulate --exponents K) has no
pairing test (ns48.spectra says so). The text below counts the pairs of
N = 3: 24 pairs (j, 47 - j).

Half-sums. For each of the 24 pairs (j, 47 - j) the half-sum h_j, with an
error: with two replicas or more, the standard error of the replicas' mean
from their spread (which knows that the two exponents of a pair are
correlated within a run), read through Student's t with n - 1 degrees of
freedom; with one run, (1/2) sqrt(e_j^2 + e_(47-j)^2) from the run's own
errors, taken as independent and Gaussian.

Why not the project's replica rule (ns48.ensemble, which takes the per-run
errors where the replicas agree with them): the rule chooses between two
errors after looking at the data, and the test's p is counted on simulated
replica sets whose errors come from their spread (see the statistic
below); an error chosen by the rule would follow neither the simulated law
nor the chi-square one. The half-sums also pair two exponents of one run,
whose errors are correlated: a run's own errors know nothing of that, the
spread does. So the pairing test, and only it, takes the spread alone.

The centre and the constant. chi2 is taken about the weighted mean of the
tested half-sums, weights 1 / e_j^2 (the centre): about it, with per-run
errors, chi2 follows the law of m - 1 degrees of freedom (m pairs tested);
about a plain mean with unequal errors it follows none. The constant the
test reports is another number. With per-run errors (one run) it is the
centre. With replica errors it is the plain mean of the tested half-sums,
its error from the spread of the replicas' own plain means (Student's t,
n - 1 degrees of freedom, which knows that the half-sums of one run are
correlated): weights from a few replicas' spreads are noise, a pair whose
values happen to agree takes most of the weight, and with 3 replicas the
weighted mean followed one to +0.0191 against sum / 48 = -0.0040, its stated
error covering the truth in 3 of 4 exactly paired sets instead of 95 %. The
known value -<sigma>/48 is no independent constant: for the Lyapunov
spectrum it equals the sum of the exponents / 48, the plain mean of all 24
half-sums (the local spectrum's sum misses -<sigma> by O(h)), so it comes
from the same numbers and costs a degree of freedom as much as a fitted
constant does. The plain mean of all 24 (the pairing constant) is reported
beside the constant.

The statistic. Each pair's deviation t_j = (h_j - centre) / e_j is turned into the
normal deviate of equal probability, z_j = Phi^-1(F_t(t_j; n - 1)) (z_j = t_j
for per-run errors), so that a spread from few replicas, whose t has heavy
tails, does not inflate chi2 = sum z_j^2 (the plain sum of t_j^2 exceeds its
5 % point in a third of exactly paired sets of 8 replicas). chi2 has m - 1
degrees of freedom. With per-run errors p is its chance under the chi-square
law; with replica errors the weights themselves come from few replicas and
the law is only approximate (12 % of exactly paired sets of 2 replicas fall
below p = 0.05), so p is counted on 4000 simulated sets of as many Gaussian
replicas that pair exactly, with the measured spreads (a fixed seed). A
pair with |z_j| > 3 is "beyond 3 errors". The half-sums of one run are correlated with each other; the test
takes them as independent.

Zero exponents. The Lyapunov spectrum of the viscous equations has one
exponent that is zero (the direction of the flow), of the reversible ones two
(the flow and the conserved quantity, the enstrophy or the energy). Such an
exponent has no partner in the pairing rule, which concerns the exponents
that the dynamics stretches and contracts, so the pairs that hold them are
left out of the test: the expected number of exponents with the smallest
|lambda| / error. Their pairs and whether each is zero within 3 errors are
printed. The local spectrum (stretching rates of the symmetric part of the
Jacobian) has no exponent that must vanish: all 24 pairs are tested.
"""
import math
from dataclasses import dataclass, field

import numpy as np

from . import distributions, layout

BEYOND = 3.0  # |z| beyond which a pair is listed
NULL_DRAWS = 4000  # simulated replica sets for the p-value of replica errors
NULL_SEED = 48
def expected_zeros(mode, kind):
    """How many exponents of spectrum `kind` of equation `mode` are zero: of
    the Lyapunov spectrum, the flow's direction, and for a reversible mode the
    direction across the surface it holds; none of the local one."""
    if kind != "lyapunov" or mode not in layout.current().friction_modes:
        return 0
    return 1 + layout.current().friction_mode(mode).reversible


def half_sums(exponents):
    """(lambda_j + lambda_(D-1-j)) / 2, j = 0 ... D/2 - 1, of each row of D exponents."""
    x = np.atleast_2d(np.asarray(exponents, float))
    pairs = x.shape[1] // 2
    return (x[:, :pairs] + x[:, ::-1][:, :pairs]) / 2


def half_sum_errors(errors):
    """(1/2) sqrt(e_j^2 + e_(D-1-j)^2) of one spectrum's errors: the two
    exponents' errors taken as independent."""
    e = np.asarray(errors, float)
    pairs = len(e) // 2
    return np.hypot(e[:pairs], e[::-1][:pairs]) / 2


def partner(index, pairs):
    """The pair j of exponent `index` of a spectrum of 2 `pairs` exponents."""
    return min(index, 2 * pairs - 1 - index)


@dataclass
class PairingTest:
    half_sums: np.ndarray    # the D/2 half-sums (replicas' mean)
    errors: np.ndarray       # their errors
    degrees_errors: float    # degrees of freedom of each error: n - 1, inf for per-run errors
    runs: int
    tested: list             # the pairs j in the test
    zeros: list              # (exponent index, its mean, its error): the exponents taken as zero
    constant: float          # the tested half-sums' weighted mean (one run) or plain mean (replicas)
    constant_error: float    # its error (degrees of freedom: degrees_errors)
    centre: float            # the weighted mean of the tested half-sums, which chi2 is taken about
    plain_constant: float    # sum / D, the mean of all D/2 half-sums
    deviates: np.ndarray = field(repr=False)  # z_j of the tested pairs, in the order of `tested`
    chi2: float = math.nan
    degrees: int = 0
    p_value: float = math.nan
    simulated: int = 0       # replica sets simulated for p (0: p from the chi-square law)

    @property
    def beyond(self):
        """(j, z_j) of the tested pairs beyond 3 errors."""
        return [(j, float(z)) for j, z in zip(self.tested, self.deviates) if abs(z) > BEYOND]


def replica_errors(exponents, errors=None):
    """(mean exponents, their errors, mean half-sums, their errors, degrees of
    freedom of the errors) of replicas' spectra (one row each)."""
    x = np.atleast_2d(np.asarray(exponents, float))
    n = x.shape[0]
    sums = half_sums(x)
    if n >= 2:
        return (x.mean(axis=0), x.std(axis=0, ddof=1) / math.sqrt(n), sums.mean(axis=0),
                sums.std(axis=0, ddof=1) / math.sqrt(n), n - 1)
    if errors is None:
        raise ValueError("one run without errors: the pairing cannot be tested")
    e = np.atleast_2d(np.asarray(errors, float))[0]
    return x[0], e, sums[0], half_sum_errors(e), math.inf


def chi2_statistic(pairs, errors, degrees):
    """(chi2, centre, deviates) of half-sums about their weighted mean;
    broadcasts over leading axes (the last axis holds the pairs)."""
    weights = 1 / errors**2
    constant = np.sum(weights * pairs, axis=-1) / np.sum(weights, axis=-1)
    deviates = distributions.normal_deviates((pairs - constant[..., None]) / errors, degrees)
    return np.sum(deviates**2, axis=-1), constant, deviates


def simulated_p_value(chi2, spreads, runs, draws=NULL_DRAWS):
    """The chance that replica sets of `runs` Gaussian spectra that pair
    exactly, with the half-sums' standard deviations `spreads`, give a chi2
    as large: the chi-square law is only approximate when the weights come
    from few replicas. A fixed seed: the same data give the same p."""
    rng = np.random.default_rng(NULL_SEED)
    pairs = rng.standard_normal((draws, runs, len(spreads))) * spreads
    means = pairs.mean(axis=1)
    errors = pairs.std(axis=1, ddof=1) / math.sqrt(runs)
    null, _, _ = chi2_statistic(means, errors, runs - 1)
    return float((1 + np.sum(null >= chi2)) / (draws + 1))


def tested_constant(exponents, tested, errors, degrees, centre):
    """(constant, error) of the tested half-sums: the centre with the error of
    its weights for per-run errors; else the plain mean, its error the
    spread of the replicas' own plain means."""
    if math.isinf(degrees):
        return float(centre), float(1 / math.sqrt(np.sum(1 / errors**2)))
    per_replica = half_sums(exponents)[:, tested].mean(axis=1)
    return float(per_replica.mean()), float(np.std(per_replica, ddof=1) / math.sqrt(len(per_replica)))


def pairing_test(exponents, errors=None, zeros=0, draws=NULL_DRAWS):
    """The pairing test of replicas' spectra (rows of `exponents`, D each, whole;
    `errors` the per-run errors, used for one run only), leaving out the
    pairs of the `zeros` exponents closest to zero in errors; `draws`
    simulated replica sets for the p-value of replica errors."""
    means, exponent_errors, pairs, pair_errors, degrees = replica_errors(exponents, errors)
    if not np.all(np.isfinite(pair_errors) & (pair_errors > 0)):
        raise ValueError("a half-sum has no positive error: the pairing cannot be tested")
    closest = np.argsort(np.abs(means) / np.where(exponent_errors > 0, exponent_errors, math.inf),
                         kind="stable")[:zeros]
    left_out = {partner(int(i), len(pairs)) for i in closest}
    tested = [j for j in range(len(pairs)) if j not in left_out]
    h, e = pairs[tested], pair_errors[tested]
    chi2, centre, deviates = chi2_statistic(h, e, degrees)
    runs = np.atleast_2d(exponents).shape[0]
    constant, constant_error = tested_constant(exponents, tested, e, degrees, centre)
    dof = len(tested) - 1
    if dof < 1:
        p_value = math.nan
    elif math.isinf(degrees):
        p_value = distributions.chi2_tail(chi2, dof)
    else:
        p_value = simulated_p_value(chi2, e * math.sqrt(runs), runs, draws)
    return PairingTest(
        half_sums=pairs, errors=pair_errors, degrees_errors=degrees, runs=runs,
        tested=tested, zeros=[(int(i), float(means[i]), float(exponent_errors[i])) for i in sorted(closest)],
        constant=constant, constant_error=constant_error, centre=float(centre),
        plain_constant=float(np.mean(pairs)), deviates=deviates, chi2=float(chi2), degrees=dof, p_value=p_value,
        simulated=0 if math.isinf(degrees) else draws)


def p_text(test):
    if not test.simulated:
        return f"p = {test.p_value:.3g} (chi-square law)"
    if test.p_value * (test.simulated + 1) <= 1:
        return f"p < {1 / test.simulated:.2g} (none of {test.simulated} simulated exactly paired sets as large)"
    return f"p = {test.p_value:.3g} (from {test.simulated} simulated exactly paired sets)"


def describe(test):
    """The test as lines of text: the verdict, then a table of the pairs."""
    if math.isinf(test.degrees_errors):
        source = "the run's own errors, taken as independent"
    else:
        source = f"the spread of {test.runs} replicas (Student's t, {test.degrees_errors} degrees of freedom)"
    lines = [f"  pairing test: {len(test.tested)} pairs, constant {test.constant:.6g} +- {test.constant_error:.2g} "
             f"(errors from {source})",
             f"  chi2 about their weighted mean {test.centre:.6g} = {test.chi2:.1f} for {test.degrees} degrees of "
             "freedom, " + p_text(test)]
    for index, mean, error in test.zeros:
        zero = "zero within 3 errors" if abs(mean) <= 3 * error else "NOT zero within 3 errors"
        lines.append(f"  left out: pair {partner(index, len(test.half_sums))}, as exponent {index} = {mean:.3g} +- {error:.2g} "
                     f"is taken as a zero exponent ({zero})")
    beyond = test.beyond
    lines.append("  pairs beyond 3 errors: " +
                 (", ".join(f"{j} ({z:+.1f})" for j, z in beyond) if beyond else "none"))
    lines.append(f"  {'pair':>4s} {'half-sum':>13s} {'error':>9s} {'z':>6s}")
    z = dict(zip(test.tested, test.deviates))
    for j in range(len(test.half_sums)):
        deviate = f"{z[j]:+6.1f}" if j in z else "  left"
        lines.append(f"  {j:4d} {test.half_sums[j]:+13.6g} {test.errors[j]:9.2g} {deviate}")
    return lines
