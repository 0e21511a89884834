"""Physics of the bound functions: the Jacobian against finite differences of
the bound vector field, the conservation laws of the modes, the tangent map
against a nearby trajectory, the statistics on white noise."""
import numpy as np
import pytest

import ns48_solver as ns
from conftest import attractor, forcing

# The upper half plane in mode-number order: the real coordinates 2s, 2s + 1.
UPPER_HALF = [(k1, k2) for k1 in range(4) for k2 in range(-3, 4) if k1 > 0 or k2 > 0]


def coords(u):
    return np.array([[u[k].real, u[k].imag] for k in UPPER_HALF]).ravel()


def with_coords(x):
    u = ns.Field()
    for s, k in enumerate(UPPER_HALF):
        u.set_pair(*k, complex(x[2 * s], x[2 * s + 1]))
    return u


@pytest.mark.parametrize("mode", [0, 1, 3])
def test_jacobian_is_the_derivative_of_the_vector_field(mode):
    F = forcing()
    x = coords(attractor(mode))
    J = ns.jacobian(with_coords(x), F, mode)
    eps = 1e-6
    numeric = np.empty_like(J)
    for j in range(ns.DIM):
        step = np.zeros(ns.DIM)
        step[j] = eps
        up = coords(ns.vector_field(with_coords(x + step), F, mode))
        down = coords(ns.vector_field(with_coords(x - step), F, mode))
        numeric[:, j] = (up - down) / (2 * eps)
    assert np.max(np.abs(J - numeric)) < 1e-6 * np.max(np.abs(J))
    assert ns.contraction_rate(with_coords(x), F, mode) == -sum(np.diag(J).tolist())  # in coordinate order


@pytest.mark.parametrize("mode, held", [(1, 1), (3, 0)])
def test_the_reversible_modes_hold_their_quantity(mode, held):
    u = attractor(mode)
    target = ns.energy_enstrophy(u)[held] * 1.25
    ns.rescale(u, mode, target)
    ns.rk(u, forcing(), mode, target=target, steps=512)
    assert ns.energy_enstrophy(u)[held] == pytest.approx(target, rel=1e-13)


def test_tangent_map_follows_a_nearby_trajectory():
    F = forcing()
    u = attractor(0)
    delta = 1e-7 * np.linspace(-1, 1, ns.DIM)
    near = with_coords(coords(u) + delta)
    W = np.zeros((ns.DIM, ns.DIM))
    W[0] = delta
    ns.rk_tangent(u, F, 0, W, steps=64)
    ns.rk(near, F, 0, steps=64)
    linear = W[0]
    actual = coords(near) - coords(u)
    assert np.linalg.norm(actual - linear) < 1e-4 * np.linalg.norm(linear)


def test_qr_gives_orthonormal_rows_and_their_lengths():
    W = np.random.default_rng(2).normal(size=(ns.DIM, ns.DIM))
    Q, R = np.linalg.qr(W.T)
    r = ns.qr_orthonormalise(W)
    np.testing.assert_allclose(r, np.abs(np.diag(R)), rtol=1e-10)
    np.testing.assert_allclose(W @ W.T, np.eye(ns.DIM), atol=1e-12)


def test_analyse_of_white_noise():
    x = np.random.default_rng(3).normal(size=1 << 16)
    e = ns.analyse(x)
    assert e.count == x.size and e.reliable
    assert e.mean == pytest.approx(np.mean(x), abs=1e-15)
    assert e.error == pytest.approx(1 / np.sqrt(x.size), rel=0.15)
    assert e.tau_int == pytest.approx(0.5, rel=0.2)
    assert ns.analyse(list(range(10))).count == 10
