#!/usr/bin/python3
"""A stand-in for simulate, for the workflow tests only: no physics.

It takes simulate's command line, keeps its rules (--out refuses a directory
that holds a run, --resume reads the run's options and continues from its
checkpoint, SIGTERM/SIGINT write a checkpoint and exit with 143/130) and
writes the files of a run directory in simulate's formats: options, state,
lock, summary.json, observables, shells, series, spectrum.<kind>,
convergence.<kind> and snapshots/ (with --snapshot-every). The numbers are
deterministic functions of the options and the step: every observable is a
base value plus a small oscillation summed step by step, so a resumed run adds
exactly what an uninterrupted one adds. The quantity a reversible run holds
is its target at every step (its mean equals the target exactly); in the
viscous modes the friction is the viscosity and sigma is 0.19140625 (a run
with --spectra none or --no-tangent has no sigma, as simulate without
tangent dynamics). In the
reversible modes sigma also carries a noise, constant over stretches of 256
steps, broad enough that its averages over a quarter of a time unit are
negative about a third of the time (so that a fluctuation test has blocks of
both signs). --help lists the options it takes.

For the tests, three environment variables steer it:
  NS48_STANDIN_SLOW   comma-separated run directory names that sleep
                      NS48_STANDIN_SLEEP seconds (default 0.2) per checkpoint
  NS48_STANDIN_FAIL   comma-separated run directory names that fail (exit 1)
                      after their first checkpoint past the start
Every invocation appends "start|resume FIRST_STEP" and "end LAST_STEP STATUS"
to standin.log in the run directory, so a test can see what was recomputed.
"""
import fcntl
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import time

STEPS_PER_UNIT = 8192
VISCOSITY = 2.0 ** -11
SIGMA_VISCOUS = 0.19140625
ENSTROPHY_DEFAULT = 153.842935230725
ENERGY_DEFAULT = 87.4478282254528
OBSERVABLES = ("energy", "enstrophy", "friction", "alfa", "alfak", "sigma")
SHELLS = (1, 2, 4, 5, 8, 9, 10, 13, 18)
RUN_FILES = ("options", "state", "summary.json", "observables", "series")
RELIABLE_STEPS = 4096    # counted steps below which the errors are flagged as too short to be trusted
NOISE_STEPS = 256        # steps over which the noise of sigma stays constant
SIGMA_NOISE = 4.0        # its amplitude in the reversible modes
UPPER_HALF = [(k1, k2) for k1 in range(4) for k2 in range(-3, 4) if k1 > 0 or k2 > 0]


class UsageError(Exception):
    pass


def parse_number(flag, text):
    try:
        value = float.fromhex(text) if "0x" in text.lower() else float(text)
    except ValueError:
        raise UsageError(f"{flag}: '{text}' is not a finite number") from None
    if not math.isfinite(value):
        raise UsageError(f"{flag}: '{text}' is not a finite number")
    return value


def parse_int(flag, text, least):
    try:
        value = int(text)
    except ValueError:
        raise UsageError(f"{flag}: '{text}' is not an integer") from None
    if value < least:
        raise UsageError(f"{flag}: must be at least {least}, got {text}")
    return value


def parse_time(flag, text):
    value = parse_number(flag, text)
    if value < 0:
        raise UsageError(f"{flag}: the time must not be negative, got {text}")
    return round(value * STEPS_PER_UNIT)


def parse_interval(flag, text):
    steps = parse_time(flag, text)
    if steps < 1:
        raise UsageError(f"{flag}: must be at least one step, got {text}")
    return steps


def parse_forcing(flag, text):
    parts = text.split(",")
    if len(parts) not in (3, 4):
        raise UsageError(f"{flag}: expected K1,K2,RE or K1,K2,RE,IM, got '{text}'")
    k1, k2 = parse_int(flag, parts[0], -3), parse_int(flag, parts[1], -3)
    if max(abs(k1), abs(k2)) > 3 or (k1, k2) == (0, 0):
        raise UsageError(f"{flag}: mode ({k1},{k2}) cannot be forced")
    im = parse_number(flag, parts[3]) if len(parts) == 4 else 0.0
    return (k1, k2, parse_number(flag, parts[2]), im)


def parse_target(flag, text):
    value = parse_number(flag, text)
    if value <= 0:
        raise UsageError(f"{flag}: the target must be positive, got {text}")
    return value


def parse_mode(flag, text):
    if text not in ("0", "1", "2", "3"):
        raise UsageError(f"{flag}: the friction mode must be 0, 1, 2 or 3, got {text}")
    return int(text)


def parse_spectra(flag, text):
    if text not in ("local", "lyapunov", "both", "none"):
        raise UsageError(f"{flag}: expected local, lyapunov, both or none, got '{text}'")
    return text


def defaults():
    return {"mode": 1, "steps": 100 * STEPS_PER_UNIT, "transient_steps": 0, "forcing": [],
            "seed": 1, "state": None, "out": "run", "spectra": "both", "block": 8192,
            "sample": 1024, "checkpoint_every": 10 * STEPS_PER_UNIT, "enstrophy": ENSTROPHY_DEFAULT,
            "energy": ENERGY_DEFAULT, "snapshot_every": 0, "resume": None, "steps_given": False,
            "random_state": False}


# flag: (option key, parser or None for a switch, allowed with --resume)
FLAGS = {
    "--mode": ("mode", parse_mode, False),
    "--duration": ("steps", parse_time, True),
    "--steps": ("steps", lambda f, v: parse_int(f, v, 1), True),
    "--transient": ("transient_steps", parse_time, False),
    "--transient-steps": ("transient_steps", lambda f, v: parse_int(f, v, 0), False),
    "--forcing": ("forcing", parse_forcing, False),
    "--seed": ("seed", lambda f, v: parse_int(f, v, 0), False),
    "--state": ("state", lambda f, v: v, False),
    "--random-state": ("random_state", None, False),
    "--out": ("out", lambda f, v: v, False),
    "--spectra": ("spectra", parse_spectra, False),
    "--no-tangent": ("spectra", None, False),
    "--block": ("block", lambda f, v: parse_int(f, v, 1), False),
    "--sample": ("sample", lambda f, v: parse_int(f, v, 1), False),
    "--checkpoint-every": ("checkpoint_every", parse_time, False),
    "--snapshot-every": ("snapshot_every", parse_interval, False),
    "--enstrophy": ("enstrophy", parse_target, False),
    "--energy": ("energy", parse_target, False),
    "--quiet": ("quiet", None, True),
    "--progress": ("progress", lambda f, v: parse_number(f, v), True),
    "--profile": ("profile", None, True),
    "--resume": ("resume", lambda f, v: v, True),
}


def help_text():
    return "usage: simulate (the workflow tests' stand-in) [options]\n" + "".join(
        f"  {flag}\n" for flag in list(FLAGS) + ["--help"])


def parse_command_line(args):
    o = defaults()
    forcing_given = False
    not_on_resume = []
    i = 0
    while i < len(args):
        flag = args[i]
        if flag not in FLAGS:
            raise UsageError(f"unknown option '{flag}'")
        key, parse, on_resume = FLAGS[flag]
        if not on_resume:
            not_on_resume.append(flag)
        if parse is None:
            o[key] = "none" if flag == "--no-tangent" else True
            i += 1
            continue
        if i + 1 >= len(args):
            raise UsageError(f"{flag}: missing value")
        value = parse(flag, args[i + 1])
        if key == "forcing":
            forcing_given = True
            o["forcing"].append(value)
        else:
            o[key] = value
        o["steps_given"] |= key == "steps"
        i += 2
    if not forcing_given:
        o["forcing"] = [(2, -1, 0.72, 0.0)]
    if o["resume"] and not_on_resume:
        raise UsageError(f"{not_on_resume[0]} cannot be given with --resume")
    if o["checkpoint_every"] <= 0:
        raise UsageError("--checkpoint-every: must be at least one step")
    return o


def options_text(o):
    lines = ["# simulate options of this run, one per line; doubles as hex floats.",
             f"--mode {o['mode']}", f"--steps {o['steps']}",
             f"--transient-steps {o['transient_steps']}"]
    lines += [f"--forcing {k1},{k2},{re.hex()},{im.hex()}" for k1, k2, re, im in o["forcing"]]
    lines += [f"--seed {o['seed']}"] + ([f"--state {o['state']}"] if o["state"] else [])
    lines += ["--random-state"] if o["random_state"] else []
    lines += [f"--spectra {o['spectra']}", f"--block {o['block']}", f"--sample {o['sample']}",
              f"--checkpoint-every {(o['checkpoint_every'] / STEPS_PER_UNIT).hex()}",
              *([f"--snapshot-every {(o['snapshot_every'] / STEPS_PER_UNIT).hex()}"] if o["snapshot_every"] else []),
              f"--enstrophy {o['enstrophy'].hex()}", f"--energy {o['energy'].hex()}"]
    return "\n".join(lines) + "\n"


def read_options_file(path):
    args = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                args += line.split(" ", 1)
    return parse_command_line(args)


def write_atomically(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def fraction(x):
    return x - math.floor(x)


class Model:
    """Base values and oscillations of the observables for one run."""

    def __init__(self, o):
        f = math.sqrt(sum(re * re + im * im for _, _, re, im in o["forcing"]))
        seed = o["seed"]
        mode = o["mode"]
        self.f, self.seed, self.mode = f, seed, mode
        if mode in (0, 2):
            en = 140.0 + 25.0 * f + 0.5 * (seed % 8)
            base = {"energy": 0.55 * en, "enstrophy": en, "friction": VISCOSITY,
                    "alfa": VISCOSITY * (1 + 0.02 * f), "alfak": VISCOSITY * (1 - 0.01 * f),
                    "sigma": SIGMA_VISCOUS}
            held = ("friction", "sigma")
        elif mode == 1:
            coefficient = VISCOSITY * (1 + 0.05 * f)
            base = {"energy": 0.53 * o["enstrophy"], "enstrophy": o["enstrophy"], "friction": coefficient,
                    "alfa": coefficient, "alfak": VISCOSITY * 0.97, "sigma": 0.19}
            held = ("enstrophy",)
        else:
            coefficient = VISCOSITY * (1 + 0.04 * f)
            base = {"energy": o["energy"], "enstrophy": 1.8 * o["energy"], "friction": coefficient,
                    "alfa": VISCOSITY * 1.03, "alfak": coefficient, "sigma": 0.18}
            held = ("energy",)
        self.base = base
        self.amplitude = {q: 0.0 if q in held else 0.02 * base[q] for q in OBSERVABLES}
        self.phase = {q: 0.1 * (seed + 7 * mode) + j for j, q in enumerate(OBSERVABLES)}
        self.sigma_noise = 0.0 if mode in (0, 2) else SIGMA_NOISE

    def deviation(self, q, step):
        a = self.amplitude[q]
        d = a * math.sin(step * 2.0 ** -9 * (1 + OBSERVABLES.index(q)) + self.phase[q]) if a else 0.0
        if q == "sigma" and self.sigma_noise:
            d += self.sigma_noise * self.noise(step // NOISE_STEPS)
        return d

    def noise(self, n):
        """A deterministic noise in (-1, 1), triangular (standard deviation 0.41), of the stretch n."""
        c = self.seed * 78.233 + self.mode
        return fraction(math.sin(n * 12.9898 + c) * 43758.5453) + fraction(math.sin(n * 39.3468 + c) * 24634.6345) - 1

    def exponents(self, kind, time):
        """48 exponents whose pairs sum to about -sigma/24, settling as 1/sqrt(time)."""
        scale = 5.6 if kind == "local" else 1.8
        largest = scale * self.f / 0.72
        shift = self.base["sigma"] / 48
        spread = 0.02 / math.sqrt(1 + time)
        values = [largest * (23.5 - j) / 23.5 - shift + spread * math.sin(j + self.seed + self.mode)
                  for j in range(48)]
        errors = [0.1 / math.sqrt(1 + time)] * 48
        return values, errors

    def state(self, step):
        """A state of 24 upper-half-plane modes that turns slowly with the step."""
        out = {}
        for k1, k2 in UPPER_HALF:
            phase = 0.7 * k1 - 0.4 * k2 + self.seed + step * 2.0 ** -13 * (k1 + 1)
            size = 2.0 / (k1 * k1 + k2 * k2)
            out[(k1, k2)] = (size * math.cos(phase), size * math.sin(phase))
        return out


def state_text(modes, comment):
    records = [f"u {k1} {k2} {re.hex()} {im.hex()}\n" for (k1, k2), (re, im) in modes.items()]
    return "".join([f"# {comment}\n"] + records)


class Run:
    """The sums a run carries from step to step, and its files."""

    def __init__(self, o):
        self.o = o
        self.dir = o["out"]
        self.model = Model(o)
        self.step = 0
        self.sums = {q: 0.0 for q in OBSERVABLES}
        self.squares = {q: 0.0 for q in OBSERVABLES}
        self.block_sum = 0.0
        self.block_steps = 0
        self.lengths = {name: 0 for name in self.appended()}
        # Without tangent dynamics there is no sigma, as in simulate --no-tangent.
        self.observed = [q for q in OBSERVABLES if q != "sigma" or o["spectra"] != "none"]

    def appended(self):
        """The files a run appends to, which a resume cuts back to the checkpoint's lengths."""
        return ["observables", "shells"] + (["series"] if self.o["spectra"] != "none" else []) + [
            f"convergence.{kind}" for kind in self.spectra_kinds()]

    def path(self, name):
        return os.path.join(self.dir, name)

    def total_steps(self):
        return self.o["transient_steps"] + self.o["steps"]

    def counted_steps(self):
        return max(0, self.step - self.o["transient_steps"])

    def advance(self, files):
        self.step += 1
        if self.o["snapshot_every"] and self.step % self.o["snapshot_every"] == 0:
            self.snapshot()
        if self.step <= self.o["transient_steps"]:
            return
        n = self.counted_steps()
        values = {}
        for q in OBSERVABLES:
            d = self.model.deviation(q, self.step)
            self.sums[q] += d
            self.squares[q] += d * d
            values[q] = self.model.base[q] + d
        self.block_sum += values["sigma"]
        self.block_steps += 1
        t = n / STEPS_PER_UNIT
        if n % self.o["sample"] == 0:
            files["observables"].write(f"{t!r} " + " ".join(repr(values[q]) for q in self.observed) + "\n")
            files["shells"].write(f"{t!r} " + " ".join(repr(values["energy"] * k / sum(SHELLS)) for k in SHELLS)
                                  + "\n")
        if self.block_steps == self.o["block"] and "series" in files:
            files["series"].write(f"{t!r} {self.block_sum / self.block_steps!r}\n")
            self.block_sum, self.block_steps = 0.0, 0
            for kind in self.spectra_kinds():
                files[f"convergence.{kind}"].write(
                    f"{t!r} " + " ".join(repr(x) for x in self.model.exponents(kind, t)[0]) + "\n")

    def snapshot(self):
        os.makedirs(self.path("snapshots"), exist_ok=True)
        write_atomically(self.path(f"snapshots/state-{self.step:012d}"),
                         state_text(self.model.state(self.step), f"snapshot of the stand-in at step {self.step}"))

    def estimate(self, q):
        n = self.counted_steps()
        if n == 0:
            return {"mean": None, "error": None, "tau_int": None, "count": 0, "reliable": False}
        mean_dev = self.sums[q] / n
        variance = max(0.0, self.squares[q] / n - mean_dev * mean_dev)
        return {"mean": self.model.base[q] + mean_dev, "error": math.sqrt(variance / n),
                "tau_int": 0.5 / STEPS_PER_UNIT, "count": n, "reliable": n >= RELIABLE_STEPS}

    def spectra_kinds(self):
        s = self.o["spectra"]
        return {"both": ["local", "lyapunov"], "none": []}.get(s, [s])

    def spectrum(self, kind):
        values, errors = self.model.exponents(kind, self.counted_steps() / STEPS_PER_UNIT)
        total = sum(values)
        total_error = math.sqrt(sum(e * e for e in errors))
        sigma = self.estimate("sigma")["mean"] or 0.0
        return {"exponents": values, "errors": errors, "tau_int": [1.0] * 48, "reliable": [True] * 48,
                "largest": {"mean": values[0], "error": errors[0]},
                "positive": sum(1 for v in values if v > 0),
                "sum": {"mean": total, "error": total_error},
                "sum_plus_sigma": {"mean": total + sigma, "error": total_error}}

    def summary(self, complete, wall, steps_this_call):
        o = self.o
        energy = self.estimate("energy")
        weights = [k / sum(SHELLS) for k in SHELLS]
        e_mean = energy["mean"] or 0.0
        return {
            "format": "ns48-summary", "format_version": 1, "program": "simulate",
            "version": "stand-in", "complete": complete,
            "reproducibility": {"fftw_version": "stand-in", "fftw_plans": {"forward": "", "backward": ""},
                                "libc": "stand-in", "simd": "none", "compiler": "python"},
            "parameters": {"mode": o["mode"], "enstrophy_target": o["enstrophy"], "energy_target": o["energy"],
                           "viscosity": VISCOSITY, "time_step": 1.0 / STEPS_PER_UNIT,
                           "forcing": [{"k1": k1, "k2": k2, "re": re, "im": im} for k1, k2, re, im in o["forcing"]],
                           "seed": o["seed"], "state_file": o["state"], "transient_steps": o["transient_steps"],
                           "steps": o["steps"], "block": o["block"], "sample": o["sample"],
                           "checkpoint_every": o["checkpoint_every"], "spectra": o["spectra"], "snapshot_every": o["snapshot_every"]},
            "run": {"steps_done": self.step, "counted_steps": self.counted_steps(),
                    "counted_time": self.counted_steps() / STEPS_PER_UNIT, "wall_seconds": wall,
                    "steps_per_second": steps_this_call / wall if wall > 0 else None},
            # A run is taken as equilibrated once its errors are (no drift test).
            "drift": {"equilibrated": self.counted_steps() >= RELIABLE_STEPS if complete else None,
                      "threshold": 3.5, "worst": None, "rule": "the stand-in's: long enough"},
            "averages": {q: self.estimate(q) for q in self.observed},
            "spectra": {kind: self.spectrum(kind) for kind in self.spectra_kinds()},
            "energy_spectrum": {"k2": list(SHELLS), "mean": [w * e_mean for w in weights],
                                "error": [w * (energy["error"] or 0.0) for w in weights],
                                "tau_int": [energy["tau_int"]] * len(SHELLS),
                                "reliable": [energy["reliable"]] * len(SHELLS)},
        }

    def checkpoint(self, files, complete, wall, steps_this_call):
        for name, f in files.items():
            f.flush()
            self.lengths[name] = f.tell()
        lines = ["ns48-checkpoint 5", f"step {self.step}", f"block {self.block_steps} {self.block_sum.hex()}"]
        lines += [f"length {name} {n}" for name, n in self.lengths.items()]
        lines += [f"sum {q} {self.sums[q].hex()} {self.squares[q].hex()}" for q in OBSERVABLES]
        write_atomically(self.path("state"), "\n".join(lines) + "\n"
                         + state_text(self.model.state(self.step), "the state at the checkpoint"))
        if self.counted_steps() > 0:
            for kind in self.spectra_kinds():
                write_atomically(self.path("spectrum." + kind),
                                 "".join(f"{j} {v!r}\n" for j, v in enumerate(self.spectrum(kind)["exponents"])))
        summary = self.summary(complete, wall, steps_this_call)
        write_atomically(self.path("summary.json"), json.dumps(summary, indent=1) + "\n")

    def restore(self):
        with open(self.path("state")) as f:
            for line in f:
                words = line.split()
                if not words or words[0].startswith("#"):
                    continue
                if words[0] == "step":
                    self.step = int(words[1])
                elif words[0] == "block":
                    self.block_steps, self.block_sum = int(words[1]), float.fromhex(words[2])
                elif words[0] == "length":
                    self.lengths[words[1]] = int(words[2])
                elif words[0] == "sum":
                    self.sums[words[1]] = float.fromhex(words[2])
                    self.squares[words[1]] = float.fromhex(words[3])


def names_in(variable):
    return [n for n in os.environ.get(variable, "").split(",") if n]


def log(run, text):
    with open(run.path("standin.log"), "a") as f:
        f.write(text + "\n")


def open_run(o):
    """A fresh run's directory and files, or a resumed run from its checkpoint."""
    if o["resume"]:
        d = o["resume"]
        if not os.path.exists(os.path.join(d, "options")):
            raise UsageError(f"cannot read {d}/options: no options file of a run there")
        cmd = o
        o = read_options_file(os.path.join(d, "options"))
        o["out"] = d
        run = Run(o)
        if not os.path.exists(run.path("state")):
            raise UsageError(f"cannot resume: {run.path('state')} is missing")
        run.restore()
        if cmd["steps_given"]:
            done = run.counted_steps()
            if cmd["steps"] < done:
                raise UsageError(f"--resume: the run in {d} has already counted {done} steps, "
                                 f"more than the {cmd['steps']} asked for")
            o["steps"] = cmd["steps"]
        write_atomically(run.path("options"), options_text(o))
        files = {}
        for name in run.appended():
            os.truncate(run.path(name), run.lengths[name])
            files[name] = open(run.path(name), "a")
        return run, files, "resume"
    d = o["out"]
    if os.path.exists(d) and any(os.path.exists(os.path.join(d, n)) for n in RUN_FILES):
        raise UsageError(f"output directory {d} already holds a run; continue it with --resume "
                         "or choose another directory")
    os.makedirs(d, exist_ok=True)
    run = Run(o)
    write_atomically(run.path("options"), options_text(o))
    files = {name: open(run.path(name), "w") for name in run.appended()}
    files["observables"].write("# t " + " ".join(run.observed) + "\n")
    files["shells"].write("# t " + " ".join(f"E({k})" for k in SHELLS) + "\n")
    for kind in run.spectra_kinds():
        files[f"convergence.{kind}"].write("# t " + " ".join(f"lambda_{j}" for j in range(48)) + "\n")
    return run, files, "start"


def lock(run):
    handle = open(run.path("lock"), "w")
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        raise UsageError(f"the run in {run.dir} is in use by another process") from None
    return handle


def describe_run_directory():
    """The description of the run directory is the real simulate's: the one
    on PATH (where the tests put this build's), else this tree's build."""
    real = shutil.which("simulate") or os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                                    os.pardir, "build", "bin", "simulate")
    return subprocess.run([real, "--run-format"]).returncode


def main(argv):
    stop = []
    signal.signal(signal.SIGTERM, lambda s, _: stop.append(s))
    signal.signal(signal.SIGINT, lambda s, _: stop.append(s))
    if argv == ["--help"]:
        print(help_text(), end="")
        return 0
    if argv == ["--run-format"]:
        return describe_run_directory()
    try:
        o = parse_command_line(argv)
        run, files, how = open_run(o)
        held = lock(run)
    except UsageError as e:
        print(f"simulate: {e}\n(simulate --help lists the options)", file=sys.stderr)
        return 2
    name = os.path.basename(os.path.normpath(run.dir))
    sleep = float(os.environ.get("NS48_STANDIN_SLEEP", "0.2")) if name in names_in("NS48_STANDIN_SLOW") else 0.0
    fails = name in names_in("NS48_STANDIN_FAIL")
    first, began = run.step, time.monotonic()
    log(run, f"{how} {first}")
    status = 0

    def checkpoint(complete):
        run.checkpoint(files, complete, time.monotonic() - began, run.step - first)

    if how == "start":
        checkpoint(False)
    while run.step < run.total_steps():
        if stop:
            status = 128 + stop[0]
            break
        run.advance(files)
        if run.step % run.o["checkpoint_every"] == 0:
            checkpoint(False)
            if fails:
                print(f"simulate: cannot write {run.path('state')}: failure requested of the stand-in",
                      file=sys.stderr)
                status = 1
                break
            time.sleep(sleep)
    checkpoint(status == 0)
    log(run, f"end {run.step} {status}")
    if status > 128:
        print(f"simulate: signal {status - 128} at step {run.step} of {run.total_steps()}; checkpoint written; "
              f"continue with: simulate --resume {run.dir}", file=sys.stderr)
    held.close()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
