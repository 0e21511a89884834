"""A run as an xarray Dataset (Run.to_xarray) on a run of the real simulate:
named dimensions, units, the averages of summary.json, a netCDF round trip;
and the package without xarray or pandas. The study's table as a DataFrame
is tested on a study (tests/workflow/test_report.py)."""
import subprocess
import sys

import numpy as np
import pytest

import ns48

xr = pytest.importorskip("xarray")


def test_run_dataset_dimensions_units_and_averages(real_run, tmp_path):
    run = ns48.load_run(str(real_run))
    ds = run.to_xarray()
    assert ds["energy"].dims == ("time",) and ds["lyapunov_spectrum"].dims == ("exponent",)
    assert ds["shell_energy"].dims == ("shell_time", "shell") and ds["lyapunov_convergence"].dims[1] == "exponent"
    assert ds.sizes["exponent"] == 48 and list(ds["shell"].values) == run.summary["energy_spectrum"]["k2"]
    assert ds["time"].attrs["units"] == "time unit" and ds["lyapunov_spectrum"].attrs["units"] == "1/time unit"
    # The shells add up to the energy, row by row (the run's README says so).
    np.testing.assert_allclose(ds["shell_energy"].sum("shell").values, ds["energy"].values, rtol=1e-12)
    averages = run.summary["averages"]["energy"]
    assert ds["average_energy"].item() == averages["mean"] and ds["average_energy_error"].item() == averages["error"]
    assert ds.attrs["mode"] == 1 and ds.attrs["equation"] == run.layout.equation(1)
    assert ds.attrs["commit"] == run.summary["commit"]
    np.testing.assert_array_equal(ds["lyapunov_spectrum_error"], run.summary["spectra"]["lyapunov"]["errors"])
    path = tmp_path / "run.nc"
    ds.to_netcdf(path)
    with xr.open_dataset(path) as back:
        xr.testing.assert_identical(back.load(), ds)


@pytest.mark.parametrize("missing, call", [("xarray", "ns48.load_run(sys.argv[1]).to_xarray()"),
                                           ("pandas", "ns48.load_study(sys.argv[1])")])
def test_without_xarray_or_pandas(real_run, missing, call):
    """The package imports and loads runs without them; asking for a Dataset
    or a DataFrame names the Debian package in one line."""
    script = (f"import sys; sys.modules[{missing!r}] = None\nimport ns48\nns48.load_run(sys.argv[1])\n"
              f"try:\n    {call}\nexcept ImportError as e:\n    print(e)")
    done = subprocess.run([sys.executable, "-c", script, str(real_run)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"this needs {missing} (Debian: apt-get install python3-{missing})"
