"""Runs of ns48_bench for the ratio scripts of bench/: one run of the chosen
benchmarks with random interleaving and repetitions, and the median and the
spread of each benchmark's repetitions. The machine's load drifts, so only
ratios within one run are compared, never absolute times of different runs."""
import json
import pathlib
import statistics
import subprocess
import sys

DEFAULT_BENCH = pathlib.Path(__file__).resolve().parent.parent / "build/bench/ns48_bench"


def run(bench, names, repetitions, min_time):
    """The JSON report of one run of the benchmarks named exactly."""
    pattern = "^(" + "|".join(names) + ")$"
    out = subprocess.run(
        [str(bench), "--benchmark_filter=" + pattern,
         "--benchmark_enable_random_interleaving=true",
         "--benchmark_repetitions=%d" % repetitions,
         "--benchmark_min_time=%g" % min_time,
         "--benchmark_format=json"],
        check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)


def times(report, names, script):
    """Real time in ns of each repetition, by benchmark; exits on a failed or missing one."""
    found = {}
    for b in report["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        if b.get("error_occurred"):
            sys.exit("%s: %s: %s" % (script, b["run_name"], b.get("error_message", "failed")))
        assert b["time_unit"] == "ns", b["time_unit"]
        found.setdefault(b["run_name"], []).append(b["real_time"])
    missing = [n for n in names if n not in found]
    if missing:
        sys.exit("%s: no results for %s" % (script, ", ".join(missing)))
    return found


def median(values):
    return statistics.median(values)


def spread(values):
    """Half the distance between the quartiles, relative to the median."""
    if len(values) < 2:
        return 0.0
    q = statistics.quantiles(values, n=4)
    return 0.5 * (q[2] - q[0]) / statistics.median(values)
