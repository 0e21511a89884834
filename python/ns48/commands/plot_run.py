"""Plots of runs: the observables against time, and the energy spectrum.

usage: ns48-plot-run RUN ... [--out DIR] [--shells K2 ...]

Writes, into DIR (default plots):
  <run>-observables.png  E, En, the friction coefficients (friction, alfa,
                         alfak, in units of the viscosity 2^-11) and sigma
                         against time with their running means, one per run;
  energy-spectrum.png    E(|k|) by the shells |k|^2 of each run's truncation
                         (1 ... 18 at N = 3) of all runs side by side (the run's average with error bars from
                         summary.json, else the mean of the shells file or the
                         snapshots, else the final state; replicas, runs of
                         equal parameters but for the seed and the initial
                         state, combined by the plain mean with the error
                         sqrt(sum of squared errors) / n), and the energy of
                         the shells K2 (default 1 4 5 9) against time in each
                         group's runs.
Exit status: 0 done, 2 bad input.
"""
import os

import ns48
from ns48 import cli, spectra


def main():
    p = cli.parser(__doc__)
    p.add_argument("runs", nargs="+")
    p.add_argument("--out", default="plots")
    p.add_argument("--shells", type=int, nargs="+", default=[1, 4, 5, 9])
    a = p.parse_args()
    runs = [ns48.load_run(path) for path in a.runs]
    known = sorted({s for run in runs for s in run.layout.shells})
    unknown = sorted(set(a.shells) - set(known))
    if unknown:
        raise ns48.InputError(f"--shells {unknown}: the shells are |k|^2 = {', '.join(map(str, known))} "
                              "(of the runs' truncations)")
    from ns48 import plots
    os.makedirs(a.out, exist_ok=True)
    written = 0
    for run in runs:
        if run.observables is None:
            cli.warn(f"{run.path}: no observables, no time-series plot")
            continue
        name = os.path.join(a.out, f"{os.path.basename(os.path.normpath(run.path))}-observables.png")
        plots.observables_figure(run, name)
        print(name)
        written += 1
    with_spectrum = [run for run in runs if spectra.energy_spectrum(run) is not None]
    for run in runs:
        if run not in with_spectrum:
            cli.warn(f"{run.path}: no state, snapshots or shells: no energy spectrum")
    if with_spectrum:
        name = os.path.join(a.out, "energy-spectrum.png")
        plots.energy_spectrum_figure(spectra.replica_groups(with_spectrum), name, a.shells)
        print(name)
        written += 1
    if not written:
        raise ns48.InputError("nothing to plot")
    return 0


def run():
    """The command ns48-plot-run."""
    cli.run(main, "ns48-plot-run")


if __name__ == "__main__":
    run()
