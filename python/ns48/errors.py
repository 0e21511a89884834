"""The errors of the package's readers, below every module that raises them."""


class InputError(ValueError):
    """Input the tools cannot use; the message says why."""


class FormatError(InputError):
    """A malformed file: the message is "PATH line N: what" (or "PATH: what")."""

    def __init__(self, path, what, line=None):
        where = f"{path} line {line}" if line is not None else str(path)
        super().__init__(f"{where}: {what}")
