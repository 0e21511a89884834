"""The version of the package, that of the project's programs (a test holds
them equal), and the commit the package's files come from."""
import functools
import os
import subprocess

VERSION = "0.2.0"


@functools.lru_cache(maxsize=None)
def commit():
    """The git commit of the tree the package lies in ("-dirty" with changes
    not committed), or "unknown" outside a git checkout."""
    here = os.path.dirname(os.path.abspath(__file__))

    def git(*args):
        return subprocess.run(["git", "-C", here, *args], capture_output=True, text=True, timeout=30)

    try:
        head = git("rev-parse", "HEAD")
        if head.returncode != 0:
            return "unknown"
        dirty = git("status", "--porcelain", "--untracked-files=no").stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    return head.stdout.strip() + ("-dirty" if dirty else "")


def line(program):
    """What --version prints: "PROGRAM VERSION (commit COMMIT)"."""
    return f"{program} {VERSION} (commit {commit()})"
