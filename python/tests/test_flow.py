"""The flow fields against exact facts: plane waves, Parseval, the model's
quadratic term as advection (by the Galerkin sum and by the real model),
and the shell sums of the energy."""
import math

import numpy as np
import pytest

import ns48
from ns48 import flow
from conftest import random_state, run_simulate, write_state

N = 256
X1, X2 = np.meshgrid(flow.grid(N), flow.grid(N), indexing="ij")


def single_pair(k1, k2, amplitude, phase):
    u = np.zeros((7, 7), dtype=complex)
    u[k1 + 3, k2 + 3] = amplitude * np.exp(1j * phase)
    u[3 - k1, 3 - k2] = np.conj(u[k1 + 3, k2 + 3])
    return u


@pytest.mark.parametrize("k1, k2, amplitude, phase", [
    (1, 0, 1.0, 0.0), (0, 1, 0.5, math.pi / 2), (2, -1, 0.72, 1.0), (-1, 3, 2.0, -2.5), (3, 3, 0.1, math.pi)])
def test_single_pair_is_a_plane_wave(k1, k2, amplitude, phase):
    """u(k) = a e^{i phi}: omega = 2 |k| a cos(k.x - phi), psi = omega / |k|^2,
    v = (-d2 psi, d1 psi) = (2 a k2 / |k|, -2 a k1 / |k|) sin(k.x - phi)."""
    u = single_pair(k1, k2, amplitude, phase)
    norm = math.hypot(k1, k2)
    wave = k1 * X1 + k2 * X2 - phase
    v1, v2 = flow.velocity(u, N)
    scale = 2 * amplitude * norm
    np.testing.assert_allclose(flow.vorticity(u, N), scale * np.cos(wave), rtol=0, atol=1e-13 * scale)
    np.testing.assert_allclose(flow.streamfunction(u, N), scale / norm**2 * np.cos(wave), rtol=0, atol=1e-13 * scale)
    np.testing.assert_allclose(v1, 2 * amplitude * k2 / norm * np.sin(wave), rtol=0, atol=1e-13 * scale)
    np.testing.assert_allclose(v2, -2 * amplitude * k1 / norm * np.sin(wave), rtol=0, atol=1e-13 * scale)


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_parseval_and_zero_mean(seed):
    """The grid means of omega, omega^2 and |v|^2: 0, the enstrophy, the energy."""
    u = random_state(seed)
    omega = flow.vorticity(u, N)
    v1, v2 = flow.velocity(u, N)
    en, e = flow.enstrophy(u), flow.energy(u)
    assert abs(omega.mean()) <= 1e-12 * math.sqrt(en)
    assert abs((omega**2).mean() / en - 1) <= 1e-12, f"{(omega**2).mean()!r} against {en!r}"
    assert abs((v1**2 + v2**2).mean() / e - 1) <= 1e-12, f"{(v1**2 + v2**2).mean()!r} against {e!r}"


def galerkin_sum(u):
    """N(k) = (1/|k|) sum_{q+r=k} (q1 r2 - q2 r1) (|r|/|q|) u(q) u(r), over window modes."""
    modes = [(a, b) for a in range(-3, 4) for b in range(-3, 4) if (a, b) != (0, 0)]
    n = np.zeros((7, 7), dtype=complex)
    for q in modes:
        for r in modes:
            k = (q[0] + r[0], q[1] + r[1])
            if k == (0, 0) or max(abs(k[0]), abs(k[1])) > 3:
                continue
            weight = (q[0] * r[1] - q[1] * r[0]) * math.hypot(*r) / math.hypot(*q) / math.hypot(*k)
            n[k[0] + 3, k[1] + 3] += weight * u[q[0] + 3, q[1] + 3] * u[r[0] + 3, r[1] + 3]
    return n


def advection_term(u, n=32):
    """-(v . grad omega)_k / |k| from the product on an n x n grid (exact for n > 9)."""
    v1, v2 = flow.velocity(u, n)
    g1, g2 = flow.vorticity_gradient(u, n)
    phase = np.exp(1j * np.outer(np.arange(-3, 4), flow.grid(n)))  # projects on exp(-i k.x)
    coefficients = phase @ (v1 * g1 + v2 * g2) @ phase.T / n**2
    term = np.zeros_like(u)
    modes = flow.K_SQUARED > 0
    term[modes] = -coefficients[modes] / flow.K_NORM[modes]
    return term


@pytest.mark.parametrize("seed", [5, 6])
def test_quadratic_term_is_advection(seed):
    u = random_state(seed)
    galerkin = galerkin_sum(u)
    np.testing.assert_allclose(advection_term(u), galerkin, rtol=0, atol=1e-13 * np.abs(galerkin).max())


def test_real_model_advects_the_vorticity(tmp_path):
    """One and two steps of the viscous model without forcing, extrapolated to
    du/dt (error O(h^2)), equal -(v . grad omega)_k / |k| - nu |k|^2 u(k)."""
    u = 0.1 * random_state(8)
    start = write_state(tmp_path / "start", u)
    after = []
    for steps in (1, 2):
        run = run_simulate(tmp_path / f"s{steps}", "--mode", "0", "--forcing", "2,-1,0", "--no-tangent",
                           "--state", str(start), "--steps", str(steps))
        after.append(ns48.read_state(run / "state"))
    h = 2.0**-13
    dudt = (4 * (after[0] - u) - (after[1] - u)) / (2 * h)
    expected = advection_term(u) - 2.0**-11 * flow.K_SQUARED * u
    np.testing.assert_allclose(dudt, expected, rtol=0, atol=1e-6 * np.abs(expected).max())


def test_shell_sums_add_up_to_the_energy(real_run):
    """The shells hold every mode once; their sum is the library's energy (EE,
    as logged in observables for the final state) to a few ulps."""
    run = ns48.load_run(str(real_run))
    energy = run.observables["energy"][-1]
    total = flow.shell_energies(run.state).sum()
    assert abs(total - energy) <= 4 * math.ulp(energy), f"{total!r} against {energy!r}"
    if run.shells is None:
        pytest.skip("this simulate writes no shells file; its rows are checked once it does")
    rows = np.column_stack([run.shells[f"E({s})"] for s in flow.SHELLS]).sum(axis=1)
    logged = dict(zip(run.observables["t"], run.observables["energy"]))
    for t, total in zip(run.shells["t"], rows):
        assert abs(total - logged[t]) <= 4 * math.ulp(logged[t]), f"t={t!r}: {total!r} against {logged[t]!r}"
