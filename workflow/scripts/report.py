#!/usr/bin/python3
"""The study's report: results/<study>/report.md, which lists every figure
and the numbers of the study, and says first whether the runs were long
enough for their error bars.

usage: report.py --study JSON --results DIR --out REPORT.md

JSON is the study's config as the workflow read it. The report is put
together from the files the other steps wrote: table.csv (the reliability
flags of every run come from its summary.json, through collect.py), the
equivalence tables, the fluctuation tests' output, the pairing constants
and the figures of report/<forcing>/ and plots/. A figure that a step could
not draw (a fluctuation test without any testable tau, runs without
convergence tables) is named as missing, with the reason.
"""
import argparse
import csv
import json
import os

from study_config import REVERSIBLE_MODES, forcing_label

EQUATION_NAMES = {"viscous": "viscous", "enstrophy": "constant enstrophy", "energy": "constant energy"}
SWEEP_PLOTS = [("friction.png", "friction coefficients / viscosity against f"),
               ("averages.png", "<E> and <En> against f"),
               ("exponents.png", "largest exponent and pairing constant against f")]


def read_table(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def read_text(path):
    with open(path) as f:
        return f.read()


def figure(lines, results, path, caption):
    """An image line when the figure exists; True if it does."""
    if os.path.isfile(os.path.join(results, path)):
        lines.append(f"![{caption}]({path})")
        lines.append("")
        return True
    return False


def describe_study(study):
    modes = ", ".join(f"({k1}, {k2})" for k1, k2 in study["forced_modes"])
    equations = ["viscous"] + [f"constant {REVERSIBLE_MODES[m]} (mode {m})" for m in study["reversible"]]
    seeds = study["seeds"]
    if study["initial_state"] == "attractor":
        start = ("each seed starts from examples/attractor.state changed by a relative 1e-6 of its own "
                 "(the replicas part within about ten time units)")
    else:
        start = "each seed starts from simulate's random state of that seed"
    return [f"# Study `{study['name']}`", "",
            f"Forcing F(k) = f on the modes {modes} and their conjugates, f = "
            f"{', '.join(repr(f) for f in study['amplitudes'])}. Equations: {', '.join(equations)}. "
            f"{len(seeds)} replica(s) per equation (seeds {seeds[0]} ... {seeds[-1]}; {start}); the reversible "
            "replicas hold the mean enstrophy or energy of the viscous replicas of their forcing. Every run: "
            f"{study['transient']!r} time units of transient, then {study['duration']!r} counted time units; "
            f"spectra: {study['spectra']}.", ""]


def reliability(rows):
    runs = [r for r in rows if r["row"] == "run"]
    flagged = [r for r in runs if r["reliable"] != "true"]
    lines = ["## Were the runs long enough?", ""]
    if not flagged:
        lines += [f"Every error of all {len(runs)} runs could be trusted: each run was long against the "
                  "autocorrelation times of its series.", ""]
    else:
        lines += [f"**{len(flagged)} of {len(runs)} runs are too short for some of their error bars** (the "
                  "statistics flag an error as unreliable when its series, or the run's slowest observables, the "
                  "energy and the enstrophy, are not long against their autocorrelation times): such an error "
                  "can be too small or too large, so compare it with the replicas' spread, and run longer "
                  "(raise `duration`; the finished runs are extended, nothing is computed again).", ""]
    lines += ["| run | equation | counted time units | errors flagged as too short to be trusted |",
              "|---|---|---|---|"]
    lines += [f"| {r['id']} | {EQUATION_NAMES[r['equation']]} | {r['time']} | {r['unreliable'] or 'none'} |"
              for r in runs]
    return lines + [""]


def fluctuation_section(results, label, mode):
    name = f"constant {REVERSIBLE_MODES[mode]}"
    base = f"report/{label}/fluctuation-m{mode}"
    lines = [f"### Fluctuation test, {name}", "",
             "sigma averaged over blocks of tau time units, the replicas' blocks pooled (independent runs); "
             "the fluctuation relation puts the slope at 1. A tau with too few blocks of negative sigma is "
             "left out, with the run length it would need:", "", "```",
             read_text(os.path.join(results, base + ".txt")).rstrip("\n"), "```", ""]
    if not figure(lines, results, base + ".png", f"fluctuation test, {name}, f = {label[1:]}"):
        lines += ["No tau could be tested: no figure (see above for the run length each tau needs).", ""]
    lines += [f"Table: [{base}.csv]({base}.csv)", ""]
    return lines


def spectra_section(results, label):
    base = f"report/{label}"
    lines = ["### Spectra", "",
             "The local spectrum is the time average of the stretching rates of the symmetric part of the "
             "Jacobian (the jacob/ogs method); the Lyapunov spectrum follows the tangent map of the integration "
             "step. Pairing constants (sum of the exponents / 48), replicas combined:", "", "```",
             *[line for line in read_text(os.path.join(results, base, "pairing.txt")).splitlines()
               if "pairing constant" in line], "```", ""]
    figure(lines, results, f"{base}/spectra.png", "spectra, and their differences in standard errors")
    figure(lines, results, f"{base}/pairs.png", "pair half-sums and pairing constants")
    if not figure(lines, results, f"{base}/convergence.png", "running estimates of the exponents"):
        lines += ["No convergence history: the runs wrote no convergence tables.", ""]
    return lines


def clv_section(results, label):
    base = f"report/{label}"
    lines = ["### Covariant Lyapunov vectors", "",
             "Per equation, replicas combined, in degrees: the smallest angle between the unstable and the "
             "stable subspace at the points of the window (near 0: close to a tangency, far from the "
             "hyperbolicity the fluctuation theorem assumes), and the angle of each pair of vectors j, 47 - j "
             "(docs/clv.md):", "",
             read_text(os.path.join(results, base, "clv.md")).rstrip("\n"), ""]
    figure(lines, results, f"{base}/clv.png", "pair angles, and the distribution of the hyperbolicity angle")
    return lines


def flow_section(results, label, rows):
    base = f"report/{label}/flow"
    lines = ["### The flow", ""]
    figure(lines, results, f"{base}/energy-spectrum.png", "energy spectrum of every equation")
    pictures = sorted(os.listdir(os.path.join(results, base)))
    for run in (r["id"] for r in rows if r["row"] == "run" and forcing_label(float(r["forcing"])) == label):
        figure(lines, results, f"{base}/{run}-observables.png", f"{run}: E, En, friction, sigma against time")
        for name in pictures:
            if name.startswith(run + "-") and not name.endswith("-observables.png"):
                figure(lines, results, f"{base}/{name}", f"{run}: vorticity at the end")
    return lines


def forcing_section(results, study, label, rows):
    base = f"report/{label}"
    lines = [f"## f = {label[1:]}", "", "### Equivalence", "",
             read_text(os.path.join(results, base, "equivalence.md")).rstrip("\n"), "",
             f"Table: [{base}/equivalence.csv]({base}/equivalence.csv)", ""]
    if study["fluctuation_tau"]:
        for mode in study["reversible"]:
            lines += fluctuation_section(results, label, mode)
    if study["spectra"] != "none":
        lines += spectra_section(results, label)
    if study.get("clv"):
        lines += clv_section(results, label)
    return lines + flow_section(results, label, rows)


def report(study, results):
    rows = read_table(os.path.join(results, "table.csv"))
    lines = describe_study(study) + reliability(rows)
    for f in study["amplitudes"]:
        lines += forcing_section(results, study, forcing_label(f), rows)
    lines += ["## Across the forcings", "", "The table of every run and of every point (replicas combined): "
              "[table.csv](table.csv).", ""]
    for name, caption in SWEEP_PLOTS:
        figure(lines, results, f"plots/{name}", caption)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description="Write the study's report.")
    parser.add_argument("--study", required=True, help="the study's config as JSON")
    parser.add_argument("--results", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    text = report(json.loads(args.study), args.results)
    with open(args.out + ".tmp", "w") as f:
        f.write(text)
    os.replace(args.out + ".tmp", args.out)


if __name__ == "__main__":
    main()
