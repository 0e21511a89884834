"""The equivalence comparison: the averages of a viscous run and of
reversible runs (replicas combined), their differences and how many
standard errors these amount to."""
import math
from dataclasses import dataclass

import numpy as np

from .files import InputError

VISCOSITY = 2.0**-11
# (label, summary average, unit it is divided by)
QUANTITIES = [("<E>", "energy", 1.0), ("<En>", "enstrophy", 1.0), ("<friction>/nu", "friction", VISCOSITY),
              ("<alfa(u)>/nu", "alfa", VISCOSITY), ("<alfak(u)>/nu", "alfak", VISCOSITY), ("<sigma>", "sigma", 1.0)]
EQUATIONS = {0: "viscous", 2: "viscous", 1: "constant enstrophy", 3: "constant energy"}


@dataclass
class Value:
    """A mean with its standard error (NaN: unknown); spread: the standard
    deviation of the replica means (NaN for one run); reliable: every
    replica's error could be trusted."""
    mean: float
    error: float
    spread: float = math.nan
    runs: int = 1
    reliable: bool = True


def run_value(summary, name, unit):
    """The average `name` of one summary divided by `unit`, or None when the summary lacks it."""
    entry = ((summary or {}).get("averages") or {}).get(name)
    if not entry or "mean" not in entry:
        return None
    return Value(entry["mean"] / unit, entry.get("error", math.nan) / unit, reliable=bool(entry.get("reliable", True)))


def combine(values):
    """Replicas as one Value: the mean weighted by 1/error^2 with the error
    1/sqrt(sum 1/error^2); the plain mean (error NaN) when an error is unknown,
    or error 0 when every error is 0 (a constant). None if a replica lacks it."""
    if not values or any(v is None for v in values):
        return None
    means = np.array([v.mean for v in values])
    errors = np.array([v.error for v in values])
    spread = float(np.std(means, ddof=1)) if len(values) > 1 else math.nan
    reliable = all(v.reliable for v in values)
    if np.all(np.isfinite(errors)) and np.all(errors > 0):
        w = 1 / errors**2
        return Value(float((w * means).sum() / w.sum()), float(1 / math.sqrt(w.sum())), spread, len(values), reliable)
    error = 0.0 if np.all(errors == 0) else math.nan
    return Value(float(means.mean()), error, spread, len(values), reliable)


def difference(a, b):
    """(b - a, its error, the number of errors it amounts to); None if either is None."""
    if a is None or b is None:
        return None
    delta, error = b.mean - a.mean, math.hypot(a.error, b.error)
    return delta, error, delta / error if error > 0 else math.nan


def group_by_equation(summaries):
    """{equation: [summaries]}, the viscous group first (InputError without one)."""
    groups = {}
    for summary in summaries:
        mode = ((summary or {}).get("parameters") or {}).get("mode")
        groups.setdefault(EQUATIONS.get(mode, f"mode {mode}"), []).append(summary)
    if "viscous" not in groups:
        raise InputError("no viscous run (mode 0 or 2) to compare with")
    return {"viscous": groups.pop("viscous"), **groups}


def equivalence_table(groups):
    """Rows (quantity, {equation: Value or None}, {reversible equation: difference or None})."""
    rows = []
    for label, name, unit in QUANTITIES:
        values = {eq: combine([run_value(s, name, unit) for s in members]) for eq, members in groups.items()}
        diffs = {eq: difference(values["viscous"], v) for eq, v in values.items() if eq != "viscous"}
        rows.append((label, values, diffs))
    return rows


def format_value(mean, error):
    """"mean +- error" with the error to two significant digits and the mean to match."""
    if not math.isfinite(error) or error <= 0:
        return f"{mean:.6g}" + (" +- ?" if not math.isfinite(error) else " (exact)")
    digits = max(0, 1 - math.floor(math.log10(error)))
    return f"{mean:.{digits}f} +- {error:.{digits}f}"


def markdown(rows, groups):
    """The table in Markdown, one column per equation and per difference."""
    reversible = [eq for eq in groups if eq != "viscous"]
    head = ["quantity"] + [f"{eq} ({len(groups[eq])} run{'s' * (len(groups[eq]) > 1)})" for eq in groups]
    head += [h for eq in reversible for h in (f"{eq} - viscous", "in errors")]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for label, values, diffs in rows:
        cells = [label] + [_value_cell(values[eq]) for eq in groups]
        for eq in reversible:
            d = diffs[eq]
            cells += ["n/a", "n/a"] if d is None else [format_value(d[0], d[1]), f"{d[2]:.1f}" if math.isfinite(d[2]) else "n/a"]
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("Errors are standard errors of the mean; replicas are combined by their error-weighted mean "
                 "(spread: standard deviation of the replica means); * marks an error its run flagged as unreliable.")
    return "\n".join(lines) + "\n"


def _value_cell(v):
    if v is None:
        return "n/a"
    text = format_value(v.mean, v.error) + ("" if v.reliable else " *")
    return text + (f" (spread {v.spread:.2g})" if math.isfinite(v.spread) else "")


CSV_COLUMNS = ["equation", "runs", "quantity", "mean", "error", "spread", "reliable",
               "difference", "difference_error", "in_errors"]


def csv_rows(rows, groups):
    """The table as CSV rows (CSV_COLUMNS; empty fields where a value is missing)."""
    out = []
    for label, values, diffs in rows:
        for eq, v in values.items():
            d = diffs.get(eq)
            out.append([eq, len(groups[eq]), label] + (["", "", "", ""] if v is None else
                       [v.mean, v.error, v.spread, v.reliable]) + (["", "", ""] if d is None else list(d)))
    return out
