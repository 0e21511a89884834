"""Bad input raises ValueError with a message and never brings the
interpreter down: every bad call runs in one child interpreter, which must
print each error and end normally. The library's fatal conditions come
back as ns48_solver.Error."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ns48_solver as ns
from conftest import attractor, forcing

# (call, what the message says); u, F, W, a: good arguments in the child.
BAD_CALLS = [
    ("ns.rk(np.zeros((7, 7), complex), F, 1)", "u: a field must have the shape (16, 16), not (7, 7)"),
    ("ns.rk(np.zeros((16, 16, 1), complex), F, 1)", "u: a field must have the shape (16, 16)"),
    ("ns.rk(np.zeros(256, complex), F, 1)", "u: a field must have the shape (16, 16), not (256,)"),
    ("ns.rk(a.real.copy(), F, 1)", "u: a field must be complex128, not float64"),
    ("ns.rk(a.astype(np.complex64), F, 1)", "u: a field must be complex128, not complex64"),
    ("ns.rk(a.astype('>c16'), F, 1)", "u: a field must be complex128"),
    ("ns.rk([[0j] * 16] * 16, F, 1)", "u: expected an ns48_solver.Field or a (16, 16) complex128 numpy array, not list"),
    ("ns.rk(np.zeros((16, 32), complex)[:, ::2], F, 1)", "u: the entries of each row must be contiguous"),
    ("ns.rk(readonly, F, 1)", "u: the array is read-only"),
    ("ns.rk(u, u, 1)", "u and F must be different fields"),
    ("ns.rk(nan_state, F, 1)", "u: mode (1, -2) is not finite"),
    ("ns.rk(u, inf_forcing, 0)", "F: mode (-2, 1) is not finite"),
    ("ns.vector_field(nan_state, F, 0)", "u: mode (1, -2) is not finite"),
    ("ns.jacobian(nan_state, F, 0)", "u: mode (1, -2) is not finite"),
    ("ns.energy_enstrophy(nan_state)", "u: mode (1, -2) is not finite"),
    ("ns.write_state_file(path, nan_state)", "u: mode (1, -2) is not finite"),
    ("ns.rk(u, F, 4)", "mode 4: not a friction mode (0 viscous, 1 constant enstrophy"),
    ("ns.rk(u, F, -1)", "mode -1: not a friction mode"),
    ("ns.rk(u, F, 2 ** 70)", "mode 1180591620717411303424: not a friction mode"),
    ("ns.jacobian(u, F, 1.0)", "mode 1.0: a friction mode is an integer 0 ... 3"),
    ("ns.vector_field(u, F, '1')", "mode '1': a friction mode is an integer 0 ... 3"),
    ("ns.rk_tangent(u, F, True, W)", "mode True: a friction mode is an integer 0 ... 3"),
    ("ns.rk(u, F, 1, target=-1.0)", "target -1.0: the enstrophy or energy to hold must be finite and positive"),
    ("ns.rk(u, F, 3, target=float('nan'))", "target nan: the enstrophy or energy to hold must be finite"),
    ("ns.rk(u, F, 1, target='EN')", "target 'EN': not a number"),
    ("ns.rk(u, F, 1, steps=0)", "steps: at least 1, not 0"),
    ("ns.rk_tangent(u, F, 1, np.eye(47))", "W: the shape must be (48, 48), not (47, 47)"),
    ("ns.rk_tangent(u, F, 1, np.eye(48, dtype=np.float32))", "W: expected a (48, 48) float64 numpy array"),
    ("ns.rk_tangent(u, F, 1, np.asfortranarray(np.ones((48, 48)) + np.eye(48)))", "W: must be C-contiguous"),
    ("ns.qr_orthonormalise(np.full((48, 48), np.nan))", "W: holds a value that is not finite"),
    ("ns.qr_orthonormalise(np.zeros((48, 48)))", "W: row 0 has a zero or non-finite length"),
    ("ns.analyse(np.ones((4, 4)))", "x: expected a one-dimensional series of real numbers"),
    ("ns.analyse(np.ones(4, complex))", "x: expected a one-dimensional series of real numbers"),
    ("ns.analyse(['a', 'b'])", "x: expected a one-dimensional series of real numbers"),
    ("ns.Field(np.zeros((16, 15), complex))", "a: a field must have the shape (16, 16), not (16, 15)"),
    ("ns.read_state_file(path + '.missing')", "cannot open: No such file or directory"),
]

SETUP = """
import numpy as np
import ns48_solver as ns
u = ns.Field(); u.set_pair(1, -2, 1 + 2j); u.set_pair(0, 1, 0.5)
F = ns.Field(); F.set_pair(2, -1, 0.72)
W = np.eye(48)
a = np.array(u.array)
readonly = np.array(u.array); readonly.setflags(write=False)
nan_state = np.array(u.array); nan_state[8 + 1, 8 - 2] = np.nan
inf_forcing = np.array(F.array); inf_forcing[8 - 2, 8 + 1] = np.inf
path = {path!r}
for call in {calls!r}:
    try:
        eval(call)
        print("no error:", call)
    except ValueError as e:
        print(type(e).__name__ + ":", e)
"""


def child(code, env=None):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={**os.environ, **(env or {})}, timeout=120)


def test_bad_input_raises_value_error_and_the_interpreter_goes_on(tmp_path):
    calls = [call for call, _ in BAD_CALLS]
    done = child(SETUP.format(path=str(tmp_path / "state"), calls=calls))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == len(BAD_CALLS), done.stdout
    for (call, message), line in zip(BAD_CALLS, lines):
        assert line.split(":")[0] in ("ValueError", "StateFileError"), f"{call}: {line}"
        assert message in line, f"{call}: {line}"
    assert not (tmp_path / "state").exists()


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
