"""The package's build backend (PEP 517), in the tree and without
requirements: pip builds the package with no download and no setuptools or
wheel, in any virtual environment of any Python >= 3.9 (a pyenv or conda
interpreter's venv ships a setuptools that cannot build a wheel alone).

The metadata is defined here once: the commands are the modules of
ns48/commands (ns48-plot-run runs ns48.commands.plot_run:run), the version
is ns48/version.py's. An editable install is a .pth file naming this
directory."""
import base64
import hashlib
import os
import re
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = "ns48"
SUMMARY = "Read the run directories of the ns48 simulate program and look at the flow"
REQUIRES_PYTHON = ">=3.9"
DEPENDENCIES = ("numpy", "scipy", "matplotlib", "jsonschema")
PACKAGE_DATA = ("older-runs.json", "run-format.schema.json")


def version():
    with open(os.path.join(HERE, NAME, "version.py")) as f:
        return re.search(r'^VERSION = "([^"]+)"', f.read(), re.M).group(1)


def commands():
    """{"ns48-plot-run": "ns48.commands.plot_run:run", …}"""
    names = sorted(n[:-3] for n in os.listdir(os.path.join(HERE, NAME, "commands"))
                   if n.endswith(".py") and n != "__init__.py")
    return {f"{NAME}-{n.replace('_', '-')}": f"{NAME}.commands.{n}:run" for n in names}


def metadata():
    lines = ["Metadata-Version: 2.1", f"Name: {NAME}", f"Version: {version()}", f"Summary: {SUMMARY}",
             f"Requires-Python: {REQUIRES_PYTHON}"] + [f"Requires-Dist: {d}" for d in DEPENDENCIES]
    return "\n".join(lines) + "\n"


def dist_info_files():
    entry_points = "[console_scripts]\n" + "".join(f"{k} = {v}\n" for k, v in commands().items())
    wheel = "Wheel-Version: 1.0\nGenerator: ns48_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    return {"METADATA": metadata(), "WHEEL": wheel, "entry_points.txt": entry_points}


def package_files():
    """(path in the wheel, path on disk) of the package's modules and data."""
    for directory, subdirs, names in os.walk(os.path.join(HERE, NAME)):
        subdirs[:] = sorted(d for d in subdirs if d != "__pycache__")
        for name in sorted(names):
            if name.endswith(".py") or name in PACKAGE_DATA:
                path = os.path.join(directory, name)
                yield os.path.relpath(path, HERE).replace(os.sep, "/"), path


def write_wheel(wheel_directory, contents):
    """The wheel of `contents` ({path in the wheel: bytes}) and its RECORD; its file name."""
    dist_info = f"{NAME}-{version()}.dist-info"
    contents.update({f"{dist_info}/{k}": v.encode() for k, v in dist_info_files().items()})
    record = [f"{path},sha256={digest(data)},{len(data)}" for path, data in contents.items()]
    contents[f"{dist_info}/RECORD"] = ("\n".join(record + [f"{dist_info}/RECORD,,"]) + "\n").encode()
    filename = f"{NAME}-{version()}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in contents.items():
            wheel.writestr(path, data)
    return filename


def digest(data):
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    contents = {}
    for path, source in package_files():
        with open(source, "rb") as f:
            contents[path] = f.read()
    return write_wheel(wheel_directory, contents)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return write_wheel(wheel_directory, {f"__editable__.{NAME}.pth": (HERE + "\n").encode()})


def get_requires_for_build_wheel(config_settings=None):
    return []


get_requires_for_build_editable = get_requires_for_build_wheel
