"""The flow of a state u, evaluated exactly from its 48 coefficients.

Conventions (docs/flow.md): u(k) is the vorticity coefficient divided by |k|,
    omega(x) = sum_k |k| u(k) exp(-i k.x),   psi_k = omega_k / |k|^2,
    v = (v1, v2) = (-d2 psi, d1 psi),
on [0, 2 pi)^2 with x1 along k1. Then the domain mean of omega^2 is the
enstrophy, that of |v|^2 the energy, and the model's quadratic term is the
advection term -(v . grad omega)_k / |k|.
States are complex 7 x 7 arrays indexed [k1 + 3, k2 + 3] (ns48.read_state).
"""
import functools

import numpy as np

from . import layout


class _Modes:
    """The wave numbers of the window of simulate's description, as 7 x 7
    arrays like a state: K1, K2, K_SQUARED = |k|^2, K_NORM = |k|; k, the
    numbers of one axis; SHELLS, the shells |k|^2 of the 48 modes, ascending."""

    def __init__(self, description):
        self.k = np.arange(-description.window, description.window + 1)
        self.K1, self.K2 = np.meshgrid(self.k, self.k, indexing="ij")
        self.K_SQUARED = self.K1**2 + self.K2**2
        self.K_NORM = np.sqrt(self.K_SQUARED.astype(float))
        self.SHELLS = description.shells


@functools.lru_cache(maxsize=None)
def _modes():
    return _Modes(layout.current())


def __getattr__(name):
    """K1, K2, K_SQUARED, K_NORM and SHELLS, read when first asked for."""
    if name in ("K1", "K2", "K_SQUARED", "K_NORM", "SHELLS"):
        return getattr(_modes(), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def grid(n):
    """The n points 2 pi j / n, j = 0 ... n - 1, of each axis."""
    return 2 * np.pi * np.arange(n) / n


def evaluate(coefficients, n):
    """The real field sum_k c(k) exp(-i k.x) on the n x n grid, entry [j1, j2]
    at x = (x1_j1, x2_j2); `coefficients` is a 7 x 7 array like a state."""
    phase = np.exp(-1j * np.outer(_modes().k, grid(n)))  # [k, j]
    return (phase.T @ coefficients @ phase).real


def vorticity(u, n=256):
    """omega on the n x n grid."""
    return evaluate(_modes().K_NORM * u, n)


def streamfunction(u, n=256):
    """psi on the n x n grid, with omega = -Laplacian psi."""
    return evaluate(_divide_by_norm(u), n)


def velocity(u, n=256):
    """(v1, v2) = (-d2 psi, d1 psi) on the n x n grid."""
    psi_k, m = _divide_by_norm(u), _modes()
    return evaluate(1j * m.K2 * psi_k, n), evaluate(-1j * m.K1 * psi_k, n)


def vorticity_gradient(u, n=256):
    """(d1 omega, d2 omega) on the n x n grid."""
    m = _modes()
    omega_k = m.K_NORM * u
    return evaluate(-1j * m.K1 * omega_k, n), evaluate(-1j * m.K2 * omega_k, n)


def _divide_by_norm(u):
    out, m = np.zeros_like(u), _modes()
    nonzero = m.K_SQUARED > 0
    out[nonzero] = u[nonzero] / m.K_NORM[nonzero]
    return out


def energy(u):
    """sum |u(k)|^2 over the window, in the order of the library's EE."""
    return _window_sum(_abs2(u))


def enstrophy(u):
    """sum |k|^2 |u(k)|^2 over the window, in the order of the library's EE."""
    return _window_sum(_modes().K_SQUARED * _abs2(u))


def _abs2(u):
    """re^2 + im^2, as the library forms |u|^2 (not the rounded |u| squared)."""
    return u.real * u.real + u.imag * u.imag


def _window_sum(terms):
    total = 0.0
    for x in terms.ravel():  # k1 outer, k2 inner, as EE sums
        total += float(x)
    return total


def shell_energies(u):
    """The energy sum |u(k)|^2 of each shell |k|^2 in SHELLS (both members of
    each conjugate pair), an array of 9 whose sum is the energy."""
    e, m = _abs2(u), _modes()
    return np.array([e[m.K_SQUARED == s].sum() for s in m.SHELLS])
