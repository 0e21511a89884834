"""The notebooks of examples/notebooks: each executed by Debian's
jupyter-nbconvert on the default study (shortened), where its own checks
(a number of the equivalence table recomputed from the runs) must hold; and
each committed without outputs."""
import glob
import json
import os
import shutil
import subprocess

import pytest

from harness import REPOSITORY, environment, requires_programs, requires_snakemake, results

NOTEBOOKS = sorted(glob.glob(os.path.join(REPOSITORY, "examples", "notebooks", "*.ipynb")))
NBCONVERT = shutil.which("jupyter-nbconvert") or "/usr/bin/jupyter-nbconvert"


def test_notebooks_are_committed_without_outputs():
    assert NOTEBOOKS
    for path in NOTEBOOKS:
        with open(path) as f:
            cells = json.load(f)["cells"]
        for cell in cells:
            if cell["cell_type"] == "code":
                assert cell["outputs"] == [] and cell["execution_count"] is None, f"{path}: a cell has outputs"


@requires_snakemake
@requires_programs[0]
@requires_programs[1]
@pytest.mark.skipif(not os.access(NBCONVERT, os.X_OK),
                    reason="jupyter-nbconvert is not installed (Debian: apt-get install jupyter-nbconvert "
                           "python3-ipykernel)")
@pytest.mark.parametrize("notebook", NOTEBOOKS, ids=os.path.basename)
def test_notebook_executes_on_the_example_study(default_study, notebook, tmp_path):
    workdir, config = default_study
    env = environment(NS48_STUDY=results(workdir, config["study"]), TMPDIR=str(tmp_path),
                      PYTHONPATH=os.path.join(REPOSITORY, "python"), PYDEVD_DISABLE_FILE_VALIDATION="1")
    done = subprocess.run([NBCONVERT, "--to", "notebook", "--execute", "--output-dir", str(tmp_path),
                           "--ExecutePreprocessor.timeout=300", notebook], capture_output=True, text=True, env=env,
                          cwd=os.path.dirname(notebook), timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr[-4000:]
