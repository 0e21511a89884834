"""The numbers of the results page, read from the exported data alone
(docs/results/data/, results_data.py) and computed by the package's one code
path per question, which the study's report uses too:

- equivalence: ns48.equivalence's tests (the reversible <friction> against
  the viscous <alfa(u)>/<alfak(u)> by the balance estimator, at the viscous
  held mean, each series once), one family over the study; the equalities
  with nu a family of their own;
- pairing: ns48.spectra's pairing test per forcing and equation, one family;
- fluctuation: the joint test of slope 1 over every tau per forcing and
  reversible equation (results_data.py computed it from the series), one family;
- drift: the paired late - early test across the replicas (ns48.drift), one family;
- covariant vectors: ns48.clv over the replicas' clv.json.
Each family is a ns48.verdicts.Family: how many were tested, the raw,
Holm and Benjamini-Hochberg counts, what chance alone gives, and "not
resolved at this length" where the errors are too wide.
"""
import dataclasses
import json
import math
import os
from dataclasses import dataclass

import study_layout
from results_data import DataLayout, PARTS, is_replica, point_label
from run_files import compare, ensemble, ns48
from ns48 import clv, equivalence, spectra, verdicts
from study_config import DEFAULT_TRUNCATION, point_of

# The effect of interest of the joint fluctuation test: a mean slope 5 % from 1.
FLUCTUATION_EFFECT = 0.05


@dataclass
class Part:
    """One part of the study as exported: its table rows, provenance,
    part.json, and its runs {id: ns48 Run} (summaries and clv.json only)."""
    name: str
    data: DataLayout
    table: list
    provenance: dict
    status: dict
    runs: dict
    spin_ups: list

    def labels(self):
        """The point labels, by truncation and then forcing amplitude."""
        points = {point_of(point_label(r)) for r in self.table if r["row"] == "point"}
        return [p.label for p in sorted(points, key=lambda p: (p.truncation, p.forcing))]

    def summaries(self, label):
        """{id: summary} of one point's complete runs, sensitivity runs included."""
        return {i: r.summary for i, r in sorted(self.runs.items()) if r.summary and r.summary.get("complete")
                and run_point(i) == label}

    def read_csv(self, name):
        path = self.data.derived(name)
        return study_layout.read_table(path) if os.path.isfile(path) else []


def run_point(run_id):
    """The label of the point of a run id (f0.72_N5_m1_s3 -> f0.72_N5)."""
    return run_id.rsplit("_m", 1)[0]


def point_text(label):
    """A point as the page names it: f = 0.72, and N = 5 at another truncation."""
    point = point_of(label)
    text = f"f = {point.forcing!r}"
    return text if point.truncation == DEFAULT_TRUNCATION else f"{text}, N = {point.truncation}"


def read_json(path, default=None):
    if not os.path.isfile(path):
        return default
    with open(path) as f:
        return json.load(f)


def read_part(data, name):
    """The Part `name` of the data directory, or None when it was not exported."""
    layout = DataLayout(data, name)
    if not os.path.isfile(layout.table()):
        return None
    runs = {i: ns48.load_run(layout.run(i)) for i in sorted(os.listdir(layout.runs()))}
    spin_base = layout.spin_ups()
    spin_ups = [read_json(os.path.join(spin_base, n, "summary.json"))
                for n in sorted(os.listdir(spin_base))] if os.path.isdir(spin_base) else []
    return Part(name, layout, study_layout.read_table(layout.table()), read_json(layout.provenance(), {}),
                read_json(layout.part(), {}), runs, [s for s in spin_ups if s])


def read_parts(data):
    return {name: part for name in PARTS if (part := read_part(data, name)) is not None}


# ---------------------------------------------------------------- equivalence

def balance(part, label, viscous_ids):
    """The balance estimators' Values of the viscous <alfa(u)>/nu, <alfak(u)>/nu of
    one forcing, combined as ns48.balance.balance_values does, in the order of `viscous_ids`."""
    rows = {r["id"]: r for r in part.read_csv("balance.csv") if r["forcing"] == label}
    if not viscous_ids or any(i not in rows for i in viscous_ids):
        return {}
    return {name: ensemble.combine([ensemble.Value(float(rows[i][name]), math.nan) for i in viscous_ids])
            for name in ("alfa_nu", "alfak_nu") if all(rows[i][name] not in ("", "nan") for i in viscous_ids)}


@dataclass
class ForcingEquivalence:
    label: str
    groups: dict
    balance: dict
    tests: list       # [equivalence.EquivalenceTest]
    nu: list          # [(name, Value)] of the equalities with nu


def forcing_equivalence(part, label):
    summaries = part.summaries(label)
    groups = compare.group_by_equation(list(summaries.values()))
    viscous_ids = [i for i, s in summaries.items() if compare.equation(s) == compare.viscous()]
    values = balance(part, label, viscous_ids)
    return ForcingEquivalence(label, groups, values, equivalence.equivalence_tests(groups, values),
                              equivalence.nu_tests(groups, values))


def labelled(test, label):
    return dataclasses.replace(test, name=f"{point_text(label)}, {test.name}")


def equivalence_families(forcings):
    """(the study's equivalence Family, its Family of the equalities with nu)."""
    tests = [labelled(t.as_test(), f.label) for f in forcings for t in f.tests]
    nu = [labelled(v.test, f.label) for f in forcings for v in equivalence.nu_family(f.groups, f.balance).verdicts]
    return (verdicts.family("equivalence", tests), verdicts.family("equality with nu", nu))


# ---------------------------------------------------------------- pairing and vectors

def replica_groups(part, label):
    """The replica groups (ns48.spectra) of one forcing's counted replicas."""
    return spectra.replica_groups([r for i, r in sorted(part.runs.items())
                                   if i.startswith(label + "_") and is_replica(i) and r.summary])


def pairing_tests(part):
    """[(label, group label, pairing test)] of every forcing and equation with a Lyapunov spectrum."""
    found = []
    for label in part.labels():
        for group in replica_groups(part, label):
            test = spectra.group_pairing_test(group, "lyapunov")
            if test is not None:
                found.append((label, group.label, test))
    return found


def pairing_family(tests):
    return verdicts.family("pairing", [verdicts.Test(f"f = {label[1:]}, {name}", t.chi2, t.p_value)
                                       for label, name, t in tests])


@dataclass
class Vectors:
    """The covariant vectors of one forcing and equation over its replicas."""
    label: str
    equation: str
    pair_angles: list         # [ensemble.Value] of the 24 pairs (degrees)
    hyperbolicity: tuple      # (Value, summed histogram, smallest) with the band left out
    without_band: list        # [(split name, Value)] of the splits without the band
    agreeing: list            # per replica, how many vectors the two starts agree on
    vectors: int


# clv.json's splits without the band, in its order: u unstable vectors, u the
# exponents above 0 in each run, and the split moved one vector either way
SPLITS = ("u − 1", "u", "u + 1")


def without_band(group):
    """[(split, Value, the runs' unstable counts)] of the hyperbolicity angle of the
    splits without the near-zero band, combined over the replicas by position."""
    entries = [(r.clv.get("hyperbolicity_without_band") or {}).get("splits") for r in group.runs]
    if any(not e or len(e) != len(SPLITS) for e in entries):
        return []
    return [(name, ensemble.combine([ensemble.Value(e[j]["mean"], e[j]["error"], reliable=bool(e[j]["reliable"]))
                                     for e in entries]), sorted({e[j]["unstable"] for e in entries}))
            for j, name in enumerate(SPLITS)]


def vectors(part):
    found = []
    for label in part.labels():
        for group in clv.clv_groups([r for i, r in sorted(part.runs.items())
                                     if i.startswith(label + "_") and is_replica(i)]):
            agreement = [r.clv.get("start_agreement") or {} for r in group.runs]
            found.append(Vectors(label, group.label, clv.group_pair_angles(group), clv.group_hyperbolicity(group),
                                 without_band(group), [a.get("agreeing") for a in agreement],
                                 len(group.runs[0].clv["pair_angles"]) * 2))
    return found


# ---------------------------------------------------------------- fluctuation and drift

def number(text):
    return float(text) if text not in ("", None) else math.nan


def fluctuation_family(part):
    rows = part.read_csv("fluctuation-joint.csv")
    return rows, verdicts.family("fluctuation relation", [
        verdicts.Test(f"f = {r['forcing'][1:]}, {equation_name(int(r['mode']))}", number(r["chi2"]), number(r["p"]),
                      number(r["mean_error"]), math.inf, FLUCTUATION_EFFECT) for r in rows])


def fluctuation_slopes(part):
    """{(label, mode): report fluctuation-m<mode>.csv rows} of every forcing."""
    found = {}
    for label in part.labels():
        for mode in reversible_modes():
            path = part.data.report(label, f"fluctuation-m{mode}.csv")
            if os.path.isfile(path):
                found[(label, mode)] = study_layout.read_table(path)
    return found


def drift_family(part):
    rows = part.read_csv("drift.csv")
    return rows, verdicts.family("drift", [
        verdicts.Test(f"f = {r['forcing'][1:]}, {equation_name(int(r['mode']))}, {r['quantity']}", number(r["t"]),
                      number(r["p"]), number(r["error"]), number(r["dof"])) for r in rows])


def equation_name(mode):
    return ns48.layout.current().equations[mode]


def reversible_modes():
    return [m for m, f in ns48.layout.current().friction_modes.items() if f.reversible]


def reversible_equations():
    return [equation_name(m) for m in reversible_modes()]


# ---------------------------------------------------------------- provenance and cost

@dataclass
class Cost:
    core_hours: float
    runs: int
    spin_ups: int
    commits: dict     # {commit: [run ids]}


def compute_seconds(summary):
    """A run's whole compute time: all its steps at the speed it measured. Its
    summary's wall time is that of its last job alone, which a run grown from
    its checkpoint makes a fraction of the whole."""
    run = summary["run"]
    return run["steps_done"] / run["steps_per_second"] if run.get("steps_per_second") else run["wall_seconds"]


def cost(part):
    """Core-hours of every run and spin-up (all its steps at its own measured speed, one core per job), and the
    commits that computed them."""
    summaries = [(i, r.summary) for i, r in sorted(part.runs.items()) if r.summary]
    seconds = sum(compute_seconds(s) for _, s in summaries) + sum(compute_seconds(s) for s in part.spin_ups)
    commits = {}
    for i, s in summaries:
        commits.setdefault(s.get("commit", "unknown"), []).append(i)
    return Cost(seconds / 3600, len(summaries), len(part.spin_ups), commits)


# ---------------------------------------------------------------- across the truncation

@dataclass
class TruncationPoint:
    """One truncation of the across-truncation part: its equivalence tests
    (as section 1's, at this N), and per equation its replicas' E/En,
    <friction>/nu, lambda_0 and <sigma>."""
    label: str
    truncation: int
    dimension: int
    equivalence: ForcingEquivalence
    averages: dict    # {equation: {name: Value}}, names those of TRUNCATION_AVERAGES


# The averages the across-truncation table shows, per equation: E/En per
# replica (an error from the spread), then the study table's own quantities.
TRUNCATION_AVERAGES = ("E/En", "friction_nu", "alfa_nu", "alfak_nu", "lyapunov_largest", "sigma")


def energy_per_enstrophy(summary):
    """A run's <E>/<En>, with no error of its own: the replicas' spread gives it."""
    e, en = compare.of_average("energy").read(summary), compare.of_average("enstrophy").read(summary)
    return None if e is None or en is None else ensemble.Value(e.mean / en.mean, math.nan)


def truncation_averages(groups):
    quantities = {q.name: q for q in compare.quantities(["lyapunov"])}
    found = {}
    for equation, members in groups.items():
        compared, _ = compare.split_by_target(members, math.nan)  # the replicas, not the sensitivity runs
        values = {"E/En": ensemble.combine([energy_per_enstrophy(s) for s in compared])}
        values.update({name: compare.combined(compared, quantities[name]) for name in TRUNCATION_AVERAGES[1:]})
        found[equation] = values
    return found


def truncation_points(part):
    """[TruncationPoint], by truncation."""
    points = []
    for label in part.labels():
        f = forcing_equivalence(part, label)
        summary = next(iter(part.summaries(label).values()))
        points.append(TruncationPoint(label, point_of(label).truncation, summary.get("dimension", 48), f,
                                      truncation_averages(f.groups)))
    return points


def gap(point, equation):
    """(name, relative difference, its error, in errors, dof of the error) of
    the average `equation` does not hold, reversible against viscous (E for
    constant enstrophy, En for constant energy), from the equivalence test;
    None without one."""
    test = next((t for t in point.equivalence.tests if t.equation == equation and t.name in ("E", "En")), None)
    if test is None:
        return None
    return test.name, test.delta / test.viscous.mean, test.error / abs(test.viscous.mean), test.in_errors, test.dof
