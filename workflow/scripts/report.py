#!/usr/bin/python3
"""The study's report: results/<study>/report.md, which lists every figure
and the numbers of the study, and says first whether the runs were long
enough for their error bars.

usage: report.py --study JSON --results DIR --out REPORT.md

JSON is the study's config as the workflow read it. The report is put
together from the files the other steps wrote: table.csv (the reliability
flags of every run come from its summary.json, through collect.py), the
equivalence tables, the fluctuation tests' output, the pairing constants
and the figures of report/<label>/ and plots/. One section per parameter
point, a forcing at a truncation N (the runs' own, from the table), its
label f0.72 at the default truncation, f0.72_N5 at N = 5 (study_config.Point).
A figure that a step could not draw (a fluctuation test without any testable
tau, runs without convergence tables) is named as missing, with the reason.
"""
import argparse
import json
import math
import os
import types

from ns48.safe_files import write_text
import study_config
import study_layout
from collect import point_of
from run_files import compare, load_summary, ns48
from ns48 import balance, equivalence
from results_read import point_text
from study_config import DEFAULT_TRUNCATION, DESCRIPTION, EQUATION_NAMES, VISCOUS

# The errors the run-length estimates aim at: {table column: error}.
STATED_ERRORS = {"friction_nu": 0.05, "E": 0.5}

DRIFT_VERDICTS = {"true": "yes", "false": "**no: drifts**", "": "not tested"}


def drift_verdict(row):
    """The drift test of a run row, read with the trust in its errors."""
    verdict = DRIFT_VERDICTS[row.get("equilibrated", "")]
    if row.get("equilibrated") == "false" and row["reliable"] != "true":
        verdict += ", or too short to tell"
    return verdict
SWEEP_PLOTS = [("friction.png", "friction coefficients / viscosity against f"),
               ("averages.png", "<E> and <En> against f"),
               ("exponents.png", "largest exponent and pairing constant against f")]


# The study's paths relative to its results directory, as the report's links give them.
RELATIVE = study_layout.StudyLayout("")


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
    equations = [VISCOUS] + [f"{DESCRIPTION.equation(m)} (mode {m})" for m in study["reversible"]]
    seeds = study["seeds"]
    if study["initial_state"] == "independent":
        start = (f"each seed starts from its own random state integrated viscously for {study['spin_up']!r} "
                 "time units at its forcing: independent replicas on the attractor")
    elif study["initial_state"] == "attractor":
        start = ("each seed starts from examples/attractor.state changed by a relative 1e-6 of its own "
                 "(not independent: the energy and the enstrophy remember the shared start for hundreds of "
                 "time units)")
    else:
        start = ("each seed starts from simulate's random state of that seed (not equilibrated: hundreds of "
                 "time units from the attractor)")
    if study["reversible_spin_up"] > 0:
        start += (f"; each reversible run first integrates {study['reversible_spin_up']!r} time units at its "
                  "target from its seed's start")
    return [f"# Study `{study['name']}`", "",
            f"Forcing F(k) = f on the modes {modes} and their conjugates, f = "
            f"{', '.join(repr(f) for f in study['amplitudes'])}. Equations: {', '.join(equations)}. "
            f"{len(seeds)} replica(s) per equation (seeds {seeds[0]} ... {seeds[-1]}; {start}); the reversible "
            "replicas hold the mean enstrophy or energy of the viscous replicas of their forcing. Every run: "
            f"{study['transient']!r} time units of transient, then {study['duration']!r} counted time units; "
            f"spectra: {study['spectra']}.{sensitivity_runs(study)}", ""]


def truncations(rows):
    """A line naming the runs' truncations when any is not the default one."""
    found = sorted({point_of(r).truncation for r in rows if r["row"] == "run"})
    if found in ([], [DEFAULT_TRUNCATION]):
        return []
    return [f"Truncations of the runs, |k1|, |k2| <= N: N = {', '.join(map(str, found))}; a section per forcing and "
            "truncation (the forcing's amplitude does not mean the same at every N: the window, and with it "
            "the energy the forcing feeds, grows with N).", ""]


def sensitivity_runs(study):
    k = study.get("target_sensitivity", 0)
    if not k:
        return ""
    return (f" Per forcing and reversible equation two more runs of seed {study['seeds'][0]}, without spectra, hold "
            f"the viscous mean -{k:g} and +{k:g} of its errors (ids ending in _below and _above): they measure how "
            "each quantity moves with the target, for the target's part of the errors.")


def reliability(rows, results):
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
    drifting = [r for r in runs if r.get("equilibrated") == "false"]
    if drifting:
        lines += [f"**{len(drifting)} of {len(runs)} runs drift** (drift test: the late half of the counted "
                  "window differs from the early half by more than the threshold in errors, see each run's "
                  "summary.json \"drift\"). A run whose errors can be trusted and drifts was not yet equilibrated "
                  "where it started counting: its means lean toward its start; give a longer spin-up. A run too "
                  "short for its error bars can be flagged by the slow fluctuations of its energy and enstrophy "
                  "alone (their halves' errors are then too small): run longer to tell.", ""]
    lines += ["| run | equation | counted time units | errors flagged as too short to be trusted | equilibrated |",
              "|---|---|---|---|---|"]
    lines += [f"| {r['id']} | {EQUATION_NAMES[r['equation']]} | {r['time']} | {r['unreliable'] or 'none'} "
              f"| {drift_verdict(r)} |" for r in runs]
    return lines + [""]


def points(study, rows):
    """The parameter points (study_config.Point) of the table's runs: the
    study's forcings in its order, each at the truncations its runs have."""
    found = {point_of(r) for r in rows if r["row"] == "run"}
    return [p for f in study["amplitudes"] for p in sorted((q for q in found if q.forcing == float(f)),
                                                           key=lambda q: q.truncation)]


def point_runs(rows, point):
    """The ids of the runs of one parameter point."""
    return [r["id"] for r in rows if r["row"] == "run" and point_of(r) == point]


def forcing_table(results, point, rows):
    """The equivalence Table of one point's runs, from their summaries (what ns48-compare shows)."""
    return compare.equivalence_table(compare.group_by_equation(
        [load_summary(study_layout.StudyLayout(results).run(run)) for run in point_runs(rows, point)]))


def forcing_tests(results, point, rows):
    """The equivalence tests of one point's runs (ns48.equivalence), the viscous
    coefficients by the balance estimator of their observables (ns48.balance)."""
    runs = [ns48.load_run(study_layout.StudyLayout(results).run(run)) for run in point_runs(rows, point)]
    groups = compare.group_by_equation([run.summary for run in runs])
    viscous = [run for run in runs if compare.equation(run.summary) == compare.viscous()]
    return equivalence.equivalence_tests(groups, balance.balance_values(viscous))


def counted_time(rows, point):
    """The counted time units of one point's runs (NaN if they differ)."""
    times = {float(r["time"]) for r in rows if r["row"] == "run" and point_of(r) == point}
    return times.pop() if len(times) == 1 else math.nan


def half_width(d):
    """Half the 95 % interval of a Difference (Student-t with its degrees of freedom)."""
    return compare.distributions.t_quantile(0.975, d.dof) * d.error


def describe_difference(quantity, eq, d):
    dof = "normal" if d.dof == math.inf else f"t, {d.dof:g} dof"
    return (f"{quantity.label}, {eq} - viscous: {compare.format_value(d.delta, d.error)} "
            f"({d.in_errors:+.1f} errors, p {d.p:.2g}, {dof})")


def differences(table):
    """[(quantity, equation, Difference)] of every reversible equation, where known, but for the
    quantity it holds (whose difference is its target's offset, which the target check reports)."""
    return [(q, eq, d) for q, _, diffs in table.rows for eq, d in diffs.items()
            if d is not None and math.isfinite(d.in_errors) and q != compare.held_quantity(eq)]


def run_length(error, time, stated):
    """The counted time for an error `stated` of an estimate now of `error` after `time`
    units, its variance falling as 1/T (the report and the results page both ask it)."""
    return time * (error / stated) ** 2


def equivalence_answers(table, time, study, label, tests):
    """Equivalence of ensembles: what the runs conclude (the equivalence
    tests `tests`, ns48.equivalence, as one family: the results page's
    computation), what they cannot, and the length they would need."""
    found = differences(table)
    family = equivalence.equivalence_family(tests)
    lines = ["#### What these runs conclude", "",
             f"{family.answer()}. {family.summary()} (each series once, each difference at the viscous mean of "
             "the held quantity; docs/equivalence.md):", ""]
    lines += [f"- {equivalence.describe(t)}: **{v.verdict}** (Holm p {v.holm_p:.2g})"
              for t, v in zip(tests, family.verdicts)]
    lines += [""]
    lines += ["#### What they cannot conclude", "",
              "A difference smaller than half the 95 % interval cannot be told from none at this length:", "",
              "| difference | quantity | value | 95 % interval +- | p |", "|---|---|---|---|---|"]
    lines += [f"| {eq} - viscous | {q.label} | {compare.format_value(d.delta, d.error)} | {half_width(d):.2g} "
              f"| {d.p:.2g} |"
              for q, eq, d in found if not d.p < compare.SIGNIFICANCE]
    lines += ["", "(See the notes under the table for runs too few and for the targets.)"]
    lines += retarget_lines(table, study, label) + [""]
    lines += ["#### The run length for a stated error", ""]
    if not math.isfinite(time):
        return lines + ["The runs differ in length: no estimate.", ""]
    lines += [f"Assuming the variance of each replica's mean falls as 1/T (runs long against the autocorrelation "
              f"times; the same {len(table.compared['viscous'])} replicas per equation and the same transient), "
              f"a difference now of error e after T = {time:g} counted units reaches an error e* after "
              "T (e / e*)^2 units; at this length, (e / e*)^2 times as many replicas do the same. An error from "
              "the spread of few replicas is itself uncertain (its variance has n - 1 degrees of freedom), and "
              "runs too short for their autocorrelation times make it too small:", ""]
    for q, eq, d in found:
        if q.name in STATED_ERRORS:
            stated = STATED_ERRORS[q.name]
            lines.append(f"- {q.label}, {eq} - viscous, to +-{stated:g}: now +-{d.error:.2g}: about "
                         f"{run_length(d.error, time, stated):.3g} counted time units per run")
    return lines + [""]


def retarget_lines(table, study, label):
    """The command that restarts a forcing's reversible runs at the current viscous mean, where they need it."""
    if not any(t.off for t in table.targets.values()):
        return []
    command = study_config.retarget_command(types.SimpleNamespace(**study), label)
    return ["", "To restart the reversible runs of this forcing at the current viscous mean:", "", "```",
            command, "```"]


def fluctuation_answers(results, base):
    """What the fluctuation test can say of each tau: the slope against 1, or the run length it needs."""
    taus = study_layout.read_table(os.path.join(results, base + ".csv"))
    lines = []
    for t in taus:
        if t["skipped"]:
            needs = (f"needs about {float(t['needed_time']):.3g} time units in all" if t["needed_time"] else
                     f"{t['skipped']}")
            lines.append(f"- tau {float(t['tau']):g}: cannot be tested at this length; {needs}")
            continue
        slope, error = float(t["slope"]), float(t["slope_error"])
        z = (slope - 1) / error if error > 0 else math.nan
        verdict = "consistent with the relation (slope 1)" if abs(z) <= 2 else "**differs from slope 1**"
        lines.append(f"- tau {float(t['tau']):g}: slope {slope:.3g} +- {error:.2g}, {z:+.1f} errors from 1: "
                     f"{verdict}; an error of +-{error:.2g} cannot tell slopes within {2 * error:.2g} of 1 apart")
    return lines


def fluctuation_section(results, label, mode):
    name = DESCRIPTION.equation(mode)
    base = RELATIVE.report(label, f"fluctuation-m{mode}")
    lines = [f"### Fluctuation relation, {name}", "",
             "sigma averaged over blocks of tau time units, the replicas' blocks pooled (independent runs); "
             "the fluctuation relation puts the slope at 1 (its errors are those of the fit, normal). A tau with "
             "too few blocks of negative sigma is left out, with the run length it would need:", "",
             *fluctuation_answers(results, base), "", "```",
             read_text(os.path.join(results, base + ".txt")).rstrip("\n"), "```", ""]
    if not figure(lines, results, base + ".png", f"fluctuation test, {name}, {point_text(label)}"):
        lines += ["No tau could be tested: no figure (see above for the run length each tau needs).", ""]
    lines += [f"Table: [{base}.csv]({base}.csv)", ""]
    return lines


def spectra_section(results, label):
    base = RELATIVE.report(label)
    text = read_text(os.path.join(results, base, "pairing.txt")).rstrip("\n")
    lines = ["### Pairing of the Lyapunov exponents", "",
             "The local spectrum is the time average of the stretching rates of the symmetric part of the "
             "Jacobian (the jacob/ogs method); the Lyapunov spectrum follows the tangent map of the integration "
             "step. The Lyapunov spectrum's pairing constant (sum of the exponents / D, D their number: 48 at "
             "N = 3) is -<sigma>/D, the "
             "mean contraction rate, so it says nothing of the pairing itself; the local spectrum's need not be "
             "(its stretching rates are not the growth rates of the tangent map); the equations' pairing "
             "constants are compared in the equivalence table above. Whether the half-sums of the pairs are one constant within their errors "
             + ("is what the pairing test below answers:" if "chi2" in text else
                "these runs cannot say: the spectra step wrote no pairing test; see the half-sums in the figure:"),
             "", "```", text, "```", ""]
    figure(lines, results, f"{base}/spectra.png", "spectra, and their differences in standard errors")
    figure(lines, results, f"{base}/pairs.png", "pair half-sums and pairing constants")
    if not figure(lines, results, f"{base}/convergence.png", "running estimates of the exponents"):
        lines += ["No convergence history: the runs wrote no convergence tables.", ""]
    return lines


def clv_section(results, label):
    base = RELATIVE.report(label)
    lines = ["### Covariant Lyapunov vectors", "",
             "Per equation, replicas combined, in degrees: the smallest angle between the unstable and the "
             "stable subspace at the points of the window (near 0: close to a tangency, far from the "
             "hyperbolicity the fluctuation theorem assumes), and the angle of each pair of vectors j, D - 1 - j "
             "(docs/clv.md):", "",
             read_text(os.path.join(results, base, "clv.md")).rstrip("\n"), ""]
    figure(lines, results, f"{base}/clv.png", "pair angles, and the distribution of the hyperbolicity angle")
    return lines


def flow_section(results, label, point, rows):
    base = RELATIVE.report(label, "flow")
    lines = ["### The flow", ""]
    figure(lines, results, f"{base}/energy-spectrum.png", "energy spectrum of every equation")
    pictures = sorted(os.listdir(os.path.join(results, base)))
    for run in point_runs(rows, point):
        figure(lines, results, f"{base}/{run}-observables.png", f"{run}: E, En, friction, sigma against time")
        for name in pictures:
            if name.startswith(run + "-") and not name.endswith("-observables.png"):
                figure(lines, results, f"{base}/{name}", f"{run}: vorticity at the end")
    return lines


def forcing_section(results, study, point, rows):
    label = point.label
    base = RELATIVE.report(label)
    lines = [f"## {point_text(label)}", "", "### Equivalence of ensembles", "",
             read_text(os.path.join(results, base, "equivalence.md")).rstrip("\n"), "",
             f"Table: [{base}/equivalence.csv]({base}/equivalence.csv)", ""]
    lines += equivalence_answers(forcing_table(results, point, rows), counted_time(rows, point), study, label,
                                 forcing_tests(results, point, rows))
    if study["fluctuation_tau"]:
        for mode in study["reversible"]:
            lines += fluctuation_section(results, label, mode)
    if study["spectra"] != "none":
        lines += spectra_section(results, label)
    if study.get("clv"):
        lines += clv_section(results, label)
    return lines + flow_section(results, label, point, rows)


def report(study, results):
    rows = study_layout.read_table(study_layout.StudyLayout(results).table())
    lines = describe_study(study) + truncations(rows) + reliability(rows, results)
    for point in points(study, rows):
        lines += forcing_section(results, study, point, rows)
    lines += ["## Across the forcings", "", "The table of every run and of every point (replicas combined): "
              "[table.csv](table.csv).", ""]
    for name, caption in SWEEP_PLOTS:
        figure(lines, results, RELATIVE.plots(name), caption)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description="Write the study's report.")
    parser.add_argument("--study", required=True, help="the study's config as JSON")
    parser.add_argument("--results", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    text = report(json.loads(args.study), args.results)
    write_text(args.out, text)


if __name__ == "__main__":
    main()
