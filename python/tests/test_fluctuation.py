"""The fluctuation test: exact on Gaussian series, honest about the taus it
cannot test, and clear about input it cannot use."""
import os
import subprocess

import numpy as np
import pytest

from conftest import command
from ns48 import fluctuation
from ns48.fluctuation import FluctuationError

SCRIPT = command("ns48-fluctuation")


def gaussian_series(seed, records, mean, variance, tau0):
    t = np.arange(1, records + 1) * tau0
    return t, np.random.default_rng(seed).normal(mean, np.sqrt(variance), records)


@pytest.mark.parametrize("mean, variance, tau0, taus", [
    (1.0, 4.0, 0.25, [0.25, 0.5, 1, 2, 4]),
    (0.2, 0.5, 0.125, [0.125, 1, 3]),
    (0.19, 1.5, 1.0, [1, 2]),
])
def test_gaussian_slope_within_its_error(mean, variance, tau0, taus):
    """ln P(s) - ln P(-s) = 2 s m^2 / v_tau with v_tau = variance tau0 / tau:
    the test's slope is 2 m / (variance tau0) at every tau."""
    t, sigma = gaussian_series(11, 40000, mean, variance, tau0)
    exact = 2 * mean / (variance * tau0)
    for r in fluctuation.analyse([(t, sigma)], taus)[1]:
        assert r.skipped is None, f"tau {r.tau}: {r.skipped}"
        assert abs(r.slope - exact) <= 3 * r.slope_error, f"tau {r.tau}: {r.slope!r} +- {r.slope_error!r}, exact {exact!r}"
        assert r.chi2 <= r.dof + 4 * np.sqrt(2 * r.dof), f"tau {r.tau}: chi2 {r.chi2!r} for {r.dof} dof"


def test_taus_that_cannot_be_tested_are_left_out_with_a_run_length():
    """200 time units, blocks of 1: about 2.3 % negative at tau = 1 (mean 1,
    sd 0.5), too few; a run of twice the estimated length gives a usable test."""
    t, sigma = gaussian_series(3, 200, 1.0, 0.25, 1.0)
    mean, (r1, r300) = fluctuation.analyse([(t, sigma)], [1, 150])
    assert r1.skipped.startswith(f"too few negative blocks: {r1.negative} of 200 blocks with negative sigma")
    assert r1.needed_time == pytest.approx(20 * 200 / r1.negative)
    assert r300.skipped.startswith("leaves 1 block(s) in 200 time units of series")
    mean, (r,) = fluctuation.analyse([([1, 2, 3], [0.2, -0.5, 0.1])], [1])
    assert r.skipped.startswith("<sigma> = -0.0666667 is not positive: the test needs a positive mean")
    t, sigma = gaussian_series(4, int(2 * r1.needed_time), 1.0, 0.25, 1.0)
    assert fluctuation.analyse([(t, sigma)], [1])[1][0].skipped is None


def test_replicas_pooled_block_by_block():
    """Four replicas of 10000 records pooled: the exact slope within the
    error, an error half that of one replica (four times the blocks), and no
    block spanning two replicas."""
    exact = fluctuation.exact_gaussian_slope(1.0, 4.0, 0.25)
    replicas = [gaussian_series(20 + i, 10000, 1.0, 4.0, 0.25) for i in range(4)]
    (one,) = fluctuation.analyse(replicas[:1], [1])[1]
    (pooled,) = fluctuation.analyse(replicas, [1])[1]
    assert pooled.blocks == 4 * one.blocks == 10000 and pooled.replicas == 4
    assert abs(pooled.slope - exact) <= 3 * pooled.slope_error, (pooled.slope, pooled.slope_error, exact)
    assert pooled.slope_error == pytest.approx(one.slope_error / 2, rel=0.15)
    np.testing.assert_array_equal(fluctuation.pooled_blocks([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], 2), [1.5, 4.5])
    (t, a), (u, b) = replicas[:2]
    with pytest.raises(FluctuationError, match="the series have different blocks"):
        fluctuation.analyse([(t, a), (u[::2], b[::2])], [1])


@pytest.mark.parametrize("t, sigma, taus, message", [
    ([1.0], [0.2], [1], "the series has 1 record(s): too short for any block"),
    ([1, 2, 4], [0.2, 0.1, 0.3], [1], "the series times are not evenly spaced"),
    ([0.5, 1.0, 1.5], [0.2, 0.1, 0.3], [0.75], "tau = 0.75 is not a multiple of the series block 0.5: use a "
                                               "multiple of 0.5 such as 0.5 or 1, or a run written with a shorter"),
    ([1, 2, 3], [0.2, 0.1, 0.3], [0.25], "tau = 0.25 is not a multiple of the series block 1: use a multiple of 1 "
                                         "such as 1, or"),
    ([1, 2, 3], [0.2, np.nan, 0.1], [1], "the series holds values that are not finite"),
])
def test_bad_input(t, sigma, taus, message):
    with pytest.raises(FluctuationError) as error:
        fluctuation.analyse([(np.array(t, float), np.array(sigma, float))], taus)
    assert str(error.value).startswith(message)


def write_series(path, t, sigma):
    path.write_text("".join(f"{a!r} {b!r}\n" for a, b in zip(t, sigma)))
    return path


def run_script(*args, cwd):
    return subprocess.run([*SCRIPT, *map(str, args)], cwd=cwd, capture_output=True, text=True)


def test_command_line_statuses(tmp_path):
    t, sigma = gaussian_series(5, 8000, 1.0, 4.0, 0.25)
    series = write_series(tmp_path / "series", t, sigma)
    done = run_script(series, "--tau", 0.25, 1, 2000, "--out", "f.png", "--csv", "f.csv", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "tau 2000: left out: leaves 1 block(s)" in done.stdout
    done = run_script(series, series, "--tau", 1, 8, "--out", "pooled.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "over 16000 records of 0.25 time units from 2 replicas pooled" in done.stdout
    assert "tau 8: left out: too few negative blocks: " in done.stdout
    assert "needs a run of about " in done.stdout and " per replica)" in done.stdout
    assert (tmp_path / "f.png").stat().st_size > 0
    assert (tmp_path / "f.csv").read_text().count("\n") == 4
    done = run_script(series, "--tau", 1000, "--out", "none.png", cwd=tmp_path)
    assert done.returncode == 3 and "no tau could be tested" in done.stderr
    assert not (tmp_path / "none.png").exists()
    short = write_series(tmp_path / "short", [0.25], [1.0])
    for args in ([short], [tmp_path / "absent"], [series, "--tau", 0.3]):
        done = run_script(*args, cwd=tmp_path)
        assert done.returncode == 2 and done.stderr.startswith("ns48-fluctuation: "), done.stderr


def test_histogram_program_rescaled_to_tau():
    """histogram run with tau = 1 on the series averaged over blocks of 0.5
    time units, rescaled by 1 / 0.5, lies on the exact line of slope 2 (and at
    the whole tau 2, run with tau = 2, too)."""
    program = os.environ.get("NS48_HISTOGRAM")
    if not program:
        pytest.skip("NS48_HISTOGRAM does not name the histogram program (set by ctest)")
    t, sigma = gaussian_series(6, 40000, 1.0, 4.0, 0.25)
    for tau in (0.5, 2):
        blocks = fluctuation.pooled_blocks([sigma], fluctuation.blocks_of(0.25, tau))
        s, y, error = fluctuation.histogram_program_test(blocks, tau, 0.2, program)
        slope = np.polyfit(s, y, 1, w=1 / error)[0]
        # histogram's mirror bins are off by up to a bin: a looser match than the
        # fit's, still far from the slopes 1 or 4 of a wrong rescaling.
        assert slope == pytest.approx(2, rel=0.25), f"tau {tau}: slope {slope!r}"


@pytest.mark.parametrize("slope, accepted", [(1.0, True), (0.8, False)])
def test_joint_test_over_tau_accepts_slope_one_and_rejects_08(slope, accepted):
    """Independent Gaussian records of mean m and variance 2 m / (slope tau0)
    have that slope at every tau: the joint test accepts 1 and rejects 0.8
    (four replicas, tau = 1 ... 8)."""
    mean, tau0 = 0.1, 1.0
    series = [gaussian_series(seed, 10000, mean, 2 * mean / (slope * tau0), tau0) for seed in range(4)]
    test = fluctuation.joint_slope_test(series, [1, 2, 4, 8])
    assert test.taus == [1, 2, 4, 8] and test.dof == 2 and test.used >= 190
    assert abs(test.mean_slope - slope) <= 3 * test.mean_error
    assert (test.p > 0.01) if accepted else (test.p < 1e-3), fluctuation.describe_joint(test)
