"""Bad input raises ValueError naming the argument, before any work: every
argument is as it was. A long call gives way to Ctrl-C between whole steps.
The library's fatal conditions come back as ns48_solver.Error."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import ns48_solver as ns
from conftest import attractor, forcing


def arguments(path):
    """Fresh arguments for the calls of BAD_CALLS: u, F, W, a good; the rest
    each bad in one way."""
    u = ns.Field(); u.set_pair(1, -2, 1 + 2j); u.set_pair(0, 1, 0.5)
    F = ns.Field(); F.set_pair(2, -1, 0.72)
    a = np.array(u.array)
    readonly = a.copy(); readonly.setflags(write=False)
    nan_state = a.copy(); nan_state[8 + 1, 8 - 2] = np.nan
    inf_forcing = np.array(F.array); inf_forcing[8 - 2, 8 + 1] = np.inf
    # A tangent set whose last rows are the memory of a field.
    shared = np.zeros(ns.DIM * ns.DIM + 2 * ns.N0 * ns.N0)
    W_on_u = shared[:ns.DIM * ns.DIM].reshape(ns.DIM, ns.DIM)
    u_in_W = shared[-3 * ns.N0 * ns.N0:-ns.N0 * ns.N0].view(complex).reshape(ns.N0, ns.N0)
    u_in_W[...] = a
    return dict(ns=ns, np=np, as_strided=as_strided, path=str(path), u=u, F=F, W=np.eye(ns.DIM), a=a,
                readonly=readonly, nan_state=nan_state, inf_forcing=inf_forcing, W_on_u=W_on_u,
                u_in_W=u_in_W, zeros=np.zeros((ns.N0, ns.N0), complex), tiny=a * 1e-170, huge=a * 1e160)


# (call, exception, what the message says: the argument first).
BAD_CALLS = [
    # Fields: shape, dtype, strides of one the call writes, finiteness.
    ("ns.rk(np.zeros((7, 7), complex), F, 1)", ValueError, "u: a field must have the shape (16, 16), not (7, 7)"),
    ("ns.rk(np.zeros((16, 16, 1), complex), F, 1)", ValueError, "u: a field must have the shape (16, 16)"),
    ("ns.rk(np.zeros(256, complex), F, 1)", ValueError, "u: a field must have the shape (16, 16), not (256,)"),
    ("ns.rk(a.real.copy(), F, 1)", ValueError, "u: a field the call writes must be complex128, not float64"),
    ("ns.rk(a.astype(np.complex64), F, 1)", ValueError, "u: a field the call writes must be complex128, not complex64"),
    ("ns.rk(a.astype('>c16'), F, 1)", ValueError, "u: a field the call writes must be complex128"),
    ("ns.rk([[0j] * 16] * 16, F, 1)", ValueError,
     "u: expected an ns48_solver.Field or a (16, 16) complex128 numpy array, not list"),
    ("ns.rk(np.zeros((16, 32), complex)[:, ::2], F, 1)", ValueError, "u: the entries of each row must be contiguous"),
    ("ns.rk(a[:, ::-1], F, 0)", ValueError, "u: the entries of each row must be contiguous"),
    ("ns.rk(as_strided(a, strides=(0, 16)), F, 0)", ValueError, "u: its rows overlap in memory (a row stride of 0 bytes)"),
    ("ns.rescale(as_strided(a, strides=(32, 16)), 1)", ValueError, "u: its rows overlap in memory"),
    ("ns.rk_tangent(as_strided(a, strides=(-16, 16)), F, 0, W)", ValueError, "u: its rows overlap in memory"),
    ("ns.rk(readonly, F, 1)", ValueError, "u: the array is read-only"),
    ("ns.rk(nan_state, F, 1)", ValueError, "u: mode (1, -2) is not finite"),
    ("ns.rk(a, inf_forcing, 0)", ValueError, "F: mode (-2, 1) is not finite"),
    ("ns.vector_field(nan_state, F, 0)", ValueError, "u: mode (1, -2) is not finite"),
    ("ns.jacobian(a, inf_forcing[::-1], 0)", ValueError, "F: mode (1, 1) is not finite"),
    ("ns.energy_enstrophy(nan_state)", ValueError, "u: mode (1, -2) is not finite"),
    ("ns.write_state_file(path, nan_state)", ValueError, "u: mode (1, -2) is not finite"),
    ("ns.contraction_rate(a, np.zeros((16, 16), 'U1'), 0)", ValueError, "F: a field must hold numbers, not <U1"),
    ("ns.Field(np.zeros((16, 15), complex))", ValueError, "a: a field must have the shape (16, 16), not (16, 15)"),
    ("ns.Field(np.zeros((16, 16), object))", ValueError, "a: a field must hold numbers, not object"),
    # Memory shared with an argument the call writes.
    ("ns.rk(u, u, 1)", ValueError, "u and F share memory"),
    ("ns.rk(a, a[::-1], 0)", ValueError, "u and F share memory"),
    ("ns.rk_tangent(u, u.array[:, ::-1], 0, W)", ValueError, "u and F share memory"),
    ("ns.rk_tangent(u_in_W, F, 0, W_on_u)", ValueError, "W and u share memory"),
    ("ns.rk_tangent(a, u_in_W, 0, W_on_u)", ValueError, "W and F share memory"),
    # States the reversible modes would divide by zero or infinity.
    ("ns.rk(zeros, F, 1)", ValueError, "u: the state's energy is zero, which friction mode 1 divides by"),
    ("ns.rescale(zeros, 1)", ValueError, "u: the state's energy is zero"),
    ("ns.rescale(zeros, ns.FrictionMode.CONSTANT_ENERGY, target=1.0)", ValueError, "u: the state's energy is zero"),
    ("ns.rk_tangent(tiny, F, 3, W)", ValueError, "u: the state's energy underflows to zero"),
    ("ns.rk(huge, F, 1)", ValueError, "u: the state's energy is not finite"),
    ("ns.vector_field(zeros, F, 3)", ValueError, "u: the state's energy is zero"),
    ("ns.friction_coefficient(zeros, F, 1)", ValueError, "u: the state's energy is zero"),
    ("ns.jacobian(zeros, F, 3)", ValueError, "u: the state's energy is zero"),
    ("ns.contraction_rate(zeros, F, 1)", ValueError, "u: the state's energy is zero"),
    # Modes and targets.
    ("ns.rk(u, F, 4)", ValueError, "mode 4: not a friction mode (0 viscous, 1 constant enstrophy"),
    ("ns.rk(u, F, -1)", ValueError, "mode -1: not a friction mode"),
    ("ns.rk(u, F, 2 ** 70)", ValueError, "mode 1180591620717411303424: not a friction mode"),
    ("ns.rk(u, F, 10 ** 5000)", ValueError, "mode of type int: not a friction mode"),
    ("ns.jacobian(u, F, 1.0)", ValueError, "mode 1.0: a friction mode is an integer 0 ... 3"),
    ("ns.vector_field(u, F, '1')", ValueError, "mode '1': a friction mode is an integer 0 ... 3"),
    ("ns.rk_tangent(u, F, True, W)", ValueError, "mode True: a friction mode is an integer 0 ... 3"),
    ("ns.friction_coefficient(u, F, np.ones(300, int))", ValueError, "mode of type ndarray: a friction mode is an integer"),
    ("ns.rk(u, F, 1, target=-1.0)", ValueError, "target -1.0: the enstrophy or energy to hold must be finite and positive"),
    ("ns.rk(u, F, 3, target=float('nan'))", ValueError, "target nan: the enstrophy or energy to hold must be finite"),
    ("ns.rk(u, F, 1, target='EN')", ValueError, "target 'EN': not a number"),
    ("ns.rescale(u, 1, target=np.ones(300))", ValueError, "target of type ndarray: not a number"),
    # Step counts.
    ("ns.rk(u, F, 1, steps=0)", ValueError, "steps: at least 1, not 0"),
    ("ns.rk(u, F, 0, steps=-5)", ValueError, "steps: at least 1, not -5"),
    ("ns.rk(u, F, 0, steps=-2 ** 70)", ValueError, "steps: at least 1, not -1180591620717411303424"),
    ("ns.rk(u, F, 0, steps=2 ** 63)", ValueError, "steps: at most 2**63 - 1, not 9223372036854775808"),
    ("ns.rk_tangent(u, F, 0, W, steps=10 ** 400)", ValueError, "steps: at most 2**63 - 1, not of type int"),
    ("ns.rk(u, F, 0, steps=1.5)", ValueError, "steps: an integer count, not 1.5"),
    ("ns.rk(u, F, 0, steps=None)", ValueError, "steps: an integer count, not None"),
    ("ns.rk(u, F, 0, steps=True)", ValueError, "steps: an integer count, not True"),
    ("ns.rk_tangent(u, F, 0, W, steps='10')", ValueError, "steps: an integer count, not '10'"),
    ("ns.rk_tangent(u, F, 0, W, steps=np.arange(300))", ValueError, "steps: an integer count, not of type ndarray"),
    # Tangent sets.
    ("ns.rk_tangent(u, F, 1, np.eye(47))", ValueError, "W: the shape must be (48, 48), not (47, 47)"),
    ("ns.rk_tangent(u, F, 1, np.eye(48, dtype=np.float32))", ValueError, "W: expected a (48, 48) float64 numpy array"),
    ("ns.rk_tangent(u, F, 1, np.asfortranarray(np.ones((48, 48)) + np.eye(48)))", ValueError, "W: must be C-contiguous"),
    ("ns.qr_orthonormalise(as_strided(W, strides=(0, 8)))", ValueError, "W: must be C-contiguous"),
    ("ns.qr_orthonormalise(np.full((48, 48), np.nan))", ValueError, "W: holds a value that is not finite"),
    ("ns.qr_orthonormalise(np.zeros((48, 48)))", ValueError, "W: row 0 has a zero or non-finite length"),
    # Series, modes of a field, state files.
    ("ns.analyse(np.ones((4, 4)))", ValueError, "x: expected a one-dimensional series of real numbers"),
    ("ns.analyse(np.ones(4, complex))", ValueError, "x: expected a one-dimensional series of real numbers"),
    ("ns.analyse(['a', 'b'])", ValueError, "x: expected a one-dimensional series of real numbers"),
    ("u[4, 0]", IndexError, "mode (4, 0) outside the window"),
    ("ns.read_state_file(path + '.missing')", ns.StateFileError, "cannot open: No such file or directory"),
]


def snapshot(args):
    return {k: np.array(v, copy=True) for k, v in args.items() if isinstance(v, (np.ndarray, ns.Field))}


@pytest.mark.parametrize("call, error, message", BAD_CALLS, ids=[c for c, _, _ in BAD_CALLS])
def test_a_bad_call_is_refused_and_writes_nothing(tmp_path, call, error, message):
    args = arguments(tmp_path / "state")
    before = snapshot(args)
    with pytest.raises(error) as refused:
        eval(call, args)
    assert message in str(refused.value)
    assert len(str(refused.value)) < 200  # no array printed whole
    for name, value in snapshot(args).items():
        np.testing.assert_array_equal(value, before[name], err_msg=name)
    assert not (tmp_path / "state").exists()


def child(code, env=None):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={**os.environ, **(env or {})}, timeout=120)


def test_a_failed_qr_leaves_the_vectors_as_they_were():
    W = np.eye(ns.DIM)
    W[5] = W[4]
    before = W.copy()
    with pytest.raises(ValueError, match="W: row 5 has a zero or non-finite length"):
        ns.qr_orthonormalise(W)
    np.testing.assert_array_equal(W, before)


def test_bad_input_leaves_the_state_as_it_was():
    u = attractor(1)
    before = np.array(u.array)
    with pytest.raises(ValueError):
        ns.rk(u, forcing(), 1, target=0.0)
    np.testing.assert_array_equal(u.array, before)


# A bad vector width setting is the library's fatal condition: raised, not
# an exit, and a mended setting runs on in the same interpreter.
BAD_SETTING = """
import os
import ns48_solver as ns
u = ns.Field(); u.set_pair(1, 1, 1.0)
F = ns.Field(); F.set_pair(2, -1, 0.72)
try:
    ns.rk(u, F, 0)
except ns.Error as e:
    print(type(e).__name__, e.kind, e.status, isinstance(e, RuntimeError), e, sep="|")
del os.environ["NS48_SIMD"]
ns.rk(u, F, 0)
print("stepped", u[1, 1] != 1.0)
"""


def test_a_bad_vector_width_raises_the_library_error():
    done = child(textwrap.dedent(BAD_SETTING), env={"NS48_SIMD": "avx1024"})
    assert done.returncode == 0, done.stderr
    error, stepped = done.stdout.splitlines()
    name, kind, status, runtime, message = error.split("|")
    assert (name, kind, status, runtime) == ("Error", "bad_setting", "2", "True")
    assert message.startswith("NS48_SIMD=avx1024: not a vector width (this processor runs ")
    assert stepped == "stepped True"
    assert done.stderr == ""


# A call that would run for seconds, interrupted by SIGINT once u has moved:
# it raises KeyboardInterrupt with steps_done, and u (and W) are exactly as
# that many whole steps in one uninterrupted call leave them. Were the call
# deaf to signals, it would end normally and the test fail, not hang.
@pytest.mark.parametrize("tangent, steps", [(False, 2_000_000), (True, 400_000)], ids=["rk", "rk_tangent"])
def test_a_long_call_gives_way_to_ctrl_c_at_a_whole_step(tangent, steps):
    u, F = np.array(attractor(0).array), forcing()
    W = np.linalg.qr(np.random.default_rng(3).normal(size=(ns.DIM, ns.DIM)))[0].copy()
    u0, W0 = u.copy(), W.copy()

    def run(u, W, steps):
        if tangent:
            ns.rk_tangent(u, F, 0, W, steps=steps)
        else:
            ns.rk(u, F, 0, steps=steps)

    def interrupt_once_started():
        deadline = time.monotonic() + 60
        while np.array_equal(u, u0) and time.monotonic() < deadline:
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)

    poker = threading.Thread(target=interrupt_once_started)
    poker.start()
    try:
        with pytest.raises(KeyboardInterrupt) as interrupted:
            run(u, W, steps)
    finally:
        poker.join()
    done = interrupted.value.steps_done
    assert 0 < done < steps
    u_ref, W_ref = u0.copy(), W0.copy()
    run(u_ref, W_ref, done)
    np.testing.assert_array_equal(u, u_ref)
    np.testing.assert_array_equal(W, W_ref)
