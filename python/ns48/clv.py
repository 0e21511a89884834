"""The covariant Lyapunov vectors of runs (clv.json of simulate --clv),
combined over replicas: the angles of the pairs j, 47 - j and the smallest
angle between the unstable and the stable subspace."""
import numpy as np

from . import ensemble, layout, spectra


def _angle_value(entry):
    return ensemble.Value(entry["mean"], entry["error"], reliable=bool(entry["reliable"]))


def group_pair_angles(group):
    """[ensemble.Value] of the 24 pair angles (degrees), combined over the
    replicas; None when a replica has no clv.json."""
    if any(run.clv is None for run in group.runs):
        return None
    return [ensemble.combine([_angle_value(run.clv["pair_angles"][j]) for run in group.runs]) for j in range(layout.current().pairs)]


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


def markdown(groups):
    """The table of every group: the hyperbolicity angle (mean, smallest seen,
    the fraction of points below 10 degrees) and the 24 pair angles."""
    lines = ["| | " + " | ".join(g.label for g in groups) + " |", "|---" * (len(groups) + 1) + "|"]
    hyper = [group_hyperbolicity(g) for g in groups]
    lines.append("| hyperbolicity angle (°) | " + " | ".join(_cell(h and h[0]) for h in hyper) + " |")
    lines.append("| smallest seen (°) | " + " | ".join("-" if h is None else f"{h[2]:.2f}" for h in hyper) + " |")
    lines.append("| points below 10° | " + " | ".join(
        "-" if h is None else f"{h[1][:10].sum() / h[1].sum():.3f}" for h in hyper) + " |")
    pairs = [group_pair_angles(g) for g in groups]
    for j in range(layout.current().pairs):
        lines.append(f"| angle of vectors {j}, {47 - j} (°) | " +
                     " | ".join("-" if p is None else _cell(p[j]) for p in pairs) + " |")
    return "\n".join(lines) + "\n\n* : an error the run was too short to trust.\n"
