"""Averages of the replicas of one parameter point."""
import math


def finite(x):
    return x is not None and math.isfinite(x)


def combine(estimates):
    """The mean of independent replicas' means and its standard error,
    sqrt(sum of squared errors) / n; NaN when a mean or an error is unknown."""
    means = [e["mean"] for e in estimates]
    errors = [e["error"] for e in estimates]
    n = len(estimates)
    mean = math.fsum(means) / n if all(finite(m) for m in means) else math.nan
    error = math.sqrt(math.fsum(e * e for e in errors)) / n if all(finite(e) for e in errors) else math.nan
    return {"mean": mean, "error": error}
