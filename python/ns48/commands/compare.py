"""The equivalence table of the viscous and reversible runs of one forcing.

usage: ns48-compare RUN ... [--markdown FILE] [--csv FILE]

Each RUN is a run directory (its summary.json) or a summary.json file. Runs
are grouped by their equation (friction mode: 0 and 2 viscous, 1 constant
enstrophy, 3 constant energy); the runs of a group must be replicas (equal
parameters but for the seed and the initial state; the runs of a reversible
equation may hold different targets: those nearest the viscous mean are
compared, the others measure the slope of each quantity against the
target), combined by the rule of ns48.ensemble: the plain mean of their
means, its error from their spread (Student-t, n - 1 degrees of freedom)
or, where every replica's error is reliable and the means agree with them,
their per-run errors combined. For each
group: <E>, <En>, <friction>/nu, <alfa(u)>/nu, <alfak(u)>/nu and <sigma>
(nu = 2^-11), and the largest exponent and pairing constant (sum / D, D the
number of exponents of the runs' truncation: 48 at N = 3; none for runs of
only the K largest) of each spectrum (local, Lyapunov) that a run carries, with their errors; for
each reversible group the difference from the viscous one with its error,
the number of errors it amounts to with its p-value, and the part of the
error that the viscous target's error makes; "n/a" where a run lacks a value (no
sigma, no such spectrum). Prints the Markdown table (also to --markdown
FILE) and writes --csv FILE (the column "name" is the study table's column).
Warns on standard error when the compared runs of a reversible equation are
held at a target that the viscous mean does not support (beyond 2 errors,
by the t distribution). The runs must be of one truncation N (runs of
several are refused, naming them). Exit status: 0 done, 2 bad input (no
viscous run, runs of different truncations or forcings, groups that are not
replicas, an unreadable summary).
"""
import csv
import os

import ns48
from ns48 import cli, compare


def read(path):
    if os.path.isdir(path):
        run = ns48.load_run(path)
        if run.summary is None:
            cli.warn(f"{path}: no summary.json; its values are n/a")
            return {"parameters": {"mode": run.mode}}
        return run.summary
    return ns48.read_summary(path)


def main():
    p = cli.parser(__doc__)
    p.add_argument("runs", nargs="+")
    p.add_argument("--markdown")
    p.add_argument("--csv")
    a = p.parse_args()
    groups = compare.group_by_equation([read(path) for path in a.runs])
    table = compare.equivalence_table(groups)
    for message in compare.warnings(table):
        cli.warn(message)
    text = compare.markdown(table)
    print(text, end="")
    if a.markdown:
        with open(a.markdown, "w") as f:
            f.write(text)
    if a.csv:
        with open(a.csv, "w", newline="") as f:
            out = csv.writer(f, lineterminator="\n")
            out.writerow(compare.CSV_COLUMNS)
            out.writerows(compare.csv_rows(table))
    return 0


def run():
    """The command ns48-compare."""
    cli.run(main, "ns48-compare")


if __name__ == "__main__":
    run()
