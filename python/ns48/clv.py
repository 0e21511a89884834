"""The covariant Lyapunov vectors of runs (clv.json of simulate --clv),
combined over replicas: the angles of the pairs j, D - 1 - j and the smallest
angle between the unstable and the stable subspace.

D, the number of vectors, is the run's: the dimension of its
run-format.json (ns48.layout.of_run), 48 at truncation 3, (2N + 1)^2 - 1
at another N. A clv.json of another truncation also names its dimension,
which must be the run's."""
import numpy as np

from . import ensemble, spectra
from .errors import FormatError


def dimension(run):
    """The number of covariant vectors of a run with clv.json: its
    description's dimension, checked against the one clv.json names."""
    d = run.layout.dimension
    named = run.clv.get("dimension", d)
    if named != d:
        raise FormatError(run.path, f"clv.json has dimension {named}, but the run's run-format.json {d}")
    return d


def group_dimension(group):
    """The dimension shared by the runs of a replica group; FormatError when they differ."""
    found = {dimension(run) for run in group.runs}
    if len(found) != 1:
        raise FormatError(group.runs[0].path, f"the replicas of {group.label} have covariant vectors of dimensions "
                                              f"{sorted(found)}")
    return found.pop()


def _angle_value(entry):
    return ensemble.Value(entry["mean"], entry["error"], reliable=bool(entry["reliable"]))


def group_pair_angles(group):
    """[ensemble.Value] of the D / 2 pair angles (degrees), combined over the
    replicas; None when a replica has no clv.json."""
    if any(run.clv is None for run in group.runs):
        return None
    return [ensemble.combine([_angle_value(run.clv["pair_angles"][j]) for run in group.runs])
            for j in range(group_dimension(group) // 2)]


def group_hyperbolicity(group):
    """(ensemble.Value of the mean angle, the summed histogram, the smallest
    angle seen) over the replicas; None when a replica lacks it."""
    angles = [run.clv and run.clv["hyperbolicity_angle"] for run in group.runs]
    if any(a is None for a in angles):
        return None
    value = ensemble.combine([_angle_value(a) for a in angles])
    histogram = np.sum([np.asarray(a["histogram"], float) for a in angles], axis=0)
    return value, histogram, min(a["smallest"] for a in angles)


def clv_groups(runs):
    """The replica groups of the runs that have clv.json."""
    return [g for g in spectra.replica_groups([r for r in runs if r.clv is not None])]


def _cell(v):
    if v is None or not np.isfinite(v.mean):
        return "-"
    text = f"{v.mean:.2f}" if not np.isfinite(v.error) else f"{v.mean:.2f} ± {v.error:.2f}"
    return text if v.reliable else text + " *"


def _pair_label(j, dimensions):
    """Vectors j and D - 1 - j, with D written out when the groups share it."""
    if len(dimensions) == 1:
        return f"angle of vectors {j}, {dimensions[0] - 1 - j} (°)"
    return f"angle of vectors {j}, D − 1 − {j} (°)"


def markdown(groups):
    """The table of every group: the hyperbolicity angle (mean, smallest seen,
    the fraction of points below 10 degrees) and the pair angles, as many
    rows as the largest group has pairs ("-" where a group has fewer)."""
    lines = ["| | " + " | ".join(g.label for g in groups) + " |", "|---" * (len(groups) + 1) + "|"]
    hyper = [group_hyperbolicity(g) for g in groups]
    lines.append("| hyperbolicity angle (°) | " + " | ".join(_cell(h and h[0]) for h in hyper) + " |")
    lines.append("| smallest seen (°) | " + " | ".join("-" if h is None else f"{h[2]:.2f}" for h in hyper) + " |")
    lines.append("| points below 10° | " + " | ".join(
        "-" if h is None else f"{h[1][:10].sum() / h[1].sum():.3f}" for h in hyper) + " |")
    pairs = [group_pair_angles(g) for g in groups]
    dimensions = sorted({group_dimension(g) for g in groups})
    for j in range(max(dimensions) // 2):
        lines.append(f"| {_pair_label(j, dimensions)} | " +
                     " | ".join("-" if p is None or j >= len(p) else _cell(p[j]) for p in pairs) + " |")
    return "\n".join(lines) + "\n\n* : an error the run was too short to trust.\n"
