"""What the package knows of a study's directory: only what the study's own
description says. The workflow owns the study's layout; it writes
DESCRIPTION_FILE (study.json) into the study's results directory when it
starts, naming the directories the package's commands read (today the
directory of the run directories, for ns48-status)."""
import os

from . import safe_files
from .errors import FormatError, InputError

DESCRIPTION_FILE = "study.json"
FORMAT = "ns48-study"
KNOWN_VERSIONS = {1}


def read_description(results):
    """The description the study in `results` carries; InputError without one."""
    path = os.path.join(results, DESCRIPTION_FILE)
    try:
        description = safe_files.load_json(path)
    except FileNotFoundError:
        raise InputError(f"{results}: no {DESCRIPTION_FILE} (not the results of a study, or of one that has not "
                         "started since studies describe themselves: start its workflow once)") from None
    if not isinstance(description, dict) or description.get("format") != FORMAT:
        raise FormatError(path, "not the description of a study")
    if description.get("format_version") not in KNOWN_VERSIONS:
        raise FormatError(path, f"format {FORMAT} version {description.get('format_version')!r}: this ns48 reads "
                                f"version(s) {', '.join(map(str, sorted(KNOWN_VERSIONS)))}")
    return description


def runs_directory(results):
    """The directory that holds the run directories of the study in `results`."""
    path = os.path.join(results, DESCRIPTION_FILE)
    return safe_files.inside(results, read_description(results).get("runs"), path, "runs")
