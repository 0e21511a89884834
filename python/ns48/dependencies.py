"""What the package needs from the interpreter that runs it, checked before
anything imports it: an interpreter without numpy, scipy or matplotlib (a
pyenv or conda Python first on PATH, a venv without system packages) gets
one line that names what is missing and the interpreter, not a traceback
from deep inside a module."""
import importlib.util
import os
import sys

REQUIRED = ("numpy", "scipy", "matplotlib")
BAD_INPUT = 2


def missing():
    return [name for name in REQUIRED if importlib.util.find_spec(name) is None]


def message(absent):
    return (f"ns48 needs {', '.join(absent)}, which {sys.executable} (Python {sys.version.split()[0]}) does not have: "
            f"run it with Debian's /usr/bin/python3, or install {' '.join(absent)} into this interpreter")


def started_as_command():
    """True when a command of the package is being started (its entry point,
    or python3 -m ns48.commands.NAME), whose user wants a message, not a
    traceback."""
    program = os.path.basename(sys.argv[0]) if sys.argv else ""
    module = sys.argv[0] == "-m" and any(a.startswith("ns48.commands") for a in getattr(sys, "orig_argv", ()))
    return program.startswith("ns48-") or module


def require():
    """Exits with status 2 and the message when a command lacks a module;
    elsewhere (import ns48 in a script) raises ImportError with it."""
    absent = missing()
    if not absent:
        return
    if started_as_command():
        print(f"{os.path.basename(sys.argv[0]) if sys.argv[0] != '-m' else 'ns48'}: {message(absent)}",
              file=sys.stderr)
        sys.exit(BAD_INPUT)
    raise ImportError(message(absent))
