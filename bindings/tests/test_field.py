"""Fields and numpy arrays: views without copies both ways, fields written
in place, inputs of any form read as their contiguous copies."""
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


# The forms an input may come in besides a contiguous complex128 array: the
# call reads what numpy.ascontiguousarray(x, complex128) holds.
INPUT_FORMS = {
    "every other column": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "reversed twice": lambda a: a[::-1, ::-1].copy()[::-1, ::-1],
    "Fortran order": np.asfortranarray,
    "big-endian": lambda a: a.astype(">c16"),
    "long double": lambda a: a.astype(np.clongdouble),
    "unaligned": lambda a: unaligned(a),
}


def unaligned(a):
    raw = np.zeros(a.nbytes + 1, np.uint8)[1:]
    view = raw.view(a.dtype).reshape(a.shape)
    view[...] = a
    return view


@pytest.mark.parametrize("form", INPUT_FORMS.values(), ids=INPUT_FORMS.keys())
def test_an_input_in_any_form_reads_as_its_contiguous_copy(form):
    u, F = attractor(1), forcing()
    uf, Ff = form(u.array), form(F.array)
    assert not np.shares_memory(uf, u.array)
    np.testing.assert_array_equal(ns.vector_field(uf, Ff, 1).array, ns.vector_field(u, F, 1).array)
    np.testing.assert_array_equal(ns.jacobian(uf, Ff, 3), ns.jacobian(u, F, 3))
    assert ns.energy_enstrophy(uf) == ns.energy_enstrophy(u)
    stepped, reference = np.array(u.array), np.array(u.array)
    ns.rk(stepped, Ff, 1, steps=3)
    ns.rk(reference, F, 1, steps=3)
    np.testing.assert_array_equal(stepped, reference)
    np.testing.assert_array_equal(ns.Field(uf).array, u.array)


def test_a_real_forcing_may_be_a_float_or_integer_array():
    u, F = attractor(0), ns.Field()
    F.set_pair(2, -1, 3.0)
    for form in (F.array.real.copy(), F.array.real.astype(int)):
        np.testing.assert_array_equal(ns.vector_field(u, form, 0).array, ns.vector_field(u, F, 0).array)


def series_forms():
    x = np.random.default_rng(5).normal(size=(4000, 8)).cumsum(axis=0)[:, 5] * 0.01
    forms = {"every other": np.repeat(x, 2)[::2], "reversed": x[::-1].copy()[::-1],
             "a column": np.repeat(x[:, None], 8, axis=1)[:, 5], "big-endian": x.astype(">f8"),
             "unaligned": unaligned(x), "long double": x.astype(np.longdouble)}
    return forms, x


def test_analyse_of_a_view_is_that_of_its_contiguous_copy():
    forms, x = series_forms()
    fields = lambda e: (e.mean, e.error, e.tau_int, e.count, e.reliable)  # noqa: E731
    for name, form in forms.items():
        assert fields(ns.analyse(form)) == fields(ns.analyse(x)), name
    y = np.arange(100.0)
    assert ns.analyse(y[::2]).mean == 49.0
    assert ns.analyse(y[::-1]).mean == ns.analyse(y).mean
    assert ns.analyse(np.arange(1e7)[::-1]).count == 10 ** 7
