import pytest

from harness import assert_succeeded, run_workflow, tiny_config


@pytest.fixture(scope="module")
def sweep(tmp_path_factory):
    """The tiny sweep run once on the local executor, uninterrupted: its directory."""
    workdir = str(tmp_path_factory.mktemp("sweep"))
    assert_succeeded(run_workflow(workdir, tiny_config()))
    return workdir
