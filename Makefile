# Thin wrapper around CMake. `make study` sets everything up and runs the
# example study through the study workflow (workflow/, Snakemake on JOBS cores, all by
# default; results in results/example/); `make test` sets up and runs every test.
BUILD_DIR ?= build
SAN_DIR   ?= build-sanitize
CLANG_DIR ?= build-clang
JOBS      ?= $(shell nproc)
# Extra CMake options for every build, e.g. CMAKE_FLAGS=-DNS48_WERROR=ON.
CMAKE_FLAGS ?=
SNAKEMAKE ?= /usr/bin/snakemake

# The results study (workflow/config/results.yaml, the precision part;
# workflow/config/results-spectra.yaml, the spectra part, which starts from
# its states; workflow/config/results-truncation.yaml, the same equations at
# N = 3, 5 and 7) lives outside the work tree, so that it outlives checkouts and a
# later session or user resumes it. `make results` computes what it lacks,
# exports its compact outputs into docs/results/data/ (results_data.py), then
# writes the page; `make results-page` writes docs/results.md, its figures and
# the README's lines from docs/results/data/ alone (no study, no build).
STUDIES   ?= $(abspath ..)/ns48-studies
RESULTS_CONFIG := workflow/config/results.yaml
SPECTRA_CONFIG := workflow/config/results-spectra.yaml
TRUNCATION_CONFIG := workflow/config/results-truncation.yaml
RESULTS_DATA := docs/results/data
PYTHON_ENV := PYTHONPATH=python:workflow/scripts
WORKFLOW_PROGRAMS := simulate=$(abspath $(BUILD_DIR))/bin/simulate histogram=$(abspath $(BUILD_DIR))/bin/histogram

.PHONY: all deps build study results results-page plan test sanitize clang bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

study: build
	$(SNAKEMAKE) -s workflow/Snakefile --cores $(JOBS) --rerun-incomplete \
	  --config simulate=$(BUILD_DIR)/bin/simulate histogram=$(BUILD_DIR)/bin/histogram

results: build
	$(SNAKEMAKE) -s workflow/Snakefile --directory $(STUDIES) --configfile $(RESULTS_CONFIG) --cores $(JOBS) --rerun-incomplete \
	  --rerun-triggers mtime params --config $(WORKFLOW_PROGRAMS)
	$(SNAKEMAKE) -s workflow/Snakefile --directory $(STUDIES) --configfile $(SPECTRA_CONFIG) --cores $(JOBS) --rerun-incomplete \
	  --rerun-triggers mtime params --config $(WORKFLOW_PROGRAMS)
	$(SNAKEMAKE) -s workflow/Snakefile --directory $(STUDIES) --configfile $(TRUNCATION_CONFIG) --cores $(JOBS) --rerun-incomplete \
	  --rerun-triggers mtime params --config $(WORKFLOW_PROGRAMS)
	$(PYTHON_ENV) NS48_SIMULATE=$(BUILD_DIR)/bin/simulate /usr/bin/python3 workflow/scripts/results_data.py \
	  --part precision=$(STUDIES)/results/results --part spectra=$(STUDIES)/results/results-spectra \
	  --part truncation=$(STUDIES)/results/results-truncation \
	  --cores precision=$(JOBS) --cores spectra=$(JOBS) --cores truncation=$(JOBS) \
	  --complete precision --complete spectra --complete truncation --out $(RESULTS_DATA)
	$(MAKE) results-page

results-page:
	$(PYTHON_ENV) NS48_RUN_FORMAT=$(RESULTS_DATA)/run-format.json MPLBACKEND=Agg /usr/bin/python3 \
	  workflow/scripts/results_page.py --data $(RESULTS_DATA) --out docs/results.md --figures docs/figures/results \
	  --readme README.md

# What a study costs before it runs: its jobs, core-hours, and wall time on
# JOBS cores (CONFIG=workflow/config/results.yaml for another study).
CONFIG ?= workflow/config/default.yaml
plan: build
	PYTHONPATH=python:workflow/scripts NS48_SIMULATE=$(BUILD_DIR)/bin/simulate \
	  /usr/bin/python3 workflow/scripts/plan.py $(CONFIG) --cores $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure

# The tests again under AddressSanitizer and UBSan, in a build of their own.
sanitize: deps
	cmake -S . -B $(SAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DNS48_SANITIZE=ON -DNS48_BUILD_BENCH=OFF \
	  $(CMAKE_FLAGS)
	cmake --build $(SAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SAN_DIR) -j $(JOBS) --output-on-failure

# The tests again, built with Clang.
clang: deps
	CXX=clang++ cmake -S . -B $(CLANG_DIR) -DCMAKE_BUILD_TYPE=Release -DNS48_BUILD_BENCH=OFF \
	  $(CMAKE_FLAGS)
	cmake --build $(CLANG_DIR) -j $(JOBS)
	ctest --test-dir $(CLANG_DIR) -j $(JOBS) --output-on-failure

bench: build
	$(BUILD_DIR)/bench/ns48_bench

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(CLANG_DIR)
