"""Where the runs of a study stand: pending, running (how far, how fast, how
long still), done, stopped (to be continued) or failed (the exit status, the
reason and the log), read from the run directories alone, so it works
while the workflow runs, on this machine or through Slurm.

usage: ns48-status results/STUDY

One line per run directory of the study (those of the directory that the
study's own description, results/STUDY/study.json, names), then the counts. A run
on another host of a shared file system counts as running while its last
checkpoint is recent (three checkpoint intervals, at least two minutes).
A run whose record of a failure or summary cannot be read (a pipe, a link,
not JSON, a part missing) is listed as unreadable, saying why. Characters a
terminal would act on are printed as their escapes.
Exit status: 0 done, 1 a run failed, 2 bad input (no study description, no
run directories, a run unreadable).
"""

from ns48 import cli, status


def main():
    p = cli.parser(__doc__)
    p.add_argument("results", help="the results directory of a study, results/<study>")
    a = p.parse_args()
    runs = status.study_status(a.results)
    for s in runs:
        print(status.line(s))
    print(status.counts(runs) or "no runs yet")
    if any(s.state == "unreadable" for s in runs):
        return cli.BAD_INPUT
    return 1 if any(s.state == "failed" for s in runs) else 0


def run():
    """The command ns48-status."""
    cli.run(main, "ns48-status")


if __name__ == "__main__":
    run()
