"""The viscous averages of alfa(u) and alfak(u) through the exact balances.

Along a viscous trajectory (friction nu) the energy and enstrophy balances
(docs/equivalence.md) read

    dE/dt  = 2 En (alfak - nu),   so  (alfak - nu) En / E = (1/2) d ln E / dt,
    dEn/dt = 2 P  (alfa  - nu),   so  (alfa  - nu) P / En = (1/2) d ln En / dt,

P = sum |k|^4 |u(k)|^2. When every forced mode lies on one shell |k|^2 = K,
the numerators of alfa and alfak differ by the factor K, so P / En =
K alfak / alfa: both weights w(t) (En / E for alfak, K alfak / alfa for alfa)
are functions of the logged observables. Each coefficient is thus nu plus
a time derivative divided by w: its plain mean over a window of length L
carries a term (1/2) (ln X(L) - ln X(0)) / (L w) that falls off only like
1 / L and dominates the scatter of windows of some thousand time units (the
replicas' <alfa>/nu - 1 follow En(L) - En(0) closely), and that a blocking
analysis reads as noise: its error comes out too large.

The balance estimator takes the mean of

    c(t) = nu + (a(t) - nu) (1 - w(t) / w_bar),   w_bar the window mean of w,

which equals <a> - (ln X(L) - ln X(0)) / (2 L w_bar): the plain mean less the
bounded term, the same limit for long windows. What is left of a - nu is the
part that w's fluctuations about w_bar carry, and it converges like
1 / sqrt(L). Over viscous replicas at f = 0.72 its scatter is 4 (alfa) to 17
(alfak) times below that of the plain mean at 1000 time units
(scripts/validate-replicas). Its error: the replicas' spread (a blocking
analysis of c still overstates it, c keeping a part of the derivative).
"""
import math

import numpy as np

from . import ensemble

# Observables needed, the columns of a run's observables file.
COLUMNS = ("t", "energy", "enstrophy", "alfa", "alfak")


def forced_shell(forcing):
    """|k|^2 of the forced modes when they share one shell, else None."""
    shells = {f["k1"] ** 2 + f["k2"] ** 2 for f in forcing}
    return shells.pop() if len(shells) == 1 else None


def balance_series(columns, viscosity, shell):
    """{"alfak": c(t), "alfa": c(t)} for sampled observables `columns`
    ({name: array}); "alfa" only when the forcing lies on one shell."""
    energy, enstrophy = columns["energy"], columns["enstrophy"]
    weights = {"alfak": enstrophy / energy}
    if shell is not None:
        weights["alfa"] = shell * columns["alfak"] / columns["alfa"]
    return {name: viscosity + (columns[name] - viscosity) * (1 - w / np.mean(w)) for name, w in weights.items()}


def balance_means(run):
    """{name: balance estimate of <name>} for the counted samples of a viscous
    run (mode 0 or 2), or None for another mode or without observables."""
    summary = run.summary or {}
    parameters = summary.get("parameters") or {}
    mode = run.layout.friction_modes.get(parameters.get("mode"))
    if run.observables is None or mode is None or mode.reversible:
        return None
    start = parameters["transient_steps"] * parameters["time_step"]
    counted = run.observables["t"] > start
    columns = {name: np.asarray(run.observables[name], float)[counted] for name in COLUMNS}
    series = balance_series(columns, parameters["viscosity"], forced_shell(parameters["forcing"]))
    return {name: float(np.mean(c)) for name, c in series.items()}


def balance_values(runs):
    """{"alfa_nu": Value, "alfak_nu": Value}: the viscous replicas' balance
    estimates in units of the viscosity, combined by ns48.ensemble.combine
    (the per-run errors unknown, so the error is the replicas' spread), in
    the order of `runs`; a name is missing when a run lacks it."""
    estimates = [balance_means(run) for run in runs]
    if not runs or any(e is None for e in estimates):
        return {}
    viscosity = [run.summary["parameters"]["viscosity"] for run in runs]
    return {f"{name}_nu": ensemble.combine([ensemble.Value(e[name] / nu, math.nan) for e, nu in zip(estimates, viscosity)])
            for name in ("alfa", "alfak") if all(name in e for e in estimates)}
