"""The pictures and plots: what they are drawn from, their shared colour
scale, the animation, and the scripts' exit statuses."""
import json
import math
import os
import shutil
import subprocess
import types

import numpy as np
import pytest
from PIL import Image

import ns48
from ns48 import flow, render, spectra
from conftest import command, random_state, write_state
from test_files import make_new_run

def script(name, *args, cwd):
    return subprocess.run([*command(name), *map(str, args)], cwd=cwd,
                          capture_output=True, text=True)


def test_half_sums_and_pairing_constant(tmp_path):
    run = ns48.load_run(str(make_new_run(tmp_path / "r")))
    exponents, errors = spectra.spectrum(run, "local")
    pairs, pair_errors = spectra.half_sums(exponents, errors)
    assert pairs == pytest.approx(np.full(24, 2 - 47 / 24))  # lambda_j = 2 - j/12: every pair sums alike
    assert pair_errors[0] == pytest.approx(math.hypot(0.01, 0.48) / 2)
    assert spectra.pairing_constant(run, "local") == pytest.approx((exponents.sum() / 48, 0.48 / 48))
    # Without a summary: the spectrum file, no errors.
    os.remove(tmp_path / "r" / "summary.json")
    run = ns48.load_run(str(tmp_path / "r"))
    assert spectra.spectrum(run, "local")[1] is None and math.isnan(spectra.pairing_constant(run, "local")[1])


def test_figure_half_sums_carry_the_pairing_tests_errors():
    """Partners that move against each other within a run: every replica's
    half-sums are the same (to 1e-9), so the half-sums hardly spread, whatever the
    exponents' own spread; the figure shows the test's errors, not errors of
    exponents taken as independent."""
    rng = np.random.default_rng(4)
    d = 1e-3 * rng.standard_normal((5, 24))
    exponents = np.linspace(1, -1, 48) + np.concatenate([d, -d[:, ::-1]], axis=1)
    exponents += 1e-9 * rng.standard_normal(exponents.shape)
    runs = [types.SimpleNamespace(summary={"spectra": {"lyapunov": {"exponents": list(x)}}}, spectra={}, mode=0)
            for x in exponents]
    group = spectra.Group(runs)
    pairs, errors = spectra.group_half_sums(group, "lyapunov")
    test = spectra.group_pairing_test(group, "lyapunov")
    np.testing.assert_array_equal(errors, test.errors)
    assert np.all(errors < 1e-8) and np.all(exponents.std(axis=0) > 1e-4)


def test_energy_spectrum_sources(tmp_path, real_run):
    """summary.json's average first, then the shells file, the snapshots, the final state."""
    run = ns48.load_run(str(make_new_run(tmp_path / "r")))
    assert spectra.energy_spectrum(run)[3] == "run average"
    os.remove(tmp_path / "r" / "summary.json")
    k2, mean, error, source = spectra.energy_spectrum(ns48.load_run(str(tmp_path / "r")))
    assert source.startswith("shells") and error is None and list(mean) == [1.0] * 9
    os.remove(tmp_path / "r" / "shells")
    run = ns48.load_run(str(tmp_path / "r"))
    expected = np.mean([flow.shell_energies(u) for _, _, u in run.snapshots], axis=0)
    np.testing.assert_allclose(spectra.energy_spectrum(run)[1], expected, rtol=1e-15)
    (tmp_path / "last").mkdir()
    shutil.copy(real_run / "state", tmp_path / "last" / "state")
    run = ns48.load_run(str(tmp_path / "last"))
    np.testing.assert_array_equal(spectra.energy_spectrum(run)[1], flow.shell_energies(run.state))


def test_colour_scale_is_symmetric_and_shared():
    weak, strong = 0.1 * random_state(1), random_state(2)
    figure = render.render([("a", weak), ("b", strong)], n=64)
    limit = np.abs(flow.vorticity(strong, 64)).max()
    assert figure.image.get_clim() == pytest.approx((-limit, limit))
    figure.draw(weak, "a")
    assert figure.image.get_clim() == pytest.approx((-limit, limit))
    figure.close()


def test_render_pictures_and_animation(tmp_path, real_run):
    run = make_new_run(tmp_path / "r")
    single = write_state(tmp_path / "one.state", random_state(3))
    done = script("ns48-render", run, single, "--out", "pics", "--grid", 64, "--velocity", "arrows", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    pictures = sorted(p for p in os.listdir(tmp_path / "pics") if p.endswith(".png"))
    assert pictures == ["one.state.png", "r-000000008192.png", "r-000000016384.png", "r-000000024576.png"]
    assert "(pillow)" in done.stdout
    assert Image.open(tmp_path / "pics" / "vorticity.gif").n_frames == 4
    done = script("ns48-render", real_run, "--out", "final", cwd=tmp_path)
    assert done.returncode == 0 and os.listdir(tmp_path / "final") == ["r-final.png"], done.stderr
    for args in ([tmp_path / "absent"], [single, "--grid", 4], [run, "--animation", "x.avi"]):
        done = script("ns48-render", *args, "--out", "bad", cwd=tmp_path)
        assert done.returncode == 2 and done.stderr.startswith("ns48-render: "), done.stderr


def test_plot_scripts(tmp_path, real_run):
    new = make_new_run(tmp_path / "new")
    done = script("ns48-plot-run", real_run, new, "--out", "p", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    done = script("ns48-plot-spectra", real_run, new, "--out", "p", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "constant energy (new), local spectrum: pairing constant 0.0416667 +- 0.01" in done.stdout
    assert sorted(os.listdir(tmp_path / "p")) == ["convergence.png", "energy-spectrum.png", "new-observables.png",
                                                  "pairs.png", "r-observables.png", "spectra.png"]
    done = script("ns48-plot-run", real_run, "--shells", 3, cwd=tmp_path)
    assert done.returncode == 2 and "the shells are |k|^2 = 1, 2, 4" in done.stderr
    (tmp_path / "empty").mkdir()
    done = script("ns48-plot-spectra", tmp_path / "empty", cwd=tmp_path)
    assert done.returncode == 2 and "none of the runs has a spectrum" in done.stderr
    done = script("ns48-plot-run", tmp_path / "empty", "--out", "q", cwd=tmp_path)
    assert done.returncode == 2 and "nothing to plot" in done.stderr and not os.listdir(tmp_path / "q")


def test_replicas_are_shown_as_one(tmp_path):
    """Two replicas (different seeds) combine by the plain mean; a run of other
    parameters stays apart; --last draws one picture per run."""
    for name, seed, shift in (("a", 1, 0.0), ("b", 2, 0.02)):
        run = make_new_run(tmp_path / name)
        summary = json.loads((run / "summary.json").read_text())
        summary["parameters"]["seed"] = seed
        summary["spectra"]["local"]["exponents"] = [x + shift for x in summary["spectra"]["local"]["exponents"]]
        (run / "summary.json").write_text(json.dumps(summary))
    done = script("ns48-plot-spectra", tmp_path / "a", tmp_path / "b", "--out", "p", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    single = sum(2 - j / 12 for j in range(48)) / 48
    assert (f"constant energy (2 replicas), local spectrum: pairing constant {single + 0.01:.6g} "
            f"+- {math.hypot(0.01, 0.01) / 2:.2g}") in done.stdout
    done = script("ns48-render", tmp_path / "a", tmp_path / "b", "--last", "--out", "last", "--grid", 32, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(tmp_path / "last")) == ["a-000000024576.png", "b-000000024576.png"]
