"""What a study was computed with: the commit of the checkout and the
machine, written into results/<study>/provenance.json when the study first
starts (a resumed or grown study keeps them), and the time of every start of
the workflow on it, so that resumes after interruptions show. The results
page reads it."""
import json
import os
import subprocess
import time

from ns48.safe_files import load_json, replacing

NAME = "provenance.json"


def commit(repository):
    """The checkout's commit, with "+ changes" when its tree differs from it."""
    def git(*args):
        done = subprocess.run(["git", "-C", repository, *args], capture_output=True, text=True)
        return done.stdout.strip() if done.returncode == 0 else None
    head = git("rev-parse", "--short", "HEAD")
    if head is None:
        return "unknown (not a git checkout)"
    return head + (" + changes" if git("status", "--porcelain", "--untracked-files=no") else "")


def machine():
    """The processor's model name and the cores of this machine."""
    model = "an unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), model)
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores"


def record(results, repository):
    """Adds this start to results/provenance.json, made on the first."""
    path = os.path.join(results, NAME)
    try:
        found = load_json(path)
    except FileNotFoundError:
        found = {"commit": commit(repository), "machine": machine(), "starts": []}
    found["starts"].append(time.time())
    os.makedirs(results, exist_ok=True)
    with replacing(path) as f:
        json.dump(found, f, indent=2)
