"""The committed results page: every figure docs/results.md links is tracked
by git, and the page's generator rewrites the committed docs/results.md
byte for byte from the committed data (docs/results/data/) alone."""
import os
import re
import shutil
import subprocess
import sys

import pytest

from harness import REPOSITORY

PAGE = os.path.join(REPOSITORY, "docs", "results.md")
DATA = os.path.join(REPOSITORY, "docs", "results", "data")


def linked_figures(text):
    return re.findall(r"\]\(([^)]+\.png)\)", text)


def in_git_checkout():
    return shutil.which("git") is not None and subprocess.run(
        ["git", "-C", REPOSITORY, "rev-parse", "--is-inside-work-tree"], capture_output=True).returncode == 0


@pytest.mark.skipif(not in_git_checkout(), reason="not a git checkout: which files are tracked is unknown")
def test_every_linked_figure_is_tracked():
    with open(PAGE) as f:
        figures = [os.path.normpath(os.path.join("docs", p)) for p in linked_figures(f.read())]
    tracked = set(subprocess.run(["git", "-C", REPOSITORY, "ls-files", "docs"], capture_output=True, text=True,
                                 check=True).stdout.split())
    assert figures, "docs/results.md links no figure"
    assert [p for p in figures if p not in tracked] == [], "figures the page links that git does not track"


@pytest.mark.skipif(not os.path.isfile(os.path.join(DATA, "run-format.json")), reason="no exported data committed")
def test_page_is_rewritten_from_the_committed_data(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("NS48_")}
    env.update(MPLBACKEND="Agg", NS48_RUN_FORMAT=os.path.join(DATA, "run-format.json"),
               PYTHONPATH=os.pathsep.join(os.path.join(REPOSITORY, p) for p in ("python", "workflow/scripts")))
    out = tmp_path / "docs" / "results.md"
    out.parent.mkdir()
    done = subprocess.run([sys.executable, os.path.join(REPOSITORY, "workflow", "scripts", "results_page.py"),
                           "--data", DATA, "--out", str(out), "--figures", str(tmp_path / "docs" / "figures" / "results")],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr
    with open(PAGE) as f:
        assert out.read_text() == f.read(), "docs/results.md is not what the committed data give: run make results-page"
    for path in linked_figures(out.read_text()):
        assert (out.parent / path).is_file(), f"the page links {path}, which it did not write"


def gap_point(truncation, relative, error):
    """A point of the across-truncation part whose constant-enstrophy <E> is
    `relative` +- `error` off the viscous one (of mean 100)."""
    from types import SimpleNamespace
    test = SimpleNamespace(equation="constant enstrophy", name="E", delta=100 * relative,
                           viscous=SimpleNamespace(mean=100.0), error=100 * error, in_errors=relative / error,
                           dof=float("inf"))
    return SimpleNamespace(truncation=truncation, equivalence=SimpleNamespace(tests=[test]))


@pytest.mark.parametrize("gaps,reading", [
    ([-0.04, -0.035, -0.01], "closes"),   # a slope of +0.75 +- 0.35 % per unit of N: 2.1 errors
    ([-0.04, -0.05, -0.08], "widens"),    # -1.0 +- 0.35: 2.8 errors
    ([-0.04, -0.02, -0.03], "shows no trend at the level of 2 errors"),  # +0.25 +- 0.35: 0.7 errors
])
def test_the_gap_across_truncations_is_read_at_the_errors_of_its_slope(gaps, reading):
    """The gaps' trend in N is a straight line weighted by their errors: a
    slope within two of its errors is no trend; a larger one closes the gap
    or widens it by its direction."""
    import results_page
    points = [gap_point(n, g, 0.01) for n, g in zip((3, 5, 7), gaps)]
    line = results_page.gap_reading(points)[0]
    assert line.startswith("- constant enstrophy: the gap in ⟨E⟩ is -4.0 ± 1.0 % at N = 3, ") and \
        line.endswith(f"as N grows the gap {reading}."), line
