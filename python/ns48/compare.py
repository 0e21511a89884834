"""The equivalence comparison: the averages of viscous and reversible runs
of one forcing (replicas combined by ns48.ensemble.combine), the
differences between the equations and how many standard errors these
amount to. The quantities are those of the study's table, under the same
names."""
import math
from dataclasses import dataclass
from typing import Callable

from . import ensemble
from .ensemble import Value
from .files import InputError

VISCOSITY = 2.0**-11
DIMENSION = 48
SPECTRUM_KINDS = ("local", "lyapunov")
EQUATIONS = {0: "viscous", 2: "viscous", 1: "constant enstrophy", 3: "constant energy"}


@dataclass(frozen=True)
class Quantity:
    name: str                     # the study table's column
    label: str                    # the equivalence table's row
    read: Callable                # summary -> Value, or None when the summary lacks it


def _entry_value(entry, unit, reliable):
    if not isinstance(entry, dict) or "mean" not in entry:
        return None
    return Value(entry["mean"] / unit, entry.get("error", math.nan) / unit, reliable=bool(reliable))


def _average(name, unit):
    def read(summary):
        entry = ((summary or {}).get("averages") or {}).get(name)
        return _entry_value(entry, unit, (entry or {}).get("reliable", True))
    return read


def _spectrum(kind, key, unit):
    """largest (reliable: that of exponent 0) or sum (reliable: every exponent's)."""
    def read(summary):
        spectrum = ((summary or {}).get("spectra") or {}).get(kind) or {}
        flags = spectrum.get("reliable") or [True]
        return _entry_value(spectrum.get(key), unit, flags[0] if key == "largest" else all(flags))
    return read


AVERAGES = [
    Quantity("E", "<E>", _average("energy", 1.0)),
    Quantity("En", "<En>", _average("enstrophy", 1.0)),
    Quantity("friction_nu", "<friction>/nu", _average("friction", VISCOSITY)),
    Quantity("alfa_nu", "<alfa(u)>/nu", _average("alfa", VISCOSITY)),
    Quantity("alfak_nu", "<alfak(u)>/nu", _average("alfak", VISCOSITY)),
    Quantity("sigma", "<sigma>", _average("sigma", 1.0)),
]


def spectrum_quantities(kind):
    """The largest exponent and the pairing constant (sum of the exponents / 48) of a spectrum."""
    return [Quantity(f"{kind}_largest", f"largest {kind} exponent", _spectrum(kind, "largest", 1.0)),
            Quantity(f"{kind}_pairing", f"{kind} pairing constant", _spectrum(kind, "sum", DIMENSION))]


def quantities(kinds):
    """The averages and, for each spectrum kind, its two numbers."""
    return AVERAGES + [q for kind in kinds for q in spectrum_quantities(kind)]


def kinds_in(summaries):
    """The spectrum kinds that any of the summaries carries."""
    return [k for k in SPECTRUM_KINDS if any(k in ((s or {}).get("spectra") or {}) for s in summaries)]


def equation(summary):
    mode = ((summary or {}).get("parameters") or {}).get("mode")
    return EQUATIONS.get(mode, f"mode {mode}")


def check_replicas(label, summaries):
    """InputError unless the summaries differ only in what replicas differ in."""
    keys = {}
    for s in summaries:
        parameters = (s or {}).get("parameters") or {}
        keys.setdefault(ensemble.replica_key(parameters), parameters)
    if len(keys) > 1:
        first, other = list(keys.values())[:2]
        names = sorted(k for k in set(first) | set(other)
                       if k not in ensemble.REPLICA_PARAMETERS and first.get(k) != other.get(k))
        raise InputError(f"the {label} runs are not replicas of one run: their {', '.join(names)} differ")


def group_by_equation(summaries):
    """{equation: [summaries]}, the viscous group first; InputError without a
    viscous run, for runs of different forcings (where the summaries name
    theirs), or for runs of one equation that are not replicas."""
    forcings = {repr(f) for s in summaries if (f := ((s or {}).get("parameters") or {}).get("forcing")) is not None}
    if len(forcings) > 1:
        raise InputError(f"the runs have different forcings ({' and '.join(sorted(forcings))}): "
                         "compare the runs of one forcing at a time")
    groups = {}
    for summary in summaries:
        groups.setdefault(equation(summary), []).append(summary)
    if "viscous" not in groups:
        raise InputError("no viscous run (mode 0 or 2) to compare with")
    for label, members in groups.items():
        check_replicas(label, members)
    return {"viscous": groups.pop("viscous"), **groups}


def combined(summaries, quantity):
    """The replicas' combined Value of one quantity, or None when a replica lacks it."""
    return ensemble.combine([quantity.read(s) for s in summaries])


def difference(a, b):
    """(b - a, its error, the number of errors it amounts to); None if either is None."""
    if a is None or b is None:
        return None
    delta, error = b.mean - a.mean, math.hypot(a.error, b.error)
    return delta, error, delta / error if error > 0 else math.nan


def equivalence_table(groups):
    """Rows (quantity, {equation: Value or None}, {reversible equation: difference or None})
    for the averages and the spectra that any run carries."""
    rows = []
    for quantity in quantities(kinds_in([s for members in groups.values() for s in members])):
        values = {eq: combined(members, quantity) for eq, members in groups.items()}
        diffs = {eq: difference(values["viscous"], v) for eq, v in values.items() if eq != "viscous"}
        rows.append((quantity, values, diffs))
    return rows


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


def format_sigmas(d):
    return f"{d[2]:.1f}" if math.isfinite(d[2]) else "n/a"


def markdown(rows, groups):
    """The table in Markdown, one column per equation and per difference."""
    reversible = [eq for eq in groups if eq != "viscous"]
    head = ["quantity"] + [f"{eq} ({len(groups[eq])} run{'s' * (len(groups[eq]) > 1)})" for eq in groups]
    head += [h for eq in reversible for h in (f"{eq} - viscous", "in errors")]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for quantity, values, diffs in rows:
        cells = [quantity.label] + [_value_cell(values[eq]) for eq in groups]
        for eq in reversible:
            d = diffs[eq]
            cells += ["n/a", "n/a"] if d is None else [format_value(d[0], d[1]), format_sigmas(d)]
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("Errors are standard errors of the mean. Replicas are combined by the plain mean of their means, "
                 "error sqrt(sum of squared errors) / n, as independent runs (spread: the standard deviation of "
                 "the replica means); * marks an error a run flagged as unreliable (too short to be trusted); "
                 "n/a: a run lacks the value.")
    return "\n".join(lines) + "\n"


def _value_cell(v):
    if v is None:
        return "n/a"
    text = format_value(v.mean, v.error) + ("" if v.reliable or is_exact(v.mean, v.error) else " *")
    return text + (f" (spread {v.spread:.2g})" if math.isfinite(v.spread) else "")


CSV_COLUMNS = ["equation", "runs", "quantity", "name", "mean", "error", "spread", "reliable",
               "difference", "difference_error", "in_errors"]


def csv_rows(rows, groups):
    """The table as CSV rows (CSV_COLUMNS; empty fields where a value is missing)."""
    out = []
    for quantity, values, diffs in rows:
        for eq, v in values.items():
            d = diffs.get(eq)
            out.append([eq, len(groups[eq]), quantity.label, quantity.name]
                       + (["", "", "", ""] if v is None else [v.mean, v.error, v.spread, v.reliable])
                       + (["", "", ""] if d is None else list(d)))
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
