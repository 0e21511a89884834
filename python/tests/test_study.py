"""The study directory: the workflow's one description of it, and the
package reading only what a study's study.json says."""
import json

import pytest

from ns48 import status, study
from ns48.errors import FormatError, InputError


def test_the_status_command_finds_the_runs_through_the_study_description(tmp_path):
    import study_layout
    paths = study_layout.StudyLayout(str(tmp_path))
    paths.write_description()
    (tmp_path / study_layout.RUNS / "f1_m0_s1").mkdir(parents=True)
    assert study.runs_directory(str(tmp_path)) == paths.runs()
    assert [s.id for s in status.study_status(str(tmp_path))] == ["f1_m0_s1"]
    # Another layout is followed, not assumed.
    description = json.loads((tmp_path / study.DESCRIPTION_FILE).read_text())
    (tmp_path / study.DESCRIPTION_FILE).write_text(json.dumps({**description, "runs": "elsewhere"}))
    (tmp_path / "elsewhere" / "g").mkdir(parents=True)
    assert [s.id for s in status.study_status(str(tmp_path))] == ["g"]



def test_the_spin_ups_are_found_through_the_description_and_named_by_their_path(tmp_path):
    """Listed apart from the runs of the same id (a reversible run and its
    spin-up); a study described before spin-ups were (version 1) has none."""
    import study_layout
    study_layout.StudyLayout(str(tmp_path)).write_description()
    for directory in (study_layout.SPINUP + "/f1_m1_s1", study_layout.SPINUP + "/f1_s1", study_layout.RUNS + "/f1_m1_s1"):
        (tmp_path / directory).mkdir(parents=True)
    assert [(s.id, s.state) for s in status.spin_up_status(str(tmp_path))] == [("spinup/f1_m1_s1", "pending"),
                                                                                ("spinup/f1_s1", "pending")]
    description = json.loads((tmp_path / study.DESCRIPTION_FILE).read_text())
    del description["spin_ups"]
    (tmp_path / study.DESCRIPTION_FILE).write_text(json.dumps({**description, "format_version": 1}))
    assert status.spin_up_status(str(tmp_path)) == []


@pytest.mark.parametrize("content, error, words", [
    (None, InputError, "no study.json"),
    ("[1]", FormatError, "not the description of a study"),
    ('{"format": "ns48-study", "format_version": 99, "runs": "runs"}', FormatError, "version 99"),
])
def test_a_study_without_a_readable_description_is_refused(tmp_path, content, error, words):
    if content is not None:
        (tmp_path / study.DESCRIPTION_FILE).write_text(content)
    with pytest.raises(error, match=words):
        status.study_status(str(tmp_path))


def test_paths_relative_to_the_study_are_those_the_report_links():
    import study_layout
    relative = study_layout.StudyLayout("")
    assert relative.report("f0.72", "equivalence.csv") == "report/f0.72/equivalence.csv"
    assert relative.target("f0.72", "above", held=True) == "targets/sensitivity/f0.72-above.held.json"
    assert study_layout.StudyLayout("results/s").log("{id}") == "results/s/logs/{id}.log"
