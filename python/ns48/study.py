"""What the package knows of a study's directory: only what the study's own
description says. The workflow owns the study's layout; it writes
DESCRIPTION_FILE (study.json) into the study's results directory when it
starts, naming the directories the package's commands read (those of the
run directories and, from version 2, of the spin-ups, for ns48-status)."""
import os

from . import safe_files
from .errors import FormatError, InputError

DESCRIPTION_FILE = "study.json"
FORMAT = "ns48-study"
KNOWN_VERSIONS = {1, 2}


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


def spin_ups_directory(results):
    """The directory that holds the spin-up run directories of the study in
    `results`, or None for a study described before they were (version 1)."""
    description = read_description(results)
    if "spin_ups" not in description:
        return None
    return safe_files.inside(results, description["spin_ups"], os.path.join(results, DESCRIPTION_FILE), "spin_ups")
