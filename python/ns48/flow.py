"""The flow of a state u, evaluated exactly from its coefficients.

Conventions (docs/flow.md): u(k) is the vorticity coefficient divided by |k|,
    omega(x) = sum_k |k| u(k) exp(-i k.x),   psi_k = omega_k / |k|^2,
    v = (v1, v2) = (-d2 psi, d1 psi),
on [0, 2 pi)^2 with x1 along k1. Then the domain mean of omega^2 is the
enstrophy, that of |v|^2 the energy, and the model's quadratic term is the
advection term -(v . grad omega)_k / |k|.
States are complex (2N + 1) x (2N + 1) arrays indexed [k1 + N, k2 + N]
(ns48.read_state), N the truncation: every function takes N from the shape
of the state it is given (7 x 7 at N = 3).
"""
import functools

import numpy as np

from . import layout


class _Modes:
    """The wave numbers of a window |k1|, |k2| <= N, as arrays like a state:
    K1, K2, K_SQUARED = |k|^2, K_NORM = |k|; k, the numbers of one axis."""

    def __init__(self, window):
        self.k = np.arange(-window, window + 1)
        self.K1, self.K2 = np.meshgrid(self.k, self.k, indexing="ij")
        self.K_SQUARED = self.K1**2 + self.K2**2
        self.K_NORM = np.sqrt(self.K_SQUARED.astype(float))


@functools.lru_cache(maxsize=None)
def _window_modes(window):
    return _Modes(window)


def _modes(u=None):
    """The _Modes of the window of state u (of simulate's default window without one)."""
    if u is None:
        return _window_modes(layout.current().window)
    shape = np.shape(u)
    if len(shape) != 2 or shape[0] != shape[1] or shape[0] % 2 != 1:
        raise ValueError(f"u: a state is a (2N + 1) x (2N + 1) array, not of shape {shape}")
    return _window_modes(shape[0] // 2)


def __getattr__(name):
    """K1, K2, K_SQUARED, K_NORM of simulate's default window and SHELLS, its
    shells |k|^2 ascending, read when first asked for."""
    if name in ("K1", "K2", "K_SQUARED", "K_NORM"):
        return getattr(_modes(), name)
    if name == "SHELLS":
        return layout.current().shells
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def grid(n):
    """The n points 2 pi j / n, j = 0 ... n - 1, of each axis."""
    return 2 * np.pi * np.arange(n) / n


def evaluate(coefficients, n):
    """The real field sum_k c(k) exp(-i k.x) on the n x n grid, entry [j1, j2]
    at x = (x1_j1, x2_j2); `coefficients` is an array like a state."""
    phase = np.exp(-1j * np.outer(_modes(coefficients).k, grid(n)))  # [k, j]
    return (phase.T @ coefficients @ phase).real


def vorticity(u, n=256):
    """omega on the n x n grid."""
    return evaluate(_modes(u).K_NORM * u, n)


def streamfunction(u, n=256):
    """psi on the n x n grid, with omega = -Laplacian psi."""
    return evaluate(_divide_by_norm(u), n)


def velocity(u, n=256):
    """(v1, v2) = (-d2 psi, d1 psi) on the n x n grid."""
    psi_k, m = _divide_by_norm(u), _modes(u)
    return evaluate(1j * m.K2 * psi_k, n), evaluate(-1j * m.K1 * psi_k, n)


def vorticity_gradient(u, n=256):
    """(d1 omega, d2 omega) on the n x n grid."""
    m = _modes(u)
    omega_k = m.K_NORM * u
    return evaluate(-1j * m.K1 * omega_k, n), evaluate(-1j * m.K2 * omega_k, n)


def _divide_by_norm(u):
    out, m = np.zeros_like(u), _modes(u)
    nonzero = m.K_SQUARED > 0
    out[nonzero] = u[nonzero] / m.K_NORM[nonzero]
    return out


def energy(u):
    """sum |u(k)|^2 over the window, in the order of the library's EE."""
    return _window_sum(_abs2(u))


def enstrophy(u):
    """sum |k|^2 |u(k)|^2 over the window, in the order of the library's EE."""
    return _window_sum(_modes(u).K_SQUARED * _abs2(u))


def _abs2(u):
    """re^2 + im^2, as the library forms |u|^2 (not the rounded |u| squared)."""
    return u.real * u.real + u.imag * u.imag


def _window_sum(terms):
    total = 0.0
    for x in terms.ravel():  # k1 outer, k2 inner, as EE sums
        total += float(x)
    return total


def shell_energies(u, shells=None):
    """The energy sum |u(k)|^2 of each shell |k|^2 in `shells` (both members
    of each conjugate pair), by default the distinct |k|^2 of the window of
    u, ascending (as simulate's description gives them), so that they sum
    to the energy."""
    e, m = _abs2(u), _modes(u)
    shells = np.unique(m.K_SQUARED[m.K_SQUARED > 0]) if shells is None else shells
    return np.array([e[m.K_SQUARED == s].sum() for s in shells])
