"""What the commands (ns48.commands) share: their argument parser, reading a
run or a file, and one way of reporting bad input (a message on standard
error and exit status 2)."""
import argparse
import os
import sys
import warnings

from . import version
from .errors import InputError

BAD_INPUT = 2


def parser(doc):
    """The argument parser of a command whose docstring describes it: the
    docstring is the help, less its "usage:" paragraph (argparse writes the
    usage from the options)."""
    paragraphs = [p for p in doc.split("\n\n") if not p.lstrip().startswith("usage:")]
    p = argparse.ArgumentParser(description="\n\n".join(paragraphs),
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--version", action=VersionAction)
    return p


class VersionAction(argparse.Action):
    """--version: the package's version and commit, looked up only when asked for."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, help="print the version and commit, and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        print(version.line(parser.prog))
        parser.exit()


def run(main, program=None):
    """Calls main() and exits with its status; bad input exits with BAD_INPUT.
    Given `program`, the usage and every message name that command, however
    it was started (its entry point, python3 -m ns48.commands.NAME)."""
    if program:
        sys.argv[0] = program
    warnings.showwarning = lambda message, *_, **__: warn(message)
    try:
        status = main()
    except (InputError, OSError) as e:
        print(f"{os.path.basename(sys.argv[0])}: {e}", file=sys.stderr)
        status = BAD_INPUT
    sys.exit(status or 0)


def warn(message):
    print(f"{os.path.basename(sys.argv[0])}: {message}", file=sys.stderr)

