"""What the command-line scripts share: reading a run or a file, and one
way of reporting bad input (a message on standard error and exit status 2)."""
import os
import sys
import warnings

from . import version
from .files import InputError

BAD_INPUT = 2


def run(main):
    """Calls main() and exits with its status; bad input exits with BAD_INPUT."""
    warnings.showwarning = lambda message, *_, **__: warn(message)
    try:
        status = main()
    except (InputError, OSError) as e:
        print(f"{os.path.basename(sys.argv[0])}: {e}", file=sys.stderr)
        status = BAD_INPUT
    sys.exit(status or 0)


def warn(message):
    print(f"{os.path.basename(sys.argv[0])}: {message}", file=sys.stderr)


def add_version(parser):
    """--version on a script's parser: the package's version and commit."""
    parser.add_argument("--version", action="version", version=version.line(os.path.basename(sys.argv[0])))
    return parser
