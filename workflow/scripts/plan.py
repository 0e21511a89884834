#!/usr/bin/python3
"""What a study costs before it runs: its jobs, their total in core-hours,
and its wall time on a number of cores.

usage: plan.py CONFIG.yaml [--cores N] [--speed STEPS_PER_SECOND] [--results DIR]

The jobs are those the workflow plans (study_config.runs): the viscous
spin-ups it makes (not the shipped ones, nor those of the study it
starts_from), the viscous runs, the reversible spin-ups, the reversible and
sensitivity runs. Their speed, in steps/s: the
config's resources.steps_per_second for runs with the study's spectra, else
the study's calibration.json (DIR/calibration.json, DIR defaulting to
results/<study>), else --speed for a run without spectra divided by the cost
of the spectra against none that bench/spectra-costs measures; jobs without
spectra run at --speed (default: the workflow's estimate of a spin-up). The
wall time schedules each of the four phases, which wait for each other, on
the cores longest job first: an estimate, on idle cores.

Exit status: 0 done, 2 a bad config."""
import argparse
import json
import os
import sys

import study_config

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Time per step against none, bench/spectra-costs on one core (simulate --help quotes them).
SPECTRA_COST = {"none": 1.0, "local": 3.4, "lyapunov": 4.9, "both": 7.2}
BAD_INPUT = 2


def speeds(study, without_spectra, results):
    """(steps/s of a run with the study's spectra, of a job without spectra, where the first comes from)."""
    if study.steps_per_second is not None:  # a study without spectra runs every job at it
        alone = study.steps_per_second if study.spectra == "none" else without_spectra
        return study.steps_per_second, alone, "the config's resources.steps_per_second"
    calibration = os.path.join(results, "calibration.json")
    if os.path.isfile(calibration):
        with open(calibration) as f:
            measured = json.load(f)
        return (measured["runs"]["steps_per_second"], measured["without_spectra"]["steps_per_second"],
                calibration)
    return (without_spectra / SPECTRA_COST[study.spectra], without_spectra,
            f"{without_spectra:g} steps/s without spectra over the cost of spectra {study.spectra}")


def phases(study, with_spectra, without_spectra):
    """[(phase, [(job, seconds), ...])] in the order the workflow runs them."""
    def seconds(time_units, speed):
        return time_units * study_config.STEPS_PER_UNIT / speed

    runs = study_config.runs(study)
    made = [] if study.initial_state != "independent" or study.starts_from else [
        (f"spin-up {study_config.seed_start_name(p, s)}", seconds(study.spin_up, without_spectra))
        for p in study_config.points(study) for s in study.seeds if study_config.shipped_state(study, p, s) is None]
    length = study.transient + study.duration
    viscous = [(r.id, seconds(length, with_spectra)) for r in runs if not r.held]
    reversible_spin_ups = [(f"spin-up {r.id}", seconds(study.reversible_spin_up, without_spectra))
                           for r in runs if r.held and not r.offset and study.reversible_spin_up > 0
                           and not study.starts_from]  # a sensitivity run starts from its seed's spin-up
    held = [(r.id, seconds(length, without_spectra if r.offset else with_spectra)) for r in runs if r.held]
    return [("viscous spin-ups", made), ("viscous runs", viscous), ("reversible spin-ups", reversible_spin_ups),
            ("reversible and sensitivity runs", held)]


def wall_seconds(jobs, cores):
    """The jobs on `cores` cores, longest first, each to the core free first: the time the last one ends."""
    loads = [0.0] * cores
    for seconds in sorted(jobs, reverse=True):
        loads[loads.index(min(loads))] += seconds
    return max(loads)


def hours_minutes(seconds):
    minutes = round(seconds / 60)
    return f"{minutes // 60} h {minutes % 60:02d} min"


def main():
    p = argparse.ArgumentParser(prog="plan.py", description=__doc__.split("\n\n")[0])
    p.add_argument("config")
    p.add_argument("--cores", type=int, default=os.cpu_count() or 1)
    p.add_argument("--speed", type=float, default=float(study_config.SPIN_UP_STEPS_PER_SECOND),
                   help="steps/s of a job without spectra (default %(default)g)")
    p.add_argument("--results", help="the study's results directory, for its calibration.json")
    a = p.parse_args()
    if a.cores < 1 or not a.speed > 0:
        p.error("--cores and --speed must be positive")
    try:
        study = study_config.check(study_config.read_yaml(a.config), REPOSITORY)
    except (OSError, study_config.ConfigError) as e:
        print(f"plan.py: {a.config}: {e}", file=sys.stderr)
        return BAD_INPUT
    with_spectra, without_spectra, source = speeds(study, a.speed, a.results or os.path.join(
        REPOSITORY, study_config.results_dir(study)))
    planned = phases(study, with_spectra, without_spectra)
    print(f"study {study.name}: runs at {with_spectra:.0f} steps/s ({source}), jobs without spectra at "
          f"{without_spectra:.0f}")
    total = wall = 0.0
    for phase, jobs in planned:
        seconds = [s for _, s in jobs]
        total += sum(seconds)
        wall += wall_seconds(seconds, a.cores) if jobs else 0.0
        print(f"  {phase:32} {len(jobs):4} jobs  {sum(seconds) / 3600:10.2f} core-hours")
    print(f"total: {sum(len(j) for _, j in planned)} jobs, {total / 3600:.2f} core-hours; "
          f"wall time on {a.cores} cores about {hours_minutes(wall)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
