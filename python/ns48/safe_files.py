"""Files read and written as simulate treats the files of its run directories.

Read: never through a symbolic link (a run directory's files are read as
themselves), only regular files (a pipe, a device or a directory is refused
at once: opened with O_NONBLOCK, a FIFO never waits for a writer), never
beyond a limit of size; a name that a description gives is taken only as a
plain name inside the run directory; a run's description is checked against
its schema (RUN_FORMAT_SCHEMA) before any of it is used.

Written: whole or not at all, through a temporary NAME.tmp created afresh
(O_CREAT | O_EXCL | O_NOFOLLOW), which then replaces NAME. A link or a file
found at NAME.tmp (planted, or left by a writer that was killed) is removed,
the link itself and never its target, and the temporary made again: so no
write follows a link. Each file has one writer at a time (a job of the
workflow writes its own outputs), which is what makes the removal safe.
"""
import contextlib
import errno
import functools
import json
import os
import stat

from .errors import FormatError

MIB = 1 << 20
# simulate's limits of the state files and checkpoints (kRecordFileLimits)
# and of the options files (kOptionsFileLimits) it reads.
STATE_LIMIT = 16 * MIB
OPTIONS_LIMIT = 1 * MIB
# The JSON documents of a run directory and of a study (run-format.json,
# summary.json, clv.json, a recorded failure, a target) are tens of
# kilobytes; simulate's limit of its record files leaves them room a
# hundredfold.
DOCUMENT_LIMIT = 16 * MIB
# The parameter sheet is a page of #defines: simulate's options-file limit.
SHEET_LIMIT = OPTIONS_LIMIT
# The tables simulate appends to grow with the run: at the default sample of
# 1024 steps the observables of a run of 10^5 time units are about 90 MB, a
# convergence table a few times that. A reader holds about ten times a
# table's size while it parses it (1.05 GB for 100 MB of observables,
# measured), so 1 GiB admits runs of 10^6 time units and bounds a reader's
# memory near 10 GB, where an unbounded read ends in a MemoryError.
TABLE_LIMIT = 1 << 30
RUN_FORMAT_SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run-format.schema.json")
# The longest part of a schema error's message that a one-line refusal quotes.
QUOTED = 160


def file_kind(mode):
    for test, kind in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a pipe"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device")):
        if test(mode):
            return kind
    return "not a regular file"


def open_regular(path, follow_links=False):
    """A descriptor of `path` open for reading; FormatError when it is a
    symbolic link (unless follow_links) or not a regular file."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow_links else os.O_NOFOLLOW)
    try:
        fd = os.open(path, flags)
    except OSError as e:
        if e.errno == errno.ELOOP and not follow_links:
            raise FormatError(path, "a symbolic link: refused (the files of a run are read only as themselves)") \
                from None
        raise
    kind = os.fstat(fd).st_mode
    if not stat.S_ISREG(kind):
        os.close(fd)
        raise FormatError(path, f"{file_kind(kind)}, not a regular file: refused")
    return fd


def read_bytes(path, limit, follow_links=False):
    """The whole of a regular file of at most `limit` bytes."""
    with os.fdopen(open_regular(path, follow_links), "rb") as f:
        data = f.read(limit + 1)
    if len(data) > limit:
        raise FormatError(path, f"longer than the {limit} bytes a reader takes of it: refused")
    return data


def read_text(path, limit, follow_links=False):
    """The UTF-8 text of a regular file of at most `limit` bytes."""
    data = read_bytes(path, limit, follow_links)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise FormatError(path, f"not a text file (byte {e.start} is not UTF-8)") from None


def load_json(path, limit=DOCUMENT_LIMIT, follow_links=False):
    """A JSON document from a regular file of at most `limit` bytes; FormatError
    for text that is no JSON, or JSON nested deeper than the parser follows."""
    text = read_text(path, limit, follow_links)
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        raise FormatError(path, f"not JSON: {e}") from None
    except RecursionError:
        raise FormatError(path, "JSON nested deeper than any document of a run: refused") from None


def plain_name(name, source, what):
    """`name` when it names an entry of a directory itself: a string, not empty,
    without '/' or NUL, not '.' or '..'; FormatError (naming `source` and
    `what` the name is) for anything that could reach outside."""
    if not isinstance(name, str) or not name or name in (".", "..") or "/" in name or "\0" in name:
        raise FormatError(source, f"{what}: {name!r} is not a plain file name inside the run directory: refused")
    return name


def inside(directory, name, source, what):
    """The path of the entry `name` of `directory`, `name` a plain name."""
    return os.path.join(directory, plain_name(name, source, what))


@functools.lru_cache(maxsize=None)
def _run_format_validator():
    import jsonschema
    with open(RUN_FORMAT_SCHEMA, encoding="utf-8") as f:
        return jsonschema.Draft7Validator(json.load(f))


def check_description(description, source):
    """FormatError, one line naming the first part that breaks the schema,
    unless `description` is a description of a run directory."""
    errors = sorted(_run_format_validator().iter_errors(description), key=lambda e: [str(p) for p in e.path])
    if errors:
        error = errors[0]
        where = "/".join(str(p) for p in error.absolute_path) or "(top level)"
        # A part the schema describes is refused in the description's words.
        meant = error.schema.get("description") if isinstance(error.schema, dict) else None
        what = " ".join((f"{error.instance!r} is not {meant}" if meant else error.message).split())
        what = what if len(what) <= QUOTED else what[:QUOTED] + "..."
        raise FormatError(source, f"not a description of a run directory: at {where}: {what}")
    return description


def _create(temporary):
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        return os.open(temporary, flags, 0o666)
    except FileExistsError:
        os.remove(temporary)  # a link is removed itself, never its target
        return os.open(temporary, flags, 0o666)


def create(path, binary=False, newline=None):
    """A file made afresh at `path` (see the module's text), open for writing."""
    text = {} if binary else {"encoding": "utf-8", "newline": newline}
    return os.fdopen(_create(path), "wb" if binary else "w", **text)


@contextlib.contextmanager
def replacing(path, binary=False, newline=None):
    """A file open to write the new contents of `path`: its temporary, which
    replaces `path` when the block ends; after an error it is removed and
    `path` stays as it was."""
    temporary = f"{path}.tmp"
    try:
        with create(temporary, binary, newline) as f:
            yield f
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.remove(temporary)
        raise


def write_text(path, text):
    """Writes `text` to `path` whole, through its temporary."""
    with replacing(path) as f:
        f.write(text)
