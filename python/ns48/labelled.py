"""A run and a study as the scientific Python stack labels them: an xarray
Dataset of a run (Run.to_xarray) and a pandas DataFrame of a study's
table.csv (load_study), each written to netCDF by xarray's own writer.

xarray and pandas are imported here, when first asked for, so that the rest
of the package works without them. The quantities are in the model's
units: energies as sums of |u(k)|^2, rates and exponents per time unit."""
import importlib
import json
import os

import numpy as np

TIME = "time unit"
RATE = "1/time unit"
ENERGY = "1"  # sum |u(k)|^2 in the model's units
# The units of each observable of the run, and of its averages.
UNITS = {"energy": ENERGY, "enstrophy": ENERGY, "friction": RATE, "alfa": RATE, "alfak": RATE, "sigma": RATE}
MEANINGS = {"energy": "E = sum |u(k)|^2", "enstrophy": "En = sum |k|^2 |u(k)|^2",
            "friction": "the coefficient of -|k|^2 u(k) the step applied", "alfa": "constant-enstrophy coefficient",
            "alfak": "constant-energy coefficient", "sigma": "phase-space contraction rate -trace J"}
STUDY_TABLE = "table.csv"


def need(module):
    """The module, or ImportError in one line naming the Debian package."""
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError:
        raise ImportError(f"this needs {module} (Debian: apt-get install python3-{module})") from None


def run_dataset(run):
    """The Dataset of a Run: its observables and shell energies against
    `time`, its sigma series against `block_time`, its spectra and their
    convergence against `exponent`, the averages of summary.json with their
    errors, and the run's parameters as attributes."""
    xr = need("xarray")
    ds = xr.Dataset(attrs=run_attributes(run))
    if run.observables:
        ds = ds.assign_coords(time=("time", run.observables["t"], {"units": TIME}))
        for name, values in run.observables.items():
            if name != "t":
                ds[name] = ("time", values, {"units": UNITS.get(name, ""), "long_name": MEANINGS.get(name, name)})
    if run.shells:
        shells = [name for name in run.shells if name != "t"]
        ds = ds.assign_coords(shell_time=("shell_time", run.shells["t"], {"units": TIME}),
                              shell=("shell", [int(n[2:-1]) for n in shells], {"long_name": "|k|^2 of the shell"}))
        ds["shell_energy"] = (("shell_time", "shell"), np.stack([run.shells[n] for n in shells], axis=1),
                              {"units": ENERGY, "long_name": "E(n) = sum |u(k)|^2 over the shell |k|^2 = n"})
    if run.series is not None:
        ds = ds.assign_coords(block_time=("block_time", run.series[0], {"units": TIME}))
        ds["sigma_blocks"] = ("block_time", run.series[1], {"units": RATE, "long_name": "sigma averaged over a block"})
    for kind, exponents in run.spectra.items():
        ds = _with_spectrum(ds, run, kind, exponents)
    return _with_averages(ds, (run.summary or {}))


def _with_spectrum(ds, run, kind, exponents):
    ds = ds.assign_coords(exponent=("exponent", list(range(len(exponents)))))
    attrs = {"units": RATE, "long_name": f"{kind} exponents"}
    ds[f"{kind}_spectrum"] = ("exponent", exponents, attrs)
    errors = (((run.summary or {}).get("spectra") or {}).get(kind) or {}).get("errors")
    if errors is not None:
        ds[f"{kind}_spectrum_error"] = ("exponent", errors, attrs)
    if kind in run.convergence:
        times, estimates = run.convergence[kind]
        dim = f"{kind}_convergence_time"
        ds = ds.assign_coords({dim: (dim, times, {"units": TIME})})
        ds[f"{kind}_convergence"] = ((dim, "exponent"), estimates,
                                     {"units": RATE, "long_name": f"running {kind} exponents"})
    return ds


def _with_averages(ds, summary):
    """average_Q and average_Q_error (scalars) of every average, and the
    average shell energies."""
    for name, average in (summary.get("averages") or {}).items():
        attrs = {"units": UNITS.get(name, ""), "tau_int": average["tau_int"], "reliable": int(average["reliable"])}
        ds[f"average_{name}"] = ((), average["mean"], attrs)
        ds[f"average_{name}_error"] = ((), average["error"], attrs)
    spectrum = summary.get("energy_spectrum")
    if spectrum and "shell" in ds.coords and list(ds["shell"].values) == spectrum["k2"]:
        ds["average_shell_energy"] = ("shell", spectrum["mean"], {"units": ENERGY})
        ds["average_shell_energy_error"] = ("shell", spectrum["error"], {"units": ENERGY})
    return ds


def run_attributes(run):
    """The run's description as netCDF attributes (numbers and strings): its
    truncation N and dimension D, the parameters of summary.json, its
    program, version and commit."""
    summary = run.summary or {}
    attrs = {"run": os.path.basename(os.path.normpath(run.path)), "equation": run.layout.equation(run.mode),
             "truncation": run.truncation, "dimension": run.layout.dimension}
    attrs.update({k: summary[k] for k in ("program", "version", "commit") if k in summary})
    for key, value in (summary.get("parameters") or {}).items():
        if isinstance(value, bool):
            attrs[key] = int(value)
        elif isinstance(value, (int, float, str)):
            attrs[key] = value
        elif value is not None:
            attrs[key] = json.dumps(value)
    return attrs


def load_study(directory):
    """The study table of the results directory `directory` (results/STUDY)
    as a DataFrame: one row per run and per combined point ("row" says
    which), each quantity Q with its error Q_err. Empty cells (a spectrum a
    run did not compute) are NaN; "reliable" and "equilibrated" are
    booleans (None where empty)."""
    pd = need("pandas")
    path = os.path.join(directory, STUDY_TABLE)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{directory}: no {STUDY_TABLE} (not the results directory of a study)")
    # round_trip: the table's numbers read back to the doubles written (pandas's fast parser is off by an ulp)
    table = pd.read_csv(path, keep_default_na=False, na_values=["", "nan"], float_precision="round_trip",
                        dtype={"id": str, "row": str, "equation": str, "unreliable": str, "forcing": str})
    for column in ("reliable", "equilibrated"):
        table[column] = table[column].map({True: True, False: False, "true": True, "false": False})
    return table


def study_dataset(table):
    """The DataFrame of load_study as a Dataset along `row` (what netCDF
    stores): strings stay strings, the booleans become 1, 0 or -1 (empty)."""
    need("xarray")
    frame = table.copy()
    for column in ("reliable", "equilibrated"):
        frame[column] = frame[column].map({True: 1, False: 0}).fillna(-1).astype(int)
    for column in frame.columns[frame.dtypes == object]:
        frame[column] = frame[column].fillna("").astype(str)
    return frame.rename_axis("row_index").to_xarray()
