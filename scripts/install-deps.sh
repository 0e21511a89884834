#!/usr/bin/env bash
# Installs the Debian packages the project needs. As root it runs apt-get;
# otherwise it prints the exact command to run and fails if anything is missing.
set -euo pipefail

packages=(
  # build and tests
  cmake g++ make pkg-config libfftw3-dev googletest libgtest-dev libbenchmark-dev
  nlohmann-json3-dev clang time
  # plots, the Python package and its tests
  python3-numpy python3-scipy python3-matplotlib python3-pytest python3-pil
  python3-pip python3-venv python3-setuptools
  # labelled data (xarray, pandas, netCDF), the notebook run by the tests, the config schema
  python3-xarray python3-pandas python3-netcdf4 jupyter-nbconvert python3-nbformat python3-ipykernel
  python3-jsonschema
  # the Python module of the library
  pybind11-dev python3-pybind11 python3-dev
  # the study workflow, locally and on Slurm
  snakemake slurm-wlm munge python3-yaml
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
else
  echo "Missing Debian packages. Run:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
