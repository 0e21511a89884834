"""Readers of the files that simulate, pairing and histogram write, and a
writer of state files.

Every reader raises FormatError, whose message names the file and the line,
when a file is malformed or is not text. Numbers may be decimal or C hex
floats ("0x1.8p+3"). The tables that simulate appends to while it runs
(observables, shells, series, convergence) are read in whole records: a last
line without its newline, which a running or killed simulate may leave, is
dropped with a warning. Names, columns, versions and the mode window come
from simulate's description of the run directory (ns48.layout); a reader
given none takes that of the simulate at hand (layout.current()).
"""
import json
import math
import os
import re
import warnings

import numpy as np

from . import layout, safe_files
from .errors import FormatError, InputError  # noqa: F401 (the readers' errors, named here as ever)
from .layout import check_version


def parse_number(token):
    """A float from a decimal or C hex-float token; ValueError otherwise."""
    if "x" in token.lower():
        return float.fromhex(token)
    return float(token)


def _text(path, limit=safe_files.TABLE_LIMIT):
    """The contents of a text file of at most `limit` bytes, read as
    safe_files reads (no link, a regular file); FormatError when they are
    not UTF-8."""
    return safe_files.read_text(path, limit)


def _lines(path, limit=safe_files.TABLE_LIMIT):
    """(line number, line) of every line of a text file."""
    lines = _text(path, limit).split("\n")
    return list(enumerate(lines if lines[-1] else lines[:-1], 1))


def _whole_lines(path):
    """(line number, line) of the whole lines of a table that a running
    simulate may be appending to: a last line without its newline is dropped
    with a warning."""
    lines = _text(path).split("\n")
    if lines[-1]:
        warnings.warn(f"{path} line {len(lines)}: no newline at its end (a run still writing, or cut short): "
                      "left out", stacklevel=3)
    return list(enumerate(lines[:-1], 1))


def has_whole_line(path):
    """Whether the file holds a newline, so a line of it is whole."""
    with os.fdopen(safe_files.open_regular(path), "rb") as f:
        while chunk := f.read(1 << 16):
            if b"\n" in chunk:
                return True
    return False


def _records(path, limit=safe_files.TABLE_LIMIT):
    """(line number, tokens) of the lines that are neither blank nor comments."""
    for number, line in _lines(path, limit):
        tokens = line.split()
        if tokens and not tokens[0].startswith("#"):
            yield number, tokens


def _numbers(path, number, tokens):
    try:
        return [parse_number(t) for t in tokens]
    except ValueError:
        raise FormatError(path, f"not a number in {' '.join(tokens)!r}", number) from None


def _header_names(line):
    return line.lstrip("#").split()


def read_columns(path, names=None):
    """Columns of a table file as {name: array}.

    The column names come from the header: the last comment line before the
    first row that names as many distinct columns as the row has (a line of
    prose may have as many words, not all of them different; the first
    comment line in a file without rows), or a first line of names without "#".
    `names` serves files without a header (series: "t value"). Every row
    must have one value per name.
    """
    comments, header, rows = [], None, []
    for number, line in _whole_lines(path):
        tokens = line.split()
        if not tokens:
            continue
        if tokens[0].startswith("#"):
            if not rows:
                comments.append(_header_names(line) or [])
            continue
        if not rows and header is None and not _is_number(tokens[0]):
            header = tokens
            continue
        rows.append((number, tokens))
    if header is None and rows:
        header = next((c for c in reversed(comments) if len(c) == len(set(c)) == len(rows[0][1])), None)
    elif header is None:
        # No row to count the columns: simulate names them on its first line.
        header = next((c for c in comments if c), None)
    header = header or names
    if header is None:
        raise FormatError(path, "no header naming the columns")
    if len(set(header)) != len(header):
        raise FormatError(path, f"repeated column name in header {' '.join(header)!r}")
    values = []
    for number, tokens in rows:
        if len(tokens) != len(header):
            raise FormatError(path, f"{len(tokens)} values, the header names {len(header)} columns", number)
        values.append(_numbers(path, number, tokens))
    table = np.array(values, dtype=float).reshape(len(values), len(header))
    return {name: table[:, i] for i, name in enumerate(header)}


def _is_number(token):
    try:
        parse_number(token)
        return True
    except ValueError:
        return False


def read_series(path):
    """The series file ("t value" per record) as the arrays (t, value)."""
    columns = read_columns(path, names=["t", "value"])
    if len(columns) != 2:
        raise FormatError(path, "a series has two columns, t and value")
    t, value = columns.values()
    return t, value


def read_spectrum(path, size=None):
    """A spectrum file ("j value" for j = 0 ... K - 1 in order) as an array of
    K = `size` exponents (by default the dimension of the simulate at hand;
    a run of the K largest exponents has fewer than its dimension)."""
    size = layout.current().dimension if size is None else size
    values = []
    for number, tokens in _records(path):
        if len(tokens) != 2:
            raise FormatError(path, "expected 'j value'", number)
        if tokens[0] != str(len(values)):
            raise FormatError(path, f"expected index {len(values)}, found {tokens[0]!r}", number)
        values.append(_numbers(path, number, tokens[1:])[0])
    if len(values) != size:
        raise FormatError(path, f"{len(values)} exponents, expected {size}")
    return np.array(values)


def read_pairing(path, description=None):
    """The output of pairing, "l" followed by the name of its input, for a
    spectrum of D = 2P exponents (the description's dimension).

    Three blocks of P lines "label value": the half-sums
    (L[j] + L[D - 1 - j]) / 2 labelled j = P - 1 ... 0, then L[i] labelled
    i = 0 ... P - 1, then L[D - 1 - j] (that is L[P] ... L[D - 1]) labelled
    j = P - 1 ... 0. Returns {"half_sums": P values indexed by j,
    "spectrum": the D values L}.
    """
    pairs = _described(description).pairs
    records = list(_records(path))
    if len(records) != 3 * pairs:
        raise FormatError(path, f"{len(records)} lines, pairing writes {3 * pairs}")
    down = list(range(pairs - 1, -1, -1))
    expected = down + list(range(pairs)) + down
    values = []
    for (number, tokens), label in zip(records, expected):
        if len(tokens) != 2 or tokens[0] != str(label):
            raise FormatError(path, f"expected label {label} and one value", number)
        values.append(_numbers(path, number, tokens[1:])[0])
    half_sums = np.array(values[:pairs][::-1])
    spectrum = np.array(values[pairs:])
    return {"half_sums": half_sums, "spectrum": spectrum}


def read_convergence(path):
    """A convergence table (header, rows "t lambda_0 ... lambda_(K-1)") as (t, rows × K)."""
    columns = read_columns(path)
    names = list(columns)
    if len(names) < 2:
        raise FormatError(path, "a convergence table needs a time column and exponents")
    return columns[names[0]], np.column_stack([columns[n] for n in names[1:]])


def _described(description):
    return description or layout.current()


def _window_index(path, number, tokens, window):
    try:
        k1, k2 = int(tokens[1]), int(tokens[2])
    except ValueError:
        raise FormatError(path, "mode indices must be integers", number) from None
    if max(abs(k1), abs(k2)) > window:
        raise FormatError(path, f"mode ({k1},{k2}) lies outside the window", number)
    return k1, k2


def read_state_and_step(path, description=None):
    """(state, step): the state of a state file or checkpoint, and its step.

    The step comes from a "step N" record (as in a checkpoint) or a comment
    "# ... step N ..."; it is None when the file names none. A checkpoint of
    a format version this package does not read is refused. Without a
    description the window is the one whose upper half plane has as many
    modes as the file has records (layout.of_state).
    """
    lines = _lines(path, safe_files.STATE_LIMIT)
    d = description or layout.of_state(sum(line.split()[:1] == ["u"] for _, line in lines))
    window, upper = d.window, set(d.upper_half_plane)
    magic = (d.files.get("checkpoint") or {}).get("magic")
    u = np.zeros((2 * window + 1, 2 * window + 1), dtype=complex)
    seen, step, checkpoint = set(), None, False
    for number, line in lines:
        tokens = line.split()
        if not tokens:
            continue
        if tokens[0].startswith("#"):
            found = re.search(r"\bstep\s*[=:]?\s*(\d+)", line)
            step = int(found.group(1)) if found and step is None else step
            continue
        if magic is not None and tokens[0] == magic:
            checkpoint = True
            version = tokens[1] if len(tokens) == 2 else " ".join(tokens[1:])
            check_version(path, "checkpoint", int(version) if re.fullmatch(r"[0-9]{1,9}", version) else version)
            continue
        if tokens[0] == "step" and len(tokens) == 2 and re.fullmatch(r"[0-9]+", tokens[1]):
            step = int(tokens[1])
            continue
        if tokens[0] != "u":
            if checkpoint:
                continue
            raise FormatError(path, f"unknown record {tokens[0]!r} (expected 'u k1 k2 re im')", number)
        _state_record(path, number, tokens, u, seen, window, upper)
    _check_state(path, u, seen, upper)
    return u, step


def _state_record(path, number, tokens, u, seen, window, upper):
    if len(tokens) != 5:
        raise FormatError(path, "'u' needs 4 values: k1 k2 re im", number)
    k1, k2 = _window_index(path, number, tokens, window)
    if (k1, k2) in seen:
        raise FormatError(path, f"mode ({k1},{k2}) given twice", number)
    seen.add((k1, k2))
    re_, im_ = _numbers(path, number, tokens[3:])
    if not (math.isfinite(re_) and math.isfinite(im_)):
        raise FormatError(path, f"mode ({k1},{k2}) is not finite", number)
    if (k1, k2) in upper:  # the lower half plane is rebuilt from the upper one
        u[k1 + window, k2 + window] = complex(re_, im_)
        u[window - k1, window - k2] = complex(re_, -im_)


def _check_state(path, u, seen, upper):
    for k1, k2 in sorted(upper):
        if (k1, k2) not in seen:
            raise FormatError(path, f"mode ({k1},{k2}) is missing")
    if not np.any(u):
        raise FormatError(path, "the state is zero")


def read_state(path, description=None):
    """The state of a state file (or checkpoint) as a complex (2N + 1) × (2N + 1)
    array, N the truncation (7 × 7 at N = 3).

    Entry [k1 + N, k2 + N] holds u(k1, k2). Records "u k1 k2 re im" of the
    2N(N + 1) modes of the upper half plane are required; the lower half
    plane is rebuilt as their conjugates and u(0, 0) is 0. A checkpoint's
    other records are skipped.
    """
    return read_state_and_step(path, description)[0]


def write_state(path, u, comment=None):
    """Writes the state u (a (2N + 1) x (2N + 1) array like read_state's) as a
    state file: the records "u k1 k2 re im" of the modes of the upper half
    plane of truncation N in C hex floats, so that it reads back exactly,
    after an optional "# comment" line. The file appears whole or not at all
    (written aside, then renamed)."""
    shape = np.shape(u)
    if len(shape) != 2 or shape[0] != shape[1] or shape[0] % 2 != 1 or shape[0] < 3:
        raise ValueError(f"u: a state is a (2N + 1) x (2N + 1) array, not of shape {shape}")
    w = shape[0] // 2
    d = layout.current(w)
    lines = [] if comment is None else [f"# {comment}"]
    lines += [f"u {k1} {k2} {float(u[k1 + w, k2 + w].real).hex()} {float(u[k1 + w, k2 + w].imag).hex()}"
              for k1, k2 in d.upper_half_plane]
    safe_files.write_text(path, "\n".join(lines) + "\n")


def _option_value(token):
    parts = token.split(",")
    values = []
    for part in parts:
        try:
            values.append(int(part))
        except ValueError:
            try:
                values.append(parse_number(part))
            except ValueError:
                values.append(part)
    return tuple(values) if len(parts) > 1 else values[0]


def read_options(path, description=None):
    """The options file ("--flag value ..." per line) as {flag: value}.

    Flags lose their dashes; a flag without a value maps to True, one with
    several values to a list; comma-separated values become tuples
    ("--forcing 2,-1,0.72" -> (2, -1, 0.72)). "forcing" is always a list of
    such tuples, as is any flag given more than once. A version line of a
    format this package does not read is refused; a file without one is of
    format 1.
    """
    tag = _described(description).files["options"].get("version_comment")
    options = {}
    for number, line in _lines(path, safe_files.OPTIONS_LIMIT):
        if tag and line.startswith(tag):
            version = line[len(tag):]
            check_version(path, "options", int(version) if re.fullmatch(r"[0-9]{1,9}", version) else version)
    for number, tokens in _records(path, safe_files.OPTIONS_LIMIT):
        if not tokens[0].startswith("--") or len(tokens[0]) == 2:
            raise FormatError(path, f"expected '--flag value', found {tokens[0]!r}", number)
        flag = tokens[0][2:]
        values = [_option_value(t) for t in tokens[1:]]
        value = True if not values else values[0] if len(values) == 1 else values
        if flag in options or flag == "forcing":
            previous = options.get(flag, [])
            options[flag] = (previous if isinstance(previous, list) else [previous]) + [value]
        else:
            options[flag] = value
    return options


def _define_value(text):
    bare = text.strip()
    while bare.startswith("(") and bare.endswith(")") and _is_number(bare[1:-1].strip("()")):
        bare = bare[1:-1]
    for convert in (int, parse_number):
        try:
            return convert(bare)
        except ValueError:
            pass
    return text.strip()


def read_parameter_sheet(path):
    """The #define lines of a parameter sheet as {name: value}.

    Numbers lose their parentheses; expressions ("((N0/4)-1)") stay strings.
    A name defined twice (RR as 11 and 1.1e+01) must have one value.
    """
    sheet = {}
    for number, line in _lines(path, safe_files.SHEET_LIMIT):
        tokens = line.split(None, 2)
        if not tokens or tokens[0] != "#define":
            continue
        if len(tokens) != 3:
            raise FormatError(path, "expected '#define NAME VALUE'", number)
        name, value = tokens[1], _define_value(tokens[2])
        if name in sheet and sheet[name] != value:
            raise FormatError(path, f"{name} defined as {sheet[name]!r} and {value!r}", number)
        sheet.setdefault(name, value)
    return sheet


def read_summary(path, description=None):
    """summary.json as a dict; null numbers become NaN. The parts this package
    reads must have their types (summary_parts of the run's description, by
    default the one beside the file), else FormatError; a format version this
    package does not read is refused."""
    if description is None:
        description = layout.of_run(os.path.dirname(os.path.abspath(path)))
    summary = _read_json(path, summary_parts(description), "ns48-summary")
    for kind, spectrum in (summary.get("spectra") or {}).items():
        _check_spectrum_lengths(path, f"spectra.{kind}", spectrum, description.dimension)
    return summary


def _check_spectrum_lengths(path, where, spectrum, dimension):
    """FormatError unless the spectrum's lists hold its K exponents (`vectors`,
    by default the dimension), 1 <= K <= the dimension."""
    count = spectrum.get("vectors", dimension)
    if not 1 <= count <= dimension:
        raise FormatError(path, f"{where}.vectors must be 1 ... {dimension}, not {count}")
    for key in ("exponents", "errors", "reliable"):
        if key in spectrum and len(spectrum[key]) != count:
            raise FormatError(path, f"{where}.{key} must be a list of {count}, not of {len(spectrum[key])}")


def _read_json(path, parts, format_name=None):
    """A JSON object of simulate's whose parts fit `parts`, nulls as NaN;
    with `format_name`, of a format_version (1 when it names none) this
    package reads."""
    try:
        value = _nulls_to_nan(json.loads(_text(path, safe_files.DOCUMENT_LIMIT)))
    except json.JSONDecodeError as e:
        raise FormatError(path, e.msg, e.lineno) from None
    except (ValueError, RecursionError) as e:  # a number of too many digits, nesting too deep
        raise FormatError(path, f"not a JSON file of simulate: {e}") from None
    if format_name is not None and isinstance(value, dict):
        check_version(path, format_name, value.get("format_version", 1))
    _check_layout(path, value, parts, "")
    return value


class _Kind:
    """What a value of summary.json must be, as words and as a test."""

    def __init__(self, words, test):
        self.words, self.test = words, test


def _is_integer(x):
    return isinstance(x, int) and not isinstance(x, bool)


_NUMBER = _Kind("a number", lambda x: isinstance(x, (int, float)) and not isinstance(x, bool))
_INTEGER = _Kind("an integer", _is_integer)
_FLAG = _Kind("true or false", lambda x: isinstance(x, bool))
_REQUIRED = object()  # marks a key every summary has


def _list_of(kind, length=None):
    return ("list", kind, length)


_ANY_KEY = "*"
_ESTIMATE = {"mean": _NUMBER, "error": _NUMBER, "tau_int": _NUMBER, "reliable": _FLAG}


class _OrNull:
    """Parts that may instead be null (NaN once read)."""

    def __init__(self, parts):
        self.parts = parts


# The sum of a spectrum: null when the spectrum is not whole (a run of the K
# largest exponents, which cannot sum to -<sigma>).
_SUM = _OrNull(_ESTIMATE)


def _equal(value, words):
    """A value that must be the description's `value` (the run's own)."""
    return _Kind(f"{value}, {words} of the run's description", lambda x: _is_integer(x) and x == value)


def summary_parts(description):
    """The parts of summary.json that this package reads, with the types they
    must have. A key marked _REQUIRED must be there; the others may be
    missing (older runs)."""
    modes = sorted(description.friction_modes)
    mode = _Kind(f"a friction mode {', '.join(map(str, modes))}", lambda x: _is_integer(x) and x in modes)
    spectrum = {"exponents": _list_of(_NUMBER), "errors": _list_of(_NUMBER), "reliable": _list_of(_FLAG),
                "largest": _ESTIMATE, "sum": _SUM, "vectors": _INTEGER, "whole": _FLAG}
    targets = {m.target_parameter: _NUMBER for m in description.reversible.values()}
    return {
        "complete": _FLAG,
        "truncation": _equal(description.truncation, "the truncation"),
        "dimension": _equal(description.dimension, "the dimension"),
        ("parameters", _REQUIRED): {
            ("mode", _REQUIRED): mode, "seed": _INTEGER, **targets,
            "truncation": _equal(description.truncation, "the truncation"),
            "forcing": _list_of({"k1": _INTEGER, "k2": _INTEGER, "re": _NUMBER, "im": _NUMBER}),
            "transient_steps": _INTEGER, "steps": _INTEGER, "checkpoint_every": _NUMBER,
        },
        "run": {"steps_done": _INTEGER, "counted_steps": _INTEGER, "counted_time": _NUMBER,
                "steps_per_second": _NUMBER},
        "averages": {_ANY_KEY: _ESTIMATE},
        "spectra": {_ANY_KEY: spectrum},
        "energy_spectrum": {"k2": _list_of(_INTEGER), "mean": _list_of(_NUMBER), "error": _list_of(_NUMBER),
                            "reliable": _list_of(_FLAG)},
    }


def _shown(value):
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _check_layout(path, value, parts, where):
    """FormatError naming the first part of `value` that does not fit `parts`."""
    if isinstance(parts, _OrNull):
        if isinstance(value, float) and math.isnan(value):
            return
        parts = parts.parts
    name = where or "the document"
    if isinstance(parts, dict):
        if not isinstance(value, dict):
            raise FormatError(path, f"{name} must be an object, not {_shown(value)}")
        for entry, inner in parts.items():
            key, required = entry if isinstance(entry, tuple) else (entry, None)
            if required is _REQUIRED and key not in value:
                raise FormatError(path, f"{where + '.' if where else ''}{key} is missing")
            for k in (value if key == _ANY_KEY else [key] if key in value else []):
                _check_layout(path, value[k], inner, f"{where}.{k}" if where else k)
    elif isinstance(parts, tuple):
        _, kind, length = parts
        if not isinstance(value, list) or (length is not None and len(value) != length):
            raise FormatError(path, f"{name} must be a list{f' of {length}' if length else ''}, not {_shown(value)}")
        for i, item in enumerate(value):
            _check_layout(path, item, kind, f"{where}[{i}]")
    elif not parts.test(value):
        raise FormatError(path, f"{name} must be {parts.words}, not {_shown(value)}")


_ANGLE = {("mean", _REQUIRED): _NUMBER, ("error", _REQUIRED): _NUMBER, ("reliable", _REQUIRED): _FLAG}
# The hyperbolicity angle of clv.json, when the run could define it.
HYPERBOLICITY_PARTS = {**_ANGLE, ("smallest", _REQUIRED): _NUMBER, ("histogram", _REQUIRED): _list_of(_NUMBER)}


def clv_parts(description):
    """The parts of clv.json that this package reads; its hyperbolicity
    angle, null when the run could not define it, is checked apart."""
    return {("pair_angles", _REQUIRED): _list_of(_ANGLE, description.pairs),
            ("hyperbolicity_angle", _REQUIRED): _Kind("an object or null", lambda x: x is None or isinstance(x, dict))}


def read_clv(path, description=None):
    """clv.json, the covariant Lyapunov vectors of simulate --clv, as a dict;
    null numbers become NaN, but a hyperbolicity angle that the run could not
    define (no unstable or no stable vector) stays None. Its parts must have
    their types (clv_parts of the run's description, by default the one
    beside the file)."""
    if description is None:
        description = layout.of_run(os.path.dirname(os.path.abspath(path)))
    clv = _read_json(path, {})
    if clv.get("format") != "ns48-clv":
        raise FormatError(path, "not a clv.json of simulate --clv (no format 'ns48-clv')")
    version = clv.get("version", 1)
    check_version(path, "ns48-clv", version)
    # From version 2 on simulate marks the pass it finished; a file without
    # the mark is the remains of an interrupted or damaged one.
    if version >= 2 and clv.get("complete") is not True:
        raise FormatError(path, "not the clv.json of a finished pass ('complete' is not true)")
    _check_layout(path, clv, clv_parts(description), "")
    if clv["hyperbolicity_angle"] is not None:
        _check_layout(path, clv["hyperbolicity_angle"], HYPERBOLICITY_PARTS, "hyperbolicity_angle")
    return clv


_KEEP_NULL = {"state_file", "hyperbolicity_angle"}  # nulls that mean "none", not a missing number


def _nulls_to_nan(x, key=None):
    if x is None:
        return None if key in _KEEP_NULL else math.nan
    if isinstance(x, dict):
        return {k: _nulls_to_nan(v, k) for k, v in x.items()}
    if isinstance(x, list):
        return [_nulls_to_nan(v, key) for v in x]
    return x
