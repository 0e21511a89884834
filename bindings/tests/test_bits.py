"""The bound functions compute what the library computes for the programs,
bit for bit."""
import numpy as np
import pytest

import ns48_solver as ns
from conftest import ATTRACTOR, attractor, forcing, simulate


def window_records(path):
    """{(k1, k2): complex} of the "u k1 k2 re im" records of a state file or checkpoint."""
    modes = {}
    for line in path.read_text().splitlines():
        words = line.split()
        if words and words[0] == "u":
            modes[int(words[1]), int(words[2])] = complex(float.fromhex(words[3]), float.fromhex(words[4]))
    return modes


def bits(values):
    return np.array(values, dtype=complex).view(np.uint64)


@pytest.mark.parametrize("mode", [0, 1, 3])
def test_rk_from_python_steps_as_simulate_does(tmp_path, mode):
    run = simulate(tmp_path / "run", "--mode", str(mode), "--steps", "8192", "--spectra", "none",
                   "--state", str(ATTRACTOR))
    expected = window_records(run / "state")
    assert len(expected) == 49

    u, F = attractor(mode), forcing()
    for _ in range(8192):
        ns.rk(u, F, mode)
    in_one_call = attractor(mode)
    ns.rk(in_one_call, F, mode, steps=8192)

    modes = sorted(expected)
    for state in (u, in_one_call):
        np.testing.assert_array_equal(bits([state[k] for k in modes]), bits([expected[k] for k in modes]))


def test_rk_on_a_numpy_array_works_in_place_as_on_a_field():
    F = forcing()
    u = attractor(1)
    a = np.array(u.array)  # a copy of its own, in the library's layout
    ns.rk(u, F, 1, steps=16)
    ns.rk(a, F, 1, steps=16)
    np.testing.assert_array_equal(a.view(np.uint64), u.array.view(np.uint64))


def test_rk_tangent_advances_the_state_as_rk_does():
    F = forcing()
    u, v = attractor(3), attractor(3)
    W = np.eye(ns.DIM)
    ns.rk_tangent(u, F, 3, W, steps=8)
    ns.rk(v, F, 3, steps=8)
    np.testing.assert_array_equal(u.array.view(np.uint64), v.array.view(np.uint64))


def test_state_file_round_trip_keeps_the_bits(tmp_path):
    u = attractor(1)
    ns.write_state_file(tmp_path / "s.state", u, "a comment\nof two lines")
    back = ns.read_state_file(str(tmp_path / "s.state"))
    np.testing.assert_array_equal(back.array.view(np.uint64), u.array.view(np.uint64))
    assert "# a comment\n# of two lines\n" in (tmp_path / "s.state").read_text()


def test_threads_step_their_own_states_as_one_thread_does():
    from concurrent.futures import ThreadPoolExecutor
    F = forcing()
    states = [attractor(mode) for mode in (0, 1, 3, 1)]
    alone = [np.array(u.array) for u in states]
    for a, mode in zip(alone, (0, 1, 3, 1)):
        ns.rk(a, F, mode, steps=256)
    with ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda um: ns.rk(um[0], F, um[1], steps=256), zip(states, (0, 1, 3, 1))))
    for u, a in zip(states, alone):
        np.testing.assert_array_equal(u.array.view(np.uint64), a.view(np.uint64))
