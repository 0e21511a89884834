"""The equivalence comparison: the averages of viscous and reversible runs
of one forcing (replicas combined by ns48.ensemble.combine), the
differences between the equations and how many standard errors these
amount to. The quantities are those of the study's table, under the same
names. The runs compared are of one truncation N (the summaries name it;
one that names none is of the 48-mode library); the pairing constant is
the sum of the exponents over the dimension D of that N."""
import math
from dataclasses import dataclass
from typing import Callable

import numpy as np

from . import distributions, ensemble, layout
from .distributions import SIGNIFICANCE
from .ensemble import Value
from .errors import InputError


@dataclass(frozen=True)
class Quantity:
    name: str                     # the study table's column
    label: str                    # the equivalence table's row
    read: Callable                # summary -> Value, or None when the summary lacks it
    average: str | None = None    # the summary's average (an observables column) it reads, if one


def _entry_value(entry, unit, reliable):
    """The Value of an estimate; None for what is none (NaN: the sum of a
    spectrum that is not whole)."""
    if not isinstance(entry, dict) or "mean" not in entry:
        return None
    return Value(entry["mean"] / unit, entry.get("error", math.nan) / unit, reliable=bool(reliable))


def _one(summary):
    return 1.0


def _viscosity(summary):
    return layout.current().viscosity


def _dimension(summary):
    """The number of exponents of a whole spectrum of the summary's run (that
    of the 48-mode library when it names none)."""
    return (summary or {}).get("dimension") or layout.current().dimension


def truncation(summary):
    """The truncation N of a summary's run (layout.default_truncation when it names none)."""
    return (summary or {}).get("truncation") or layout.default_truncation()


def _average(name, unit):
    """The average `name` in units of unit(summary) (the constants come from the description of the runs)."""
    def read(summary):
        entry = ((summary or {}).get("averages") or {}).get(name)
        return _entry_value(entry, unit(summary), (entry or {}).get("reliable", True))
    return read


def _spectrum(kind, key, unit):
    """largest (reliable: that of exponent 0) or sum (reliable: every exponent's), in units of unit(summary)."""
    def read(summary):
        spectrum = ((summary or {}).get("spectra") or {}).get(kind) or {}
        flags = spectrum.get("reliable") or [True]
        return _entry_value(spectrum.get(key), unit(summary), flags[0] if key == "largest" else all(flags))
    return read


def _of_average(name, label, column, unit):
    return Quantity(name, label, _average(column, unit), column)


AVERAGES = [
    _of_average("E", "<E>", "energy", _one),
    _of_average("En", "<En>", "enstrophy", _one),
    _of_average("friction_nu", "<friction>/nu", "friction", _viscosity),
    _of_average("alfa_nu", "<alfa(u)>/nu", "alfa", _viscosity),
    _of_average("alfak_nu", "<alfak(u)>/nu", "alfak", _viscosity),
    _of_average("sigma", "<sigma>", "sigma", _one),
]


def spectrum_quantities(kind):
    """The largest exponent and the pairing constant (sum of the exponents / the dimension) of a spectrum."""
    return [Quantity(f"{kind}_largest", f"largest {kind} exponent", _spectrum(kind, "largest", _one)),
            Quantity(f"{kind}_pairing", f"{kind} pairing constant", _spectrum(kind, "sum", _dimension))]


def quantities(kinds):
    """The averages and, for each spectrum kind, its two numbers."""
    return AVERAGES + [q for kind in kinds for q in spectrum_quantities(kind)]


def kinds_in(summaries):
    """The spectrum kinds that any of the summaries carries."""
    return [k for k in layout.current().spectrum_kinds if any(k in ((s or {}).get("spectra") or {}) for s in summaries)]


def equation(summary):
    mode = ((summary or {}).get("parameters") or {}).get("mode")
    return layout.current().equation(mode)


def viscous():
    """The name of the viscous equation, the group every other is compared with."""
    return layout.current().viscous_equation


def reversible_mode(eq):
    """The FrictionMode of the reversible equation named `eq`, or None."""
    return next((m for m in layout.current().reversible.values() if m.equation == eq), None)


def of_average(column):
    """The Quantity of the summary's average `column`."""
    return next(q for q in AVERAGES if q.average == column)


def held_quantity(eq):
    """The Quantity a reversible equation holds at its target; None for the viscous one."""
    mode = reversible_mode(eq)
    return None if mode is None else of_average(mode.holds)


def target(summary):
    """The value a reversible run is held at (from its parameters), or None."""
    mode = reversible_mode(equation(summary))
    return None if mode is None else ((summary or {}).get("parameters") or {}).get(mode.target_parameter)


def sensitivity_parameters():
    """What runs of one reversible equation at different targets may differ in
    beside the target: the spectra they computed, which leave the averages
    alone (the runs that measure the sensitivity to the target compute none)."""
    targets = {m.target_parameter for m in layout.current().reversible.values()}
    return ensemble.REPLICA_PARAMETERS | targets | {"spectra", "exponents", "convergence_every"}


def check_replicas(label, summaries, ignored=ensemble.REPLICA_PARAMETERS):
    """InputError unless the summaries differ only in the `ignored` parameters
    (by default, in what replicas differ in)."""
    keys = {}
    for s in summaries:
        parameters = (s or {}).get("parameters") or {}
        keys.setdefault(repr(sorted((k, v) for k, v in parameters.items() if k not in ignored)), parameters)
    if len(keys) > 1:
        first, other = list(keys.values())[:2]
        names = sorted(k for k in set(first) | set(other) if k not in ignored and first.get(k) != other.get(k))
        raise InputError(f"the {label} runs are not replicas of one run: their {', '.join(names)} differ")


def group_by_equation(summaries):
    """{equation: [summaries]}, the viscous group first; InputError without a
    viscous run, for runs of different truncations or forcings (where the
    summaries name theirs), or for runs of one equation that are not
    replicas (the runs of a reversible equation may hold different targets)."""
    truncations = sorted({truncation(s) for s in summaries})
    if len(truncations) > 1:
        raise InputError(f"the runs have different truncations (N = {' and '.join(map(str, truncations))}): "
                         "compare the runs of one truncation at a time")
    forcings = {repr(f) for s in summaries if (f := ((s or {}).get("parameters") or {}).get("forcing")) is not None}
    if len(forcings) > 1:
        raise InputError(f"the runs have different forcings ({' and '.join(sorted(forcings))}): "
                         "compare the runs of one forcing at a time")
    groups = {}
    for summary in summaries:
        groups.setdefault(equation(summary), []).append(summary)
    name = viscous()
    if name not in groups:
        modes = " or ".join(str(m) for m, e in layout.current().equations.items() if e == name)
        raise InputError(f"no {name} run (mode {modes}) to compare with")
    for label, members in groups.items():
        if reversible_mode(label):  # replicas at each target, and runs of one kind across the targets
            check_replicas(label, members, sensitivity_parameters())
            for t in {target(s) for s in members}:
                check_replicas(label, [s for s in members if target(s) == t])
        else:
            check_replicas(label, members)
    return {name: groups.pop(name), **groups}


def combined(summaries, quantity):
    """The replicas' combined Value of one quantity, or None when a replica lacks it."""
    return ensemble.combine([quantity.read(s) for s in summaries])


@dataclass(frozen=True)
class Target:
    """The target of one reversible equation's compared runs against the
    viscous mean of the quantity it holds: held (the runs' target; NaN when
    they hold several), viscous (the viscous replicas' combined Value),
    in_errors ((held - viscous mean) / its error), p (its two-sided p-value)."""
    equation: str
    held: float
    viscous: Value
    in_errors: float
    p: float

    @property
    def off(self):
        """True when the runs are held at a target the viscous mean does not support."""
        return not self.p >= SIGNIFICANCE


def replicas_target(targets, viscous_mean):
    """The target of the compared replicas among the targets of a reversible
    group's runs (one entry per run): the one most runs hold, the nearest the
    viscous mean among equals. Not the nearest alone: a study grown after its
    reversible runs started moves the viscous mean, and can bring a single
    sensitivity run's target nearer to it than the replicas' own."""
    counts = {t: targets.count(t) for t in targets}
    return min(counts, key=lambda t: (-counts[t], abs(t - viscous_mean) if math.isfinite(viscous_mean) else 0))


def split_by_target(members, viscous_mean):
    """(the runs at the replicas' target: the compared replicas, the runs at
    other targets: those that measure the sensitivity)."""
    targets = [t for s in members if (t := target(s)) is not None]
    if len(set(targets)) < 2:
        return members, []
    held = replicas_target(targets, viscous_mean)
    return [s for s in members if target(s) == held], [s for s in members if target(s) != held]


def target_check(label, members, viscous):
    """The Target of a reversible group's runs, or None without a target."""
    targets = {t for s in members if (t := target(s)) is not None}
    if not targets or viscous is None:
        return None
    held = targets.pop() if len(targets) == 1 else math.nan
    in_errors = (held - viscous.mean) / viscous.error if viscous.error > 0 else math.nan
    return Target(label, held, viscous, in_errors, distributions.t_two_sided(in_errors, viscous.dof))


def sensitivity(quantity, label, members):
    """d(quantity)/d(target) of a reversible equation from its runs at several
    targets (the least-squares line through every run); None when they hold
    fewer than two targets, and for the held quantity itself, whose
    difference is the target's own offset."""
    if held_quantity(label) == quantity:
        return None
    points = [(t, v.mean) for s in members if (t := target(s)) is not None and (v := quantity.read(s)) is not None
              and math.isfinite(v.mean)]
    if len({t for t, _ in points}) < 2:
        return None
    return float(np.polyfit(*(np.array(c, float) for c in zip(*points)), 1)[0])


@dataclass(frozen=True)
class Difference:
    """reversible - viscous with its error and what makes it up: the
    reversible replicas' error, the viscous one, the target's contribution
    (|slope| x the target's error; NaN: not measured) and the correlation
    across the viscous replicas of the quantity with the held one; dof of
    the error (Welch-Satterthwaite), the difference in errors and its
    two-sided p-value (Student-t)."""
    delta: float
    error: float
    reversible_error: float
    viscous_error: float
    target_error: float
    correlation: float
    dof: float
    in_errors: float
    p: float

    @property
    def significant(self):
        return self.p < SIGNIFICANCE


def difference(a, b, slope=None, held=None):
    """b (a reversible equation's Value) - a (the viscous one) as a
    Difference; None if either is None. With the slope of b against its
    target and the viscous Value `held` of the held quantity, the target's
    error enters: b is measured at the viscous mean of `held`, so the error
    of the difference is that of b and of a - slope x held over the viscous
    replicas, whose two means correlate. (The slope's own error is left
    out: it enters times the target's error, a second-order term.)"""
    if a is None or b is None:
        return None
    delta = b.mean - a.mean
    s = slope if slope is not None and held is not None else math.nan
    rho = ensemble.correlation(a, held) if math.isfinite(s) else 0.0
    target_error = abs(s) * held.error if math.isfinite(s) else math.nan
    viscous_variance = a.error**2 + (0.0 if math.isnan(target_error) else
                                     target_error**2 - 2 * s * rho * a.error * held.error)
    viscous_variance = max(0.0, viscous_variance)
    viscous_dof = a.dof if math.isnan(target_error) else min(a.dof, held.dof)
    error = math.sqrt(b.error**2 + viscous_variance)
    dof = ensemble.welch_dof([(b.error**2, b.dof), (viscous_variance, viscous_dof)])
    in_errors = delta / error if error > 0 else math.nan
    return Difference(delta, error, b.error, a.error, target_error, rho, dof, in_errors,
                      distributions.t_two_sided(in_errors, dof))


@dataclass(frozen=True)
class Table:
    """The equivalence table: its rows, the runs each equation's column
    shows, the number of runs at other targets, and the target checks."""
    rows: list
    compared: dict
    others: dict
    targets: dict


def equivalence_table(groups):
    """Rows (quantity, {equation: Value or None}, {reversible equation:
    Difference or None}) for the averages and the spectra that any run
    carries, and the Targets of the reversible equations. Each reversible
    equation shows its runs at the target nearest the viscous mean; its runs
    at other targets measure the sensitivity to the target."""
    rows, compared, others, held, targets = [], {}, {}, {}, {}
    name = viscous()
    for eq, members in groups.items():
        if eq == name:
            compared[eq] = members
            continue
        held[eq] = combined(groups[name], held_quantity(eq))
        compared[eq], elsewhere = split_by_target(members, held[eq].mean if held[eq] else math.nan)
        others[eq] = len(elsewhere)
        targets[eq] = target_check(eq, compared[eq], held[eq])
    for quantity in quantities(kinds_in([s for members in groups.values() for s in members])):
        values = {eq: combined(members, quantity) for eq, members in compared.items()}
        diffs = {eq: difference(values[name], v, sensitivity(quantity, eq, groups[eq]), held[eq])
                 for eq, v in values.items() if eq != name}
        rows.append((quantity, values, diffs))
    return Table(rows, compared, others, {eq: t for eq, t in targets.items() if t is not None})


# An error below this fraction of its mean is rounding: the quantity is held
# by the equation (a reversible run's target, the viscous sigma) or exact.
ROUNDING = 1e-12


def is_exact(mean, error):
    """True when the error of `mean` is only rounding (NaN and None are not)."""
    return mean is not None and error is not None and error <= ROUNDING * abs(mean)


def format_value(mean, error):
    """"mean +- error" with the error to two significant digits and the mean to
    match; a mean whose error is rounding to ten digits ("exact"), one of
    unknown error to six digits."""
    if not math.isfinite(error):
        return f"{mean:.6g} +- ?"
    if is_exact(mean, error):
        return f"{mean:.10g} (exact)"
    digits = max(0, 1 - math.floor(math.log10(error)))
    return f"{mean:.{digits}f} +- {error:.{digits}f}"


def format_in_errors(d):
    """The difference in errors with its p-value; ** when significant."""
    if not math.isfinite(d.in_errors):
        return "n/a"
    return f"{d.in_errors:.1f} (p {d.p:.2g}){' **' if d.significant else ''}"


def format_target_part(quantity, eq, d):
    if held_quantity(eq) == quantity:
        return "held"
    return "not measured" if math.isnan(d.target_error) else f"{d.target_error:.2g}"


def markdown(table):
    """The table in Markdown, one column per equation and, per reversible
    equation, its difference from the viscous one, in errors, and the
    target's part of its error; then the notes and the target warnings."""
    groups = table.compared
    name = viscous()
    reversible = [eq for eq in groups if eq != name]
    head = ["quantity"] + [f"{eq} ({len(groups[eq])} run{'s' * (len(groups[eq]) > 1)})" for eq in groups]
    head += [h for eq in reversible for h in (f"{eq} - {name}", "in errors (p)", "target's part")]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for quantity, values, diffs in table.rows:
        cells = [quantity.label] + [_value_cell(values[eq]) for eq in groups]
        for eq in reversible:
            d = diffs[eq]
            cells += ["n/a"] * 3 if d is None else [format_value(d.delta, d.error), format_in_errors(d),
                                                    format_target_part(quantity, eq, d)]
        lines.append("| " + " | ".join(cells) + " |")
    lines += ["", NOTES, ""] + [f"- {line}" for line in [two_run_line(table)] + target_lines(table) if line]
    return "\n".join(lines) + "\n"


NOTES = ("Errors are standard errors of the mean. Replicas are combined by the plain mean of their means (what "
         "the reversible runs are held at); spread: the standard deviation of the replica means; chi2: the "
         "replica means against their per-run errors, with its degrees of freedom; t k: an error from the spread, "
         "Student-t with k degrees of freedom. With two replicas or more an error is the per-run errors combined, "
         "sqrt(sum of squared errors) / n, where every replica's error is reliable and their chi2 is not beyond "
         "the 2-error level, otherwise the spread over sqrt(n). A difference's error adds the reversible "
         "replicas' error, the "
         "viscous one and the target's part (the viscous target's error times the measured slope of the quantity "
         "against the target, with the correlation of the quantity and the target across the viscous "
         "replicas); its p-value is two-sided, Student-t with the Welch-Satterthwaite degrees of freedom; ** "
         f"marks p below {SIGNIFICANCE:.3g} (the level of 2 errors of a normal value). * marks an error a run "
         "flagged as unreliable (too short to be trusted); n/a: a run lacks the value.")


def two_run_line(table):
    """The flag of the equations compared with two runs only, or None."""
    two = [eq for eq, members in table.compared.items() if len(members) == 2]
    if not two:
        return None
    return (f"**{', '.join(two)}: two runs only**: {ensemble.TWO_RUNS_REASON} (with one degree of freedom a "
            "difference must be some 13 errors to be significant), and their chi2 hardly tests the per-run errors; "
            "run three replicas or more")


def target_notes(table):
    """[(Target, sentence)]: what the target check says of each reversible equation."""
    notes = []
    for eq, t in table.targets.items():
        extra = table.others.get(eq, 0)
        measured = (f"; {extra} run(s) at other targets measure the slopes" if extra else
                    "; no runs at other targets: the slopes, and so the target's part, are not measured")
        if math.isnan(t.held):
            notes.append((t, f"{eq}: the compared runs hold different targets{measured}"))
            continue
        text = (f"{eq}: held at {held_quantity(eq).name} = {t.held:.10g}, the viscous mean is "
                f"{format_value(t.viscous.mean, t.viscous.error)} ({t.in_errors:+.1f} errors, p {t.p:.2g})")
        if t.off:
            text += ": the viscous mean does not support that target; restart the runs at the viscous mean"
        notes.append((t, text + measured))
    return notes


def target_lines(table):
    """The target notes as the table's lines, warnings marked."""
    return [("**Warning:** " if t.off else "") + text for t, text in target_notes(table)]


def warnings(table):
    """The messages for people about runs held at a target the viscous mean does not support."""
    return [text for t, text in target_notes(table) if t.off]


def _value_cell(v):
    if v is None:
        return "n/a"
    text = format_value(v.mean, v.error) + ("" if v.reliable or is_exact(v.mean, v.error) else " *")
    if v.runs < 2 or is_exact(v.mean, v.error):
        return text
    notes = [f"spread {v.spread:.2g}"] + ([f"chi2 {v.chi2:.2g}/{v.chi2_dof}"] if math.isfinite(v.chi2) else [])
    notes += [f"t {v.dof:g}"] if v.rule == ensemble.SPREAD else []
    return f"{text} ({'; '.join(notes)})"


CSV_COLUMNS = ["equation", "runs", "quantity", "name", "mean", "error", "spread", "reliable", "rule", "dof",
               "chi2", "chi2_dof", "difference", "difference_error", "in_errors", "p", "significant",
               "difference_dof", "reversible_error", "viscous_error", "target_error", "correlation"]


def csv_rows(table):
    """The table as CSV rows (CSV_COLUMNS; empty fields where a value is missing)."""
    out = []
    for quantity, values, diffs in table.rows:
        for eq, v in values.items():
            d = diffs.get(eq)
            out.append([eq, len(table.compared[eq]), quantity.label, quantity.name]
                       + ([""] * 8 if v is None else [v.mean, v.error, v.spread, v.reliable, v.rule, v.dof, v.chi2,
                                                      v.chi2_dof])
                       + ([""] * 10 if d is None else [d.delta, d.error, d.in_errors, d.p, d.significant, d.dof,
                                                       d.reversible_error, d.viscous_error, d.target_error,
                                                       d.correlation]))
    return out


def unreliable(summary):
    """The names of a summary's estimates whose errors its run flagged as too
    short to be trusted: averages by their names, "<kind>_spectrum" when an
    exponent of that spectrum is flagged, "energy_spectrum" when a shell is."""
    summary = summary or {}
    names = [n for n, a in (summary.get("averages") or {}).items()
             if not a.get("reliable", True) and not is_exact(a.get("mean"), a.get("error"))]
    names += [f"{k}_spectrum" for k, spectrum in (summary.get("spectra") or {}).items()
              if not all(spectrum.get("reliable", [True]))]
    if not all((summary.get("energy_spectrum") or {}).get("reliable", [True])):
        names.append("energy_spectrum")
    return names
