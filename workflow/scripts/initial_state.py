#!/usr/bin/python3
"""The initial state of the replicas of one seed: a state on the attractor
of the default forcing, changed by a tiny seed-dependent amount.

usage: initial_state.py --seed S --size EPS FROM OUT

Every real and imaginary part x of the 24 upper-half-plane modes of the
state file FROM becomes x (1 + EPS (2 r - 1)), r drawn in a fixed order
from Python's random.Random(S).random() (the same numbers on every Python),
and the state is written to OUT in the state-file format. The flow is
chaotic (its largest Lyapunov exponent is about 1.8 per time unit), so
replicas of different seeds part within about ten time units from a change
of 1e-6 and then sample the attractor independently of one another; give
the runs a transient of that length.
"""
import argparse
import random

from run_files import ns48
import ns48.layout  # noqa: E402


def perturbed(u, seed, size):
    """u with each upper-half-plane part scaled by 1 + size (2 r - 1); the lower half its conjugate."""
    draw = random.Random(seed).random
    out = u.copy()
    description = ns48.layout.current()
    w = description.window
    for k1, k2 in description.upper_half_plane:  # in the order of a state file
        z = u[k1 + w, k2 + w]
        re = z.real * (1 + size * (2 * draw() - 1))
        im = z.imag * (1 + size * (2 * draw() - 1))
        out[k1 + w, k2 + w], out[w - k1, w - k2] = complex(re, im), complex(re, -im)
    return out


def main():
    parser = argparse.ArgumentParser(description="Write a replica's initial state.")
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--size", type=float, required=True)
    parser.add_argument("source")
    parser.add_argument("out")
    args = parser.parse_args()
    u = perturbed(ns48.read_state(args.source), args.seed, args.size)
    ns48.write_state(args.out, u, f"{args.source} with each part scaled by 1 + {args.size!r} (2 r - 1), "
                                  f"r from random.Random({args.seed})")


if __name__ == "__main__":
    main()
