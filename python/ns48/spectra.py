"""Spectra of a run: the exponents (errors, pair half-sums, pairing constant) and the energy by shells."""
import math

import numpy as np

from . import ensemble, flow, layout, pairing


def kinds():
    """The spectrum kinds, "local" and "lyapunov", in the order the plots show them."""
    return layout.current().spectrum_kinds


def spectrum(run, kind):
    """(exponents, errors) of spectrum `kind` ("local" or "lyapunov"): from
    summary.json when it has them (errors may be None), else from the
    spectrum file (errors None); None when the run has neither."""
    entry = ((run.summary or {}).get("spectra") or {}).get(kind)
    if entry and "exponents" in entry:
        errors = entry.get("errors")
        return np.array(entry["exponents"], float), None if errors is None else np.array(errors, float)
    if kind in run.spectra:
        return run.spectra[kind], None
    return None


def whole_spectrum(run, kind):
    """Whether the run computed every exponent of spectrum `kind`, as its
    summary says (`whole`; a summary that does not say is of a run that
    computes them all): the pairing test and the pairing constant need them."""
    return bool((((run.summary or {}).get("spectra") or {}).get(kind) or {}).get("whole", True))


def spectrum_reliable(run, kind):
    """The run's flags of its exponents' errors (all True where it has none)."""
    flags = ((((run.summary or {}).get("spectra") or {}).get(kind) or {}).get("reliable"))
    return np.ones(len(spectrum(run, kind)[0]), bool) if flags is None else np.array(flags, bool)


def half_sums(exponents, errors=None):
    """(lambda_j + lambda_{D-1-j}) / 2 for j = 0 ... D/2 - 1 of one whole
    spectrum of D exponents, and their errors (pairing.half_sum_errors; None
    without errors)."""
    return pairing.half_sums(exponents)[0], None if errors is None else pairing.half_sum_errors(errors)


def pairing_constant(run, kind):
    """(mean of the half-sums = sum / D, its error), D the dimension: the
    error is the summary's error of the sum / D (which knows the exponents'
    correlations), else sqrt(sum e_j^2) / D from independent errors, else
    NaN; None without the spectrum or when the run computed only its
    largest exponents."""
    found = spectrum(run, kind)
    if found is None or not whole_spectrum(run, kind):
        return None
    exponents, errors = found
    total = (((run.summary or {}).get("spectra") or {}).get(kind) or {}).get("sum")
    n = run.layout.dimension
    if isinstance(total, dict) and "error" in total:
        return float(exponents.sum()) / n, float(total["error"]) / n
    error = math.sqrt(float(np.sum(errors**2))) / n if errors is not None else math.nan
    return float(exponents.sum()) / n, error


def format_constant(constant, error):
    return f"{constant:.6g} +- {error:.2g}" if math.isfinite(error) else f"{constant:.6g} (no error estimate)"


def energy_spectrum(run):
    """(|k|^2 shells, mean energy per shell, errors or None, where it came from):
    summary.json's energy_spectrum, else the mean of the shells file, of the
    snapshots, or the final state; None when the run has none of them. The
    shells are the run's (its description's, those of its truncation)."""
    entry = (run.summary or {}).get("energy_spectrum")
    if entry and "mean" in entry:
        errors = entry.get("error")
        return (np.array(entry["k2"]), np.array(entry["mean"], float),
                None if errors is None else np.array(errors, float), "run average")
    shells = run.layout.shells
    history = shell_history(run)
    if history is not None:
        return np.array(shells), history[1].mean(axis=0), None, history[2] + " mean, no error estimate"
    if run.state is not None:
        return np.array(shells), flow.shell_energies(run.state, shells), None, "final state"
    return None


def shell_history(run):
    """(t, rows x the run's shell energies, source) from the shells file or the
    snapshots, or None; the columns are the shells of run.layout.shells."""
    shells = run.layout.shells
    if run.shells is not None:
        t = run.shells["t"]
        return t, np.column_stack([run.shells[run.layout.shell_columns[s]] for s in shells]), "shells"
    if run.snapshots:
        return (np.array([t for _, t, _ in run.snapshots]),
                np.array([flow.shell_energies(u, shells) for _, _, u in run.snapshots]), "snapshots")
    return None


class Group:
    """Replicas: runs of the same parameters but for the seed and the initial
    state, shown as one (their values combined by ns48.ensemble.combine)."""

    def __init__(self, runs):
        self.runs = runs

    @property
    def label(self):
        if len(self.runs) == 1:
            return self.runs[0].label
        return f"{self.runs[0].layout.equation(self.runs[0].mode)} ({len(self.runs)} replicas)"

    @property
    def viscous(self):
        return not self.runs[0].layout.friction_mode(self.runs[0].mode).reversible


def _parameters(run):
    """What identifies a run's parameters: its summary's, else its options but
    for where it was written."""
    if run.summary and "parameters" in run.summary:
        return run.summary["parameters"]
    return {k: v for k, v in (run.options or {}).items() if k != "out"} or {"mode": run.mode, "path": run.path}


def replica_groups(runs):
    """The runs as Groups of replicas, in the order of their first runs."""
    groups = {}
    for run in runs:
        groups.setdefault(ensemble.replica_key(_parameters(run)), []).append(run)
    return [Group(members) for members in groups.values()]


def group_spectrum(group, kind):
    """(exponents, errors) of spectrum `kind` combined over the replicas
    (errors NaN where a replica has none); None when a replica lacks it."""
    found = [spectrum(run, kind) for run in group.runs]
    if any(f is None for f in found):
        return None
    errors = [np.full(len(x), np.nan) if e is None else e for x, e in found]
    return ensemble.combine_arrays([x for x, _ in found], errors, [spectrum_reliable(run, kind) for run in group.runs])


def group_reliable(group, kind):
    """Exponent by exponent, whether every replica flags its error reliable
    (False where a replica has no flags)."""
    flags = [(((run.summary or {}).get("spectra") or {}).get(kind) or {}).get("reliable") for run in group.runs]
    dimension = group.runs[0].exponent_count(kind)
    if any(not isinstance(f, list) or len(f) != dimension for f in flags):
        return np.zeros(dimension, bool)
    return np.logical_and.reduce([np.array(f, bool) for f in flags])


def group_pairing_constant(group, kind):
    """The replicas' pairing constant as an ensemble.Value, or None."""
    constants = [pairing_constant(run, kind) for run in group.runs]
    if any(c is None for c in constants):
        return None
    return ensemble.combine([ensemble.Value(*c, reliable=bool(spectrum_reliable(run, kind).all()))
                             for c, run in zip(constants, group.runs)])


def _replica_spectra(group, kind):
    """(the replicas' exponents, one row each; the run's errors for one run,
    else None), or None when a replica lacks the spectrum; a ValueError when
    a replica computed only its largest exponents (their pairs are not
    there)."""
    found = [spectrum(run, kind) for run in group.runs]
    if any(f is None for f in found):
        return None
    partial = next((run for run in group.runs if not whole_spectrum(run, kind)), None)
    if partial is not None:
        raise ValueError(f"the pairing test needs the whole spectrum: {partial.path} has the "
                         f"{partial.exponent_count(kind)} largest of {partial.layout.dimension} {kind} exponents "
                         "(simulate --exponents)")
    return [x for x, _ in found], found[0][1] if len(found) == 1 else None


def group_half_sums(group, kind):
    """(half-sums, errors) of the replicas' spectrum `kind` by the pairing
    test's replica rule (ns48.pairing.replica_errors: the spread of the
    replicas' half-sums, which knows that the two exponents of a pair are
    correlated within a run; one run: its own errors), so that a figure and
    the test show the same errors; errors None for one run without them;
    None when a replica lacks the spectrum."""
    found = _replica_spectra(group, kind)
    if found is None:
        return None
    rows, errors = found
    if len(rows) == 1 and errors is None:
        return half_sums(rows[0])
    return tuple(pairing.replica_errors(rows, errors)[2:4])


def group_pairing_test(group, kind):
    """The pairing test (ns48.pairing) of the replicas' spectrum `kind`, or
    None when a replica lacks it; a ValueError when it cannot be made (one
    run without errors, errors that are not positive, or a replica that
    computed only its largest exponents)."""
    found = _replica_spectra(group, kind)
    if found is None:
        return None
    return pairing.pairing_test(*found, zeros=pairing.expected_zeros(group.runs[0].mode, kind))


def group_energy_spectrum(group):
    """(|k|^2 shells, mean, errors, source) combined over the replicas, or None."""
    found = [energy_spectrum(run) for run in group.runs]
    if any(f is None for f in found):
        return None
    errors = [np.full(len(f[1]), np.nan) if f[2] is None else f[2] for f in found]
    flags = [((run.summary or {}).get("energy_spectrum") or {}).get("reliable") or [True] * len(f[1])
             for run, f in zip(group.runs, found)]
    mean, error = ensemble.combine_arrays([f[1] for f in found], errors, flags)
    return found[0][0], mean, error, found[0][3]
