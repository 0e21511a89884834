"""What a study that stopped before its end (Ctrl-C, a signal, a failed job)
prints last: one line per spin-up and run that started and did not finish,
read from their directories (ns48-status's view of them), and the command
that goes on from their checkpoints."""
import os
import shlex

from run_files import status
from ns48.errors import InputError


def line(s):
    if s.state == "failed":
        return f"  {s.id}  failed: exit {s.status}: {s.reason}  (log: {s.log})"
    return f"  {s.id}  interrupted at {s.percent:.1f}%  (goes on from its checkpoint)"


def summary(results, argv):
    """The summary's text; "" when no spin-up or run was left unfinished."""
    try:
        statuses = status.spin_up_status(results) + status.study_status(results)
    except (InputError, OSError):
        return ""  # the study's directory was never made: nothing started
    left = [s for s in statuses if s.state not in ("done", "pending")]
    if not left:
        return ""
    command = shlex.join(["snakemake", *argv[1:]]) if os.path.basename(argv[0]) != "snakemake" else shlex.join(argv)
    return "\n".join([f"{len(left)} job(s) of {results} did not finish:", *map(line, left),
                      f"to go on: {command}"])
