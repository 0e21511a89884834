"""The balance estimators of the viscous alfa and alfak: the exact balances
dE/dt = 2 En (alfak - nu) and dEn/dt = 2 P (alfa - nu) hold on a real viscous
run, so the estimators remove the bounded term (1/2) Delta ln X / (L w_bar)."""
import math

import numpy as np
import pytest
from conftest import run_simulate

import ns48
from ns48 import balance


@pytest.fixture(scope="module")
def viscous_run(tmp_path_factory):
    """Ten time units of a viscous run from the shipped attractor state, a sample every 8 steps."""
    return ns48.load_run(str(run_simulate(tmp_path_factory.mktemp("balance") / "v", "--mode", "0", "--spectra",
                                          "none", "--duration", "10", "--transient", "1", "--sample", "8")))


def test_balances_hold_and_the_estimators_remove_their_bounded_term(viscous_run):
    nu = viscous_run.summary["parameters"]["viscosity"]
    shell = balance.forced_shell(viscous_run.summary["parameters"]["forcing"])
    assert shell == 5
    o = viscous_run.observables
    counted = o["t"] > 1
    t, energy, enstrophy, alfa, alfak = (np.asarray(o[name], float)[counted] for name in balance.COLUMNS)
    weights = {"alfak": (alfak, enstrophy / energy, energy), "alfa": (alfa, shell * alfak / alfa, enstrophy)}
    means = balance.balance_means(viscous_run)
    for name, (a, w, x) in weights.items():
        change = 0.5 * (math.log(x[-1]) - math.log(x[0]))
        assert abs(change) > 1e-3, "the fixture's window must change ln X"
        # (a - nu) w = (1/2) d ln X / dt, integrated by trapezoids over samples 8 steps apart.
        assert np.trapz((a - nu) * w, t) == pytest.approx(change, rel=1e-4)
        length = t[-1] - t[0]
        # The estimate is the plain mean less that term (sample means against time integrals: 1 %).
        assert means[name] - np.mean(a) == pytest.approx(-change / (length * np.mean(w)), rel=1e-2)


def test_only_viscous_runs_and_one_forced_shell(viscous_run, real_run):
    assert balance.balance_means(ns48.load_run(str(real_run))) is None
    assert balance.forced_shell([{"k1": 2, "k2": -1}, {"k1": 1, "k2": 2}]) == 5
    assert balance.forced_shell([{"k1": 2, "k2": -1}, {"k1": 1, "k2": 1}]) is None
    columns = {name: np.asarray(viscous_run.observables[name], float) for name in balance.COLUMNS}
    assert set(balance.balance_series(columns, 2.0**-11, None)) == {"alfak"}


def test_balance_values_are_in_units_of_nu_by_the_replica_rule(viscous_run):
    nu = viscous_run.summary["parameters"]["viscosity"]
    values = balance.balance_values([viscous_run, viscous_run])
    assert values["alfa_nu"].mean == pytest.approx(balance.balance_means(viscous_run)["alfa"] / nu, rel=1e-15)
    assert (values["alfak_nu"].runs, values["alfak_nu"].error, values["alfak_nu"].rule) == (2, 0.0, "spread")
