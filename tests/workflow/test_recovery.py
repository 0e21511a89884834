"""Runs stopped in the middle on Snakemake's local executor, with this
build's simulate: a run stopped by SIGTERM, Snakemake killed hard, a study
interrupted again and again, and where the runs stand while the workflow
runs."""
import os
import re
import signal
import subprocess

from harness import (RUN_IDS, SIMULATE, SLOW_RUN, STEPS_PER_UNIT, TINY, assert_computed_once,
                     assert_equals_uninterrupted, assert_succeeded, environment, interrupt_group, invocations,
                     is_complete, mid_run, percent, plant_bad_state, readme_options, requires_programs,
                     requires_snakemake, run_workflow, signal_run, simulate_processes, slow_config, start_workflow,
                     study_status, summary, table_text, tiny_config, wait_until, workflow_processes)

pytestmark = [requires_snakemake, *requires_programs]

SLOW_TOTAL = round((slow_config()["transient"] + slow_config()["duration"]) * STEPS_PER_UNIT)


def test_sigterm_mid_run_resumes_from_the_checkpoint(tmp_path):
    workdir = str(tmp_path)
    config = slow_config(simulate="no/such/program")  # the environment's simulate comes first
    first = start_workflow(workdir, config, "--cores", "8", env=environment(NS48_SIMULATE=SIMULATE))
    try:
        wait_until(lambda: mid_run(workdir, SLOW_RUN), 60, f"{SLOW_RUN} to pass its first checkpoint")
        signal_run(SLOW_RUN, workdir)
        output, _ = first.communicate(timeout=120)
    finally:
        if first.poll() is None:
            first.send_signal(signal.SIGTERM)
    assert first.returncode != 0, output
    (how, start, stopped, status), = invocations(workdir, SLOW_RUN)
    assert (how, start, status) == ("start", 0, 143)
    assert 0 < stopped < SLOW_TOTAL and not summary(workdir, SLOW_RUN)["complete"]
    line = study_status(workdir)[0][SLOW_RUN]
    assert line.split()[1] == "stopped" and percent(line) == round(100 * stopped / SLOW_TOTAL, 1), line

    assert_succeeded(run_workflow(workdir, config, env=environment(NS48_SIMULATE=SIMULATE)))
    assert [c[:2] for c in invocations(workdir, SLOW_RUN)] == [("start", 0), ("resume", stopped)]
    assert_computed_once(workdir, SLOW_RUN, total=SLOW_TOTAL)
    assert_equals_uninterrupted(workdir, SLOW_RUN, tmp_path)


def test_snakemake_killed_hard_recovers_after_unlock(tmp_path):
    workdir = str(tmp_path)
    config = slow_config()
    first = start_workflow(workdir, config, "--cores", "8")
    wait_until(lambda: mid_run(workdir, SLOW_RUN), 60, f"{SLOW_RUN} to pass its first checkpoint")
    first.kill()  # its jobs go on as orphans; the lock and the incomplete marks stay
    first.wait()
    first.stdout.close()  # the orphans hold the other end of the pipe
    signal_run(SLOW_RUN, workdir)
    wait_until(lambda: not simulate_processes(SIMULATE, SLOW_RUN, workdir), 60, "the orphaned job to end")

    # Snakemake points to one of the two steps of the recovery, whichever it meets first.
    refused = run_workflow(workdir, config).stdout
    assert "--unlock" in refused or "--rerun-incomplete" in refused, refused
    assert_succeeded(run_workflow(workdir, config, "--unlock"))
    assert_succeeded(run_workflow(workdir, config, "--cores", "8", "--rerun-incomplete"))
    assert [c[0] for c in invocations(workdir, SLOW_RUN)] == ["start", "resume"]
    assert_computed_once(workdir, SLOW_RUN, total=SLOW_TOTAL)
    assert_equals_uninterrupted(workdir, SLOW_RUN, tmp_path)


def test_status_midway_lists_pending_running_done_and_failed_runs(tmp_path):
    """ns48-status while the workflow runs: a run that fails is listed with its
    exit status, the reason and its log; one held still (SIGSTOP) as running,
    further on at a second call once it goes on; the reversible runs, which
    wait for the viscous ones, as pending; a finished one as done."""
    workdir = str(tmp_path)
    slow, broken, finished = SLOW_RUN, "f0.7_m0_s2", "f0.7_m0_s3"
    plant_bad_state(workdir, "f0.7_s2")
    workflow = start_workflow(workdir, slow_config(replicas=3), "--cores", "8", "--keep-going")
    try:
        wait_until(lambda: mid_run(workdir, slow), 60, f"{slow} to pass its first checkpoint")
        signal_run(slow, workdir, signal.SIGSTOP)
        try:
            wait_until(lambda: is_complete(workdir, finished), 60, f"{finished} to end")
            wait_until(lambda: "failed" in study_status(workdir)[0][broken], 60, f"{broken} to fail")
            first, status = study_status(workdir)
        finally:
            signal_run(slow, workdir, signal.SIGCONT)
        wait_until(lambda: percent(study_status(workdir)[0][slow]) > percent(first[slow]), 60, f"{slow} to go on")
        lines, _ = study_status(workdir)
    finally:
        workflow.send_signal(signal.SIGTERM)
        workflow.communicate(timeout=120)
    assert first[slow].split()[1] == "running" and "steps/s" in first[slow] and "left" in first[slow], first[slow]
    assert lines[slow].split()[1] == "running", lines[slow]
    assert first[broken].split()[1:4] == ["failed", "exit", "2:"], first[broken]
    assert "f0.7_s2.state" in first[broken], first[broken]
    assert f"log: results/tiny/logs/{broken}.log" in first[broken], first[broken]
    assert status == 1
    assert first[finished].split()[1] == "done", first[finished]
    assert sorted(first) == sorted([slow, broken, finished] + [f"f0.7_m1_s{s}" for s in (1, 2, 3)])
    for seed in (1, 2, 3):
        assert first[f"f0.7_m1_s{seed}"].split()[1] == "pending", first


def running_run(*modes):
    """Accepts the argument list of a simulate computing a run of one of the friction modes."""
    run = re.compile(r"/runs/f[^/]+_m([0-9])_s[0-9]+$")
    return lambda argv: argv[0] == SIMULATE and any((m := run.search(a)) and int(m.group(1)) in modes for a in argv)


def command_module(name):
    """Accepts the argument list of python -m ns48.commands.<name>."""
    return lambda argv: f"ns48.commands.{name}" in argv


def hold(workflow, workdir, wanted, held, timeout=120):
    """Stops (SIGSTOP) the first process each of `wanted` accepts, its id added
    to `held` as soon as it is stopped, until one of each is held: a signal
    sent then finds each of them in the middle of its job. False when the
    workflow ended first."""
    waiting = list(wanted)

    def catch():
        for accepts in list(waiting):
            for pid in workflow_processes(workdir, accepts)[:1]:
                os.kill(pid, signal.SIGSTOP)
                held.append(pid)
                waiting.remove(accepts)
        return not waiting or workflow.poll() is not None
    wait_until(catch, timeout, "the jobs to interrupt")
    return not waiting


def interrupted(workdir, config, options, wanted, interrupt):
    """One start of the study, interrupted by `interrupt` once each of
    `wanted` has a process in the middle of its job: Snakemake's exit status
    and output. Whatever happens, the held processes go on and Snakemake and
    its jobs end (their group, by its id, killed when they outstay the time)."""
    workflow = start_workflow(workdir, config, *options, own_group=True)
    held, sent, caught = [], False, False
    try:
        caught = hold(workflow, workdir, wanted, held)
        if caught:
            interrupt(workflow)
            sent = True
    finally:
        if not sent and workflow.poll() is None:
            interrupt_group(workflow)
        for pid in held:
            os.kill(pid, signal.SIGCONT)
        try:
            output, _ = workflow.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(workflow.pid, signal.SIGKILL)
            workflow.communicate()
            raise
    assert caught, f"the workflow ended before the jobs to interrupt ran:\n{output}"
    return workflow.returncode, output


def test_a_study_interrupted_anywhere_goes_on_with_the_same_command(sweep, tmp_path):
    """SIGINT to Snakemake alone while runs compute (it lets them end and
    records none), Ctrl-C to Snakemake and its jobs while runs compute, and
    while the fluctuation test and the pictures of the flow are made: each
    time the README's command, run again, goes on; the study ends with the
    uninterrupted study's table, and no step of a run or a spin-up is
    computed twice."""
    workdir, config, options = str(tmp_path), tiny_config(), readme_options()
    points = [([running_run(0)], lambda workflow: workflow.send_signal(signal.SIGINT)),
              ([running_run(1, 3)], interrupt_group),
              ([command_module("fluctuation"), command_module("plot_run")], interrupt_group)]
    for wanted, interrupt in points:
        status, output = interrupted(workdir, config, options, wanted, interrupt)
        assert status != 0, output
    assert_succeeded(run_workflow(workdir, config, *options))
    assert table_text(workdir) == table_text(sweep)
    for run_id in RUN_IDS:
        assert_computed_once(workdir, run_id)
        if "_m0_" in run_id:
            seed_start = run_id.replace("_m0", "")
            assert_computed_once(workdir, f"spinup-{seed_start}", total=round(TINY["spin_up"] * STEPS_PER_UNIT))
        else:
            assert_computed_once(workdir, f"spinup-{run_id}", total=round(TINY["reversible_spin_up"] * STEPS_PER_UNIT))
