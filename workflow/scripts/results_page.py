#!/usr/bin/python3
"""The results page (docs/results.md) of a finished study, written from the
study's own outputs: its table.csv, the equivalence, fluctuation and pairing
files of its report, its run directories and the provenance file the study
was started with. Nothing on the page is typed by hand: regenerating the
study regenerates the page (`make results`).

usage: results_page.py --results DIR --config CONFIG --out PAGE.md --figures FIGURES_DIR [--readme README.md]

DIR is the study's results/<study> directory; CONFIG the config it was run
with; FIGURES_DIR receives the page's figures (copied from the study's, and
the fluctuation slopes across forcings drawn here), linked relative to PAGE.
With --readme, the page's one-line answers also replace the lines between
the README's markers README_BEGIN and README_END.
Exit 2 when the study is not finished (its report.md is missing).
"""
import argparse
import json
import math
import os
import re
import shutil

import matplotlib
import yaml

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import provenance as study_provenance  # noqa: E402
import run_simulate  # noqa: E402
from report import STATED_ERRORS, run_length  # noqa: E402
import study_layout  # noqa: E402
from run_files import cli, compare, ns48  # noqa: E402
from ns48 import distributions, spectra  # noqa: E402
from study_config import EQUATION_NAMES, REVERSIBLE_MODES, VISCOUS, forcing_label  # noqa: E402

# The prediction of equivalence each reversible equation is tested on: its
# average friction over the viscosity is 1, as the viscous average of the
# coefficient it applies (docs/equivalence.md).
PREDICTION = {"enstrophy": ("friction_nu", "alfa_nu"), "energy": ("friction_nu", "alfak_nu")}
# The averages compared between the equations, by table column.
COMPARED = [("E", "⟨E⟩"), ("En", "⟨En⟩"), ("friction_nu", "⟨friction⟩/ν"), ("alfa_nu", "⟨alfa(u)⟩/ν"),
            ("alfak_nu", "⟨alfak(u)⟩/ν"), ("sigma", "⟨σ⟩"), ("lyapunov_largest", "λ_0 (Lyapunov)")]
STATED_FRICTION_ERROR = STATED_ERRORS["friction_nu"]  # the error of <friction>/nu the run length aims at
# run_simulate's line for a job that goes on from a checkpoint past the start
RESUMED = re.compile(re.escape(run_simulate.CONTINUING) + r" .* from step [1-9]")
README_BEGIN, README_END = "<!-- results: begin -->", "<!-- results: end -->"


def number(text):
    return float(text) if text not in ("", None) else math.nan


def points(table):
    """{(forcing label, equation): point row} of the table."""
    return {(forcing_label(float(r["forcing"])), r["equation"]): r for r in table if r["row"] == "point"}


def cell(row, column):
    return compare.format_value(number(row[column]), number(row[column + "_err"]))


def differences(results, label):
    """{(equation, quantity name): equivalence.csv row} of one forcing."""
    rows = study_layout.read_table(study_layout.StudyLayout(results).report(label, "equivalence.csv"))
    return {(r["equation"], r["name"]): r for r in rows if r["difference"] != ""}


def prediction_test(row, column):
    """((value - 1) / error, its two-sided Student-t p with replicas - 1
    degrees of freedom) of a coefficient over the viscosity, or NaNs."""
    mean, error = number(row[column]), number(row[column + "_err"])
    if not error > 0:
        return math.nan, math.nan
    z = (mean - 1) / error
    return z, distributions.t_two_sided(z, max(int(row["replicas"]) - 1, 1))


# ---------------------------------------------------------------- provenance

def provenance(results):
    path = os.path.join(results, study_provenance.NAME)
    found = {}
    if os.path.isfile(path):
        with open(path) as f:
            found = json.load(f)
    summaries = [s for s in (run_summary(d) for d in run_directories(results)) if s]
    core_seconds = sum(s["run"]["steps_done"] / s["run"]["steps_per_second"] for s in summaries
                       if s["run"].get("steps_per_second"))
    dones = study_layout.StudyLayout(results).dones()
    finished = max(os.path.getmtime(os.path.join(dones, n)) for n in os.listdir(dones))
    return found, core_seconds / 3600, finished, sizes(results)


def resumed_jobs(results):
    """How many jobs' logs say they went on from a checkpoint part way through."""
    logs = study_layout.StudyLayout(results).logs()
    count = 0
    for name in os.listdir(logs) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, name), errors="replace") as f:
            count += any(RESUMED.search(line) for line in f)
    return count


def run_directories(results):
    """Every simulate run of the study: its counted runs and its spin-ups."""
    for part in (study_layout.RUNS, study_layout.SPINUP):
        base = os.path.join(results, part)
        if os.path.isdir(base):
            yield from (os.path.join(base, n) for n in sorted(os.listdir(base)))


def run_summary(directory):
    path = os.path.join(directory, ns48.layout.of_run(directory).name("summary"))
    return ns48.files.read_summary(path) if os.path.isfile(path) else None


def tree_bytes(path):
    return sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(path) for n in names)


def sizes(results):
    """(median MB of a counted run's directory, MB of the whole study directory)."""
    paths = study_layout.StudyLayout(results)
    runs = sorted(tree_bytes(paths.run(n)) for n in os.listdir(paths.runs()))
    return runs[len(runs) // 2] / 1e6, tree_bytes(results) / 1e6


def header(study, config_path, results):
    found, core_hours, finished, (run_mb, study_mb) = provenance(results)
    starts = found.get("starts", [])
    wall = ""
    if starts:
        minutes = round((finished - starts[0]) / 60)
        wall = f" in {minutes // 60} h {minutes % 60:02d} min of wall time"
    equations = ", ".join(EQUATION_NAMES[q] for q in [VISCOUS] + [REVERSIBLE_MODES[m] for m in study["reversible"]])
    forcings = ", ".join(f"{f:g}" for f in study["forcing"]["amplitudes"])
    lines = ["# Results", "",
             "*Written by `workflow/scripts/results_page.py` from the study's own outputs; `make results` "
             "regenerates it (and first computes whatever of the study is missing).*", "",
             f"**The study** (`{config_path}`): forcing F(2, −1) = F(−2, 1) = f for f = {forcings}; {equations}; "
             f"{study['replicas']} independent replicas of each (each seed's own random state after a viscous "
             f"spin-up of {study.get('spin_up', '?')} time units; each reversible run spun up a further "
             f"{study.get('reversible_spin_up', '?')} at its target); {study['duration']:g} counted time units "
             f"per run after a transient of {study['transient']:g}; spectra: {study['spectra']}; the "
             f"fluctuation test at τ = {', '.join(f'{t:g}' for t in study.get('fluctuation_tau', []))}.", "",
             f"**Computed** by `simulate` of commit {found.get('commit', 'unknown')} on "
             f"{found.get('machine', 'an unrecorded machine')}{wall}, {core_hours:.1f} core-hours in all (each "
             f"run's steps at its own measured speed, spin-ups included)."]
    resumed = resumed_jobs(results)
    if resumed:
        lines.append(f"{resumed} of its jobs were stopped part way (the workflow interrupted on purpose, as a "
                     "pre-empted user's would be) and went on from their checkpoints.")
    lines += ["", f"**Sizes:** a counted run's directory {run_mb:.1f} MB (median), the whole study "
                  f"{study_mb:.0f} MB.", ""]
    return lines


# ---------------------------------------------------------------- the three questions

def equivalence_section(table, results, labels):
    pts = points(table)
    lines = ["## 1. Do the reversible equations reproduce the viscous one?", "",
             "Equivalence predicts that the reversible friction averages to the viscosity along a reversible "
             "trajectory (⟨friction⟩/ν = 1) and that the reversible coefficient averages to the viscosity along "
             "a viscous one (⟨alfa(u)⟩/ν = 1, ⟨alfak(u)⟩/ν = 1), and that the other averages agree between the "
             "equations (docs/equivalence.md). Errors are standard errors of the replica mean, from the "
             "replicas' spread (Student-t, n − 1 degrees of freedom) unless every per-run error is reliable "
             "and agrees with the spread; a difference's error includes the viscous target's part.", "",
             "| f | quantity | " + " | ".join(EQUATION_NAMES[q] for q in equations(pts)) + " | "
             + " | ".join(f"{EQUATION_NAMES[q]} − {VISCOUS} (in errors, p)" for q in equations(pts) if q != VISCOUS)
             + " |", "|" + "---|" * (2 + 2 * len(equations(pts)) - 1)]
    findings = []
    for label in labels:
        diffs = differences(results, label)
        for column, name in COMPARED:
            cells = [cell(pts[(label, q)], column) if (label, q) in pts else "n/a" for q in equations(pts)]
            tests = []
            for q in equations(pts):
                if q == VISCOUS:
                    continue
                d = diffs.get((EQUATION_NAMES[q], column))
                tests.append(difference_cell(d))
                if d and d["significant"] == "True":
                    findings.append((f"{name} at f = {label[1:]}, {EQUATION_NAMES[q]} − {VISCOUS}", d))
            lines.append(f"| {label[1:]} | {name} | " + " | ".join(cells) + " | " + " | ".join(tests) + " |")
    lines += ["", "![⟨friction⟩/ν of the reversible equations and ⟨alfa(u)⟩/ν, ⟨alfak(u)⟩/ν of the viscous one "
                  "against f](figures/results/friction.png)", "",
              "![⟨E⟩ and ⟨En⟩ of every equation against f](figures/results/averages.png)", ""]
    return lines, findings


def equations(pts):
    return [q for q in EQUATION_NAMES if any(eq == q for _, eq in pts)]


def difference_cell(d):
    if d is None or not math.isfinite(number(d["in_errors"])):
        return "n/a"
    mark = " **" if d["significant"] == "True" else ""
    return f"{number(d['difference']):.3g} ({number(d['in_errors']):.1f}, p {number(d['p']):.2g}){mark}"


def prediction_lines(table, labels):
    """The predictions <coefficient>/nu = 1, per forcing: (text, deviation in errors, p)."""
    pts = points(table)
    out = []
    for label in labels:
        for held, (reversible_column, viscous_column) in PREDICTION.items():
            for q, column in ((held, reversible_column), (VISCOUS, viscous_column)):
                row = pts.get((label, q))
                if row is not None:
                    z, p = prediction_test(row, column)
                    out.append((f"f = {label[1:]}: {EQUATION_NAMES[q]} {dict(COMPARED)[column]} = {cell(row, column)}",
                                z, p))
    return out


def run_length_needed(table, labels, duration, error):
    """The counted time per run for <friction>/nu of every reversible
    equation to +-error, the variance of a replica mean falling as 1/T."""
    pts = points(table)
    needs = [run_length(number(r["friction_nu_err"]), duration, error)
             for (label, q), r in pts.items() if q in PREDICTION and label in labels]
    return max((n for n in needs if math.isfinite(n)), default=math.nan)


def pairing_section(results, labels, pairings):
    lines = ["## 2. Do the Lyapunov exponents pair?", "",
             "The pairing rule says λ_j + λ_(47−j) is one constant. The test (ns48.pairing) takes the 24 "
             "half-sums with errors from the replicas, their weighted mean as the constant, and the χ² about "
             "it with its p-value; the pairs that hold the zero exponents (one viscous, two reversible) are "
             "left out; the p-value is counted on simulated exactly paired replica sets.", ""]
    lines += pairing_table(pairings)
    for label in labels:
        lines += [f"![pair half-sums and pairing constants, f = {label[1:]}](figures/results/pairs-{label}.png)", ""]
    lines += [f"![Lyapunov spectra, f = {labels[len(labels) // 2][1:]}](figures/results/spectra-"
              f"{labels[len(labels) // 2]}.png)", ""]
    return lines


def fluctuation_rows(results, labels, modes):
    """{(label, mode): fluctuation.csv rows} of the tests the study made."""
    found = {}
    for label in labels:
        for mode in modes:
            path = study_layout.StudyLayout(results).report(label, f"fluctuation-m{mode}.csv")
            if os.path.isfile(path):
                found[(label, mode)] = study_layout.read_table(path)
    return found


def fluctuation_section(tests):
    lines = ["## 3. Does the fluctuation relation hold for σ?", "",
             "σ averaged over blocks of τ time units, the replicas' blocks pooled; the fluctuation relation puts "
             "the slope of (ln P(s) − ln P(−s)) / (τ⟨σ⟩) against s = σ_τ/⟨σ⟩ at 1.", "",
             "| f | equation | " + " | ".join(f"τ = {number(r['tau']):g}" for r in next(iter(tests.values())))
             + " |", "|---|---|" + "---|" * len(next(iter(tests.values())))]
    for (label, mode), rows in tests.items():
        lines.append(f"| {label[1:]} | {EQUATION_NAMES[REVERSIBLE_MODES[mode]]} | "
                     + " | ".join(slope_cell(r) for r in rows) + " |")
    lines += ["", "Cells: the fitted slope ± its error (its deviation from 1 in errors), or why the τ was left out "
                  "and the run length it needs.", "",
              "![fitted slope against τ, per forcing](figures/results/fluctuation-slopes.png)", ""]
    return lines


def slope_cell(r):
    if r["skipped"]:
        need = f", needs about {number(r['needed_time']):.0f} time units" if r["needed_time"] else ""
        return f"left out{need}"
    slope, error = number(r["slope"]), number(r["slope_error"])
    return f"{slope:.3f} ± {error:.3f} ({(slope - 1) / error:+.1f})"


def fluctuation_figure(tests, path):
    fig, axes = plt.subplots(1, len({m for _, m in tests}), figsize=(11, 4.5), squeeze=False)
    for ax, mode in zip(axes[0], sorted({m for _, m in tests})):
        series = [(label, rows) for (label, m), rows in tests.items() if m == mode]
        taus = sorted({number(r["tau"]) for _, rows in series for r in rows})
        for i, (label, rows) in enumerate(series):
            fitted = [r for r in rows if not r["skipped"]]
            shift = 1.06 ** (i - (len(series) - 1) / 2)  # side by side at each tau, on the log axis
            ax.errorbar([number(r["tau"]) * shift for r in fitted], [number(r["slope"]) for r in fitted],
                        [number(r["slope_error"]) for r in fitted], fmt="o-", capsize=3, label=f"f = {label[1:]}")
        ax.axhline(1, color="k", ls="--", lw=1)
        ax.set(xscale="log", xlabel="τ (time units)", ylabel="fitted slope", title=EQUATION_NAMES[REVERSIBLE_MODES[mode]])
        ax.set_xticks(taus, [f"{t:g}" for t in taus])
        ax.minorticks_off()
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


# ---------------------------------------------------------------- answers

def answers(table, labels, findings, tests, pairings):
    predictions = prediction_lines(table, labels)
    off = [(text, z, p) for text, z, p in predictions if p < distributions.SIGNIFICANCE]
    if not findings and not off:
        equivalence = ("within the errors of these runs, yes: no average differs between the equations beyond its "
                       "error, and every ⟨coefficient⟩/ν is 1 within its error (Student-t, p ≥ 0.0455).")
    else:
        equivalence = (f"not everywhere: {len(findings)} of the differences between the equations and {len(off)} "
                       f"of the {len(predictions)} ⟨coefficient⟩/ν lie beyond their errors (p < 0.0455): "
                       + "; ".join(f"{what} ({number(d['in_errors']):+.1f} errors)" for what, d in findings)
                       + (". " if findings else "") + " ".join(f"{t} ({z:+.1f} errors)." for t, z, _ in off))
    fitted = [(label, mode, r) for (label, mode), rows in tests.items() for r in rows if not r["skipped"]]
    if fitted:
        longest = max(number(r["tau"]) for _, _, r in fitted)
        deviation = [(abs(number(r["slope"]) - 1) / number(r["slope_error"]), number(r["tau"])) for _, _, r in fitted]
        at_longest = [d for d, tau in deviation if tau == longest]
        fluctuation = (f"{len(fitted)} slopes fitted over the forcings, equations and τ; {sum(d > 2 for d, _ in deviation)} "
                       f"differ from 1 by more than 2 errors (the τ of one series are not independent); at the "
                       f"longest, τ = {longest:g}, {sum(d > 2 for d in at_longest)} of {len(at_longest)} do "
                       f"(slopes {min(number(r['slope']) for _, _, r in fitted if number(r['tau']) == longest):.2f}–"
                       f"{max(number(r['slope']) for _, _, r in fitted if number(r['tau']) == longest):.2f}).")
    else:
        fluctuation = "no τ could be tested."
    return ["## The answers in one line", "",
            f"1. **Equivalence of ensembles:** {equivalence}",
            f"2. **Pairing of the Lyapunov exponents:** {pairing_summary(pairings)}",
            f"3. **Fluctuation relation:** {fluctuation}", ""], predictions


def pairing_tests(results, labels):
    """[(label, group label, pairing test)] of the Lyapunov spectrum of every
    equation and forcing, from the run directories (ns48.pairing)."""
    found, paths = [], study_layout.StudyLayout(results)
    for label in labels:
        runs = [ns48.load_run(paths.run(n)) for n in sorted(os.listdir(paths.runs()))
                if n.startswith(label + "_") and not n.endswith(("_below", "_above"))]
        for group in spectra.replica_groups(runs):
            test = spectra.group_pairing_test(group, "lyapunov")
            if test is not None:
                found.append((label, group.label, test))
    return found


def pairing_summary(tests):
    if not tests:
        return "the study computed no Lyapunov spectrum."
    rejected = [(label, name, t) for label, name, t in tests if t.p_value < 0.05]
    worst = min(t.p_value for _, _, t in tests)
    if not rejected:
        return (f"yes, within the errors of these runs: none of the {len(tests)} tests (equation × forcing) "
                f"rejects a constant λ_j + λ_(47−j) at p < 0.05 (smallest p {worst:.2g}).")
    return (f"not everywhere: {len(rejected)} of {len(tests)} tests reject a constant half-sum at p < 0.05 ("
            + "; ".join(f"{name} at f = {label[1:]}, p {t.p_value:.2g}" for label, name, t in rejected)
            + f"), where chance alone would give {0.05 * len(tests):.2g} of {len(tests)}.")


def pairing_table(tests):
    lines = ["| f | equation | pairs tested | constant (weighted mean) | χ² / dof | p | pairs beyond 3 errors |",
             "|---|---|---|---|---|---|---|"]
    for label, name, t in tests:
        beyond = ", ".join(f"{j} ({z:+.1f})" for j, z in t.beyond) or "none"
        lines.append(f"| {label[1:]} | {name} | {len(t.tested)} | {t.constant:.4g} ± {t.constant_error:.2g} | "
                     f"{t.chi2:.1f} / {t.degrees} | {t.p_value:.2g} | {beyond} |")
    return lines + [""]


def limits_section(table, labels, predictions, study):
    lines = ["## What these runs can and cannot conclude", "",
             "The predictions ⟨coefficient⟩/ν = 1 (deviation from 1 in errors, Student-t p):", ""]
    lines += [f"- {text} ({z:+.1f}, p {p:.2g}){' **' if p < distributions.SIGNIFICANCE else ''}"
              for text, z, p in predictions]
    lines += ["", drift_line(table), ""]
    for error in (STATED_FRICTION_ERROR, STATED_FRICTION_ERROR / 2, STATED_FRICTION_ERROR / 5):
        need = run_length_needed(table, labels, study["duration"], error)
        if math.isfinite(need):
            reached = " (reached)" if need <= study["duration"] else ""
            lines.append(f"- ⟨friction⟩/ν to ±{error:g} at every forcing: about {need:.0f} counted time units per "
                         f"run{reached}, with {study['replicas']} replicas (the variance of a replica mean falling "
                         "as 1/T).")
    return lines + [""]


def drift_line(table):
    runs = [r for r in table if r["row"] == "run" and not r["id"].endswith(("_below", "_above"))]
    drifting = [r["id"] for r in runs if r.get("equilibrated") == "false"]
    return (f"Drift test: {len(drifting)} of {len(runs)} runs have a late half that differs from their early half "
            "by more than its threshold in per-run errors. At these lengths the halves' errors are several times "
            "too small (docs/study.md), so this flags slow fluctuations as often as relaxation; their replicas' "
            "spread, which the errors above come from, does not depend on it."
            + (f" Flagged: {', '.join(drifting)}." if drifting else ""))


def copy_figures(results, labels, figures):
    os.makedirs(figures, exist_ok=True)
    shutil.copyfile(study_layout.StudyLayout(results).plots("friction.png"), os.path.join(figures, "friction.png"))
    shutil.copyfile(study_layout.StudyLayout(results).plots("averages.png"), os.path.join(figures, "averages.png"))
    for label in labels:
        for name in ("pairs", "spectra"):
            shutil.copyfile(study_layout.StudyLayout(results).report(label, f"{name}.png"),
                            os.path.join(figures, f"{name}-{label}.png"))


def write_page(args):
    results = args.results
    if not os.path.isfile(study_layout.StudyLayout(results).report()):
        raise ns48.InputError(f"{results}: the study has not finished (no report.md): run `make results` first")
    with open(args.config) as f:
        study = yaml.safe_load(f)
    table = study_layout.read_table(study_layout.StudyLayout(results).table())
    labels = [forcing_label(f) for f in study["forcing"]["amplitudes"]]
    tests = fluctuation_rows(results, labels, study["reversible"])
    copy_figures(results, labels, args.figures)
    if tests:
        fluctuation_figure(tests, os.path.join(args.figures, "fluctuation-slopes.png"))
    equivalence, findings = equivalence_section(table, results, labels)
    pairings = pairing_tests(results, labels)
    summary, predictions = answers(table, labels, findings, tests, pairings)
    lines = header(study, os.path.relpath(args.config), results) + summary + equivalence
    if findings:
        lines += ["Differences beyond their errors:", ""] + [f"- {what}: {difference_cell(d)}" for what, d in findings]
        lines += [""]
    lines += pairing_section(results, labels, pairings)
    lines += fluctuation_section(tests) if tests else []
    lines += limits_section(table, labels, predictions, study)
    with open(args.out, "w") as f:
        f.write("\n".join(lines).rstrip("\n") + "\n")
    if args.readme:
        quote_answers(args.readme, summary, os.path.relpath(args.out, os.path.dirname(os.path.abspath(args.readme))))


def quote_answers(readme, summary, page):
    """The one-line answers between the README's markers, with a link to the page."""
    with open(readme) as f:
        text = f.read()
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        raise ns48.InputError(f"{readme}: no lines between {README_BEGIN} and {README_END} to replace")
    answers = [line for line in summary if line[:2] in ("1.", "2.", "3.")]
    block = [README_BEGIN, f"The first results ([{page}]({page}), written from the study by `make results`):", "",
             *answers, README_END]
    with open(readme, "w") as f:
        f.write(text[:begin] + "\n".join(block) + text[end + len(README_END):])


def main():
    parser = argparse.ArgumentParser(description="Write the results page of a finished study.")
    parser.add_argument("--results", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--figures", required=True)
    parser.add_argument("--readme")
    write_page(parser.parse_args())


if __name__ == "__main__":
    cli.run(main)
