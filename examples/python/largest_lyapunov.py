#!/usr/bin/python3
"""The largest Lyapunov exponent of the viscous flow, from Python, with the
library's own step and tangent map (Benettin's method).

Run from the top of the tree after building, with the module on the path:

    PYTHONPATH=build/python /usr/bin/python3 examples/python/largest_lyapunov.py --time 20

Over 40 time units simulate gives 1.86 +- 0.09 per time unit from the shipped
attractor state; a few time units give the same order, with a larger error.
"""
import argparse
import pathlib

import numpy as np

import ns48_solver as ns

# %% The state on the attractor, the default forcing, one tangent vector set.
p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
p.add_argument("--time", type=float, default=10.0, help="time units to average over (default 10)")
p.add_argument("--mode", type=int, default=ns.FrictionMode.VISCOUS, help="friction mode 0 ... 3 (default 0)")
args = p.parse_args()

u = ns.read_state_file(pathlib.Path(__file__).resolve().parents[1] / "attractor.state")
ns.rescale(u, args.mode)  # onto the target of modes 1 and 3; 0 and 2 leave u alone
F = ns.Field()
F.set_pair(2, -1, 0.72)
W = np.linalg.qr(np.random.default_rng(1).normal(size=(ns.DIM, ns.DIM)))[0]

# %% Benettin: advance u and W, re-orthonormalise every QR_INTERVAL steps,
# sum the logarithm of the first length; its mean per QR interval over the
# interval's time is the largest exponent, its blocking error the error bar.
intervals = int(args.time * ns.STEPS_PER_UNIT) // ns.QR_INTERVAL
logs = np.empty(intervals)
for i in range(intervals):
    ns.rk_tangent(u, F, args.mode, W, steps=ns.QR_INTERVAL)
    logs[i] = np.log(ns.qr_orthonormalise(W)[0])

rate = ns.analyse(logs / (ns.QR_INTERVAL * ns.TIME_STEP))
flag = "" if rate.reliable else "   (not reliable: too short to trust)"
print(f"largest Lyapunov exponent over {args.time:g} time units: {rate.mean:.4f} +- {rate.error:.2g}{flag}")
