"""Fields and numpy arrays: views without copies both ways."""
import gc

import numpy as np
import pytest

import ns48_solver as ns
from conftest import attractor, forcing


def test_numpy_views_of_a_field_share_its_memory():
    f = ns.Field()
    a, b = np.asarray(f), f.array
    assert a.dtype == np.complex128 and a.shape == (ns.N0, ns.N0)
    assert np.shares_memory(a, b)
    a[ns.CENTRE + 1, ns.CENTRE - 2] = 3 - 4j
    assert f[1, -2] == 3 - 4j
    f.set_pair(2, 3, 1 + 1j)
    assert b[ns.CENTRE - 2, ns.CENTRE - 3] == 1 - 1j
    del f
    gc.collect()
    assert b[ns.CENTRE + 2, ns.CENTRE + 3] == 1 + 1j  # the view keeps the field alive


def test_the_library_works_on_numpy_arrays_in_place():
    u, F = attractor(1), forcing()
    view = u.array
    before = view.copy()
    ns.rk(view, F.array, 1)  # steps u itself, through its view
    assert not np.array_equal(view, before)
    rows = np.zeros((2 * ns.N0, ns.N0), complex)
    rows[::2] = before  # every other row of a larger array: rows still contiguous
    ns.rk(rows[::2], F, 1)
    np.testing.assert_array_equal(rows[::2], view)


def test_field_from_an_array_is_a_copy():
    a = attractor(0).array
    f = ns.Field(a)
    assert not np.shares_memory(f.array, a)
    np.testing.assert_array_equal(f.array, a)
    g = f.copy()
    g[1, 1] = 0
    assert f[1, 1] == a[ns.CENTRE + 1, ns.CENTRE + 1]


def test_modes_outside_the_window_are_no_index():
    f = ns.Field()
    with pytest.raises(IndexError, match=r"mode \(4, 0\) outside the window"):
        f[4, 0]
    with pytest.raises(IndexError):
        f.set_pair(0, -4, 1.0)
