/*
 * Computes covariant Lyapunov vectors in two stages joined by files of the run directory. During
 * the run ClvRecorder orthonormalises the tangent vectors, appends one product of R factors per
 * point of the pass and, when snapshots are wanted, the orthonormal set at the snapshot points.
 * When the steps are done, run_clv_backward lets Backward read the factors from the end, gather
 * angles and growth rates over the window, and write clv.json. That file marks the pass as
 * finished: the recorder, the backward stage and the printed summary ask finished_pass about it,
 * so it has to be written before the factors are removed.
 */
#include "clv_pass.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>
#include <nlohmann/json.hpp>
#include <vector>

#include "clv_options.h"
#include "outputs.h"
#include "run_directory.h"
#include "run_file_io.h"
#include "run_statistics.h"
#include "solver/tangent.h"
#include "summary.h"
#include "text.h"
#include "truncated_run.h"

namespace simulate {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Records read back at a time: 256 factors are 2.4 MB, 256 sets 4.7 MB.
constexpr long long kSegment = 256;
// Factors of dimension d read back at a time: as many bytes as 256 of 48
// modes, so that a segment of D = 224 (200 KB a factor) is not 50 MB.
long long factor_segment(int d) { return std::max(1LL, kSegment * ns48::kPackedUpper / ns48::packed_upper(d)); }
// clv_readme spells out the 90 bins in its text, so a change here needs one there too.
constexpr int kHistogramBins = 90;  // of one degree, 0 ... 90
constexpr double kDegree = 180.0 / std::numbers::pi;
// This text goes into clv.json as it stands; the factor 2 is written again in split_spectrum, and
// the two must agree.
constexpr const char* kSubspaceRule =
    "unstable: the leading vectors whose Lyapunov exponent exceeds 0 by more than 2 errors; stable: the trailing "
    "ones below 0 by more than 2 errors; neutral: the others";
// Describes the splits that Backward's constructor builds around positive_means, one for each u
// from one below that number to one above.
constexpr const char* kSplitRule =
    "no neutral band: unstable, the leading vectors as many as the Lyapunov exponents above 0, stable the rest; "
    "beside it the split moved one vector towards either end";
// The backward pass runs from two independent starts; a vector whose two
// results lie further apart than this, somewhere in the window, has not
// converged. Half a degree is below the one-degree bins of the histograms.
constexpr int kStarts = 2;
constexpr double kAgreementDegrees = 0.5;
constexpr const char* kAgreementRule =
    "two backward passes from independent random starts; per vector the angle between their results over the "
    "window's points (mean, largest); a vector agrees when the largest is below the threshold";
// clv.json is a few hundred KB; anything far larger is no clv.json of a run.
constexpr ns48::TextLimits kClvSummaryLimits = {16u << 20, 1000000};

std::string time_units(long long steps) { return quantity(clv_units(steps), "time unit"); }

// The points of the window whose sets clv.bases keeps: every m-th.
long long snapshot_stride(const ClvOptions& c) { return clv_snapshot_every(c) / c.every_steps; }
// Rounds up, because point 0 has a set: a window of 10 points with m = 4 keeps points 0, 4 and 8,
// and (10 + 3) / 4 = 3.
long long bases_in_window(const ClvOptions& c) {
  const long long m = snapshot_stride(c);
  return (clv_window_points(c) + m - 1) / m;
}

// The points of the pass whose QR is done at `step`: -1 before the first.
long long points_reached(const ClvOptions& c, long long step) {
  // The comparison has to come before the division, which truncates towards zero: with
  // forward_steps = 1000 and every_steps = 10, step 999 would give -1 / 10 = 0 and claim point 0
  // too early.
  return step < c.forward_steps ? -1 : (step - c.forward_steps) / c.every_steps;
}

// What the forward pass had written when its QR of `step` was done.
long long factors_written(const ClvOptions& c, long long step) {
  // A factor spans the way from one point to the next, so reaching point k means k factors and
  // point 0 means none. The clamp covers steps before the pass (-1 becomes 0) and steps after its
  // last point.
  return std::clamp(points_reached(c, step), 0LL, clv_factors(c));
}
// Unlike the factors, the sets begin at point 0, hence the + 1: with m = 4, having reached point 8
// gives 8 / 4 + 1 = 3 sets. The minimum holds the number still through the backward transient,
// whose points add no set.
long long bases_written(const ClvOptions& c, long long step) {
  const long long k = points_reached(c, step);
  return k < 0 ? 0 : std::min(k / snapshot_stride(c) + 1, bases_in_window(c));
}

// Opens a record file of either kind and turns its error into a UsageError, so that callers handle
// one kind of refusal. The arguments after the path go to the constructor of File.
template <class File>
std::unique_ptr<File> open_record_file(const std::string& path, auto&&... args) {
  try {
    return std::make_unique<File>(path, args...);
  } catch (const ns48::RecordFileError& e) {
    throw UsageError(e.what());
  }
}

// Cuts a file back to the records of a checkpoint.
void cut_back(ns48::RecordFile& f, long long records, long long step) {
  // Too few records cannot be mended, as the steps that made them lie before the checkpoint and
  // are not run again. Surplus records come from steps after the checkpoint; they must go, or the
  // repeated steps would append their factors a second time.
  if (f.count() < records)
    throw UsageError(format("%s holds %lld records, but the checkpoint of step %lld had written %lld: the file "
                            "is not the run's",
                            f.path().c_str(), f.count(), step, records));
  try {
    // A file that is not whole is truncated even when its count is right, so that the next append
    // starts at a record boundary.
    if (f.count() > records || !f.whole()) f.truncate(records);
  } catch (const ns48::RecordFileError& e) {
    throw WriteError(e.what());
  }
}

// True when `path` names anything, a dangling link included.
bool present(const std::string& path) {
  // If the status cannot be read for a reason other than absence, the type is none, not not_found,
  // and the path counts as present.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// The files of the pass are the run's own: a link or a file of another kind
// in their place is refused before anything is read or written.
void refuse_foreign_files(const Options& o) {
  // The temporary name of clv.json is in the list as well, so a link waiting under that name is
  // refused like one under the final name.
  for (const std::string& name : std::vector<std::string>{kClvFactorsFile, kClvBasesFile, kClvSummaryFile,
                                 std::string(kClvSummaryFile) + kTemporarySuffix, std::string(kClvDirectory)}) {
    const std::string path = path_in(o.out_dir, name);
    std::error_code ec;
    // symlink_status looks at the link itself; status would follow it and report the type of its
    // target.
    const fs::file_type type = fs::symlink_status(path, ec).type();
    if (type == fs::file_type::not_found) continue;
    if (type == fs::file_type::symlink)
      throw UsageError(path + " is a symbolic link; simulate writes the files of a run directory only "
                              "themselves, never through a link: remove it");
    const bool directory = name == kClvDirectory;
    // An entry whose status could not be read has type none and is refused here too.
    if (type != (directory ? fs::file_type::directory : fs::file_type::regular))
      throw UsageError(path + (directory ? " is not a directory" : " is not a regular file") +
                       "; a run directory holds only files of its run: remove it");
  }
}

// What clv.json says of the run it belongs to.
json run_json(const Options& o) {
  // finished_pass compares this object for equality with the one stored in clv.json. Adding,
  // renaming or changing a member therefore makes existing files stale and their passes due again;
  // a run extended by more steps is stale for the same reason.
  return {{"seed", o.seed}, {"mode", static_cast<int>(o.mode)}, {"steps", o.transient_steps + o.steps}};
}

// Also compared for equality by finished_pass. The times are doubles, which survive the comparison
// because the JSON library prints them with enough digits to read back the same value.
json window_json(const ClvOptions& c) {
  return {{"start", clv_units(c.forward_steps)},
          {"end", clv_units(c.forward_steps + c.window_steps)},
          {"points", clv_window_points(c)},
          {"every", clv_units(c.every_steps)},
          {"forward_transient", clv_units(c.forward_steps)},
          {"backward_transient", clv_units(c.backward_steps)}};
}

// clv.json as the run's finished pass, or null: missing, unreadable as
// JSON, of another version, not marked complete, or of another run (a
// stale file) are all no finished pass, and the pass is done again. A link
// or a file that is not regular is refused (UsageError).
std::optional<json> finished_pass(const Options& o) {
  const std::string path = path_in(o.out_dir, kClvSummaryFile);
  if (!present(path)) return std::nullopt;
  // With exceptions switched off, text that is no JSON gives a discarded value. is_object is false
  // for it and has to be tested first, since value() throws on anything but an object.
  json j = json::parse(read_input_file(path, kClvSummaryLimits, ns48::Links::refuse), nullptr, false);
  const bool finished = j.is_object() && j.value("format", "") == "ns48-clv" &&
                        j.value("version", 0) == kClvFormatVersion && j.value("complete", false) &&
                        j.value("run", json()) == run_json(o) && j.value("window", json()) == window_json(o.clv);
  return finished ? std::optional<json>(std::move(j)) : std::nullopt;
}

// Only a run whose steps are all done can have finished its pass.
bool pass_done(const Options& o, long long steps_done) {
  return steps_done >= o.transient_steps + o.steps && finished_pass(o).has_value();
}

bool wants_bases(const ClvOptions& c) { return !c.vectors.empty(); }

// Errors are dropped through ec, so files that are already gone are no failure and the function
// can be called again.
void remove_factor_files(const Options& o) {
  std::error_code ec;
  for (const char* name : {kClvFactorsFile, kClvBasesFile}) fs::remove(path_in(o.out_dir, name), ec);
}

// The running statistics of one angle over the window, in degrees.
struct AngleStatistics {
  // Takes one angle per point of the window, in time order, as the error estimate of a series
  // depends on the correlation between neighbours.
  ns48::SeriesStatistics series;
  std::array<long long, kHistogramBins> histogram{};
  // Each starts at the opposite end of the range 0 ... 90, so the first angle added replaces both
  // unless it lies at that end itself.
  double smallest = 90.0, largest = 0.0;

  void add(double radians) {
    const double degrees = radians * kDegree;
    series.add(degrees);
    // The cast cuts off the fraction, so 12.7 degrees falls into bin 12. Exactly 90 would give
    // index 90, one past the end, and is put into bin 89. There is no lower clamp: angles must be
    // 0 or more.
    histogram[std::min(kHistogramBins - 1, static_cast<int>(degrees))] += 1;
    smallest = std::min(smallest, degrees);
    largest = std::max(largest, degrees);
  }
};

// The exponents' rule of summary.json: an error is reliable only when the
// run's slowest observables' errors are.
struct Reliability {
  std::vector<ns48::Estimate> slowest;
  // The series has one entry per point, so every_steps is needed to express its estimate in time
  // units before it is compared with the slowest observables.
  ns48::Estimate operator()(const ns48::SeriesStatistics& series, long long every_steps) const {
    return with_slowest(in_time_units(series.estimate(), every_steps), slowest);
  }
};

json angle_json(const AngleStatistics& a, long long every_steps, const Reliability& rule) {
  json j = estimate_json(rule(a.series, every_steps));
  j["smallest"] = a.smallest;
  j["largest"] = a.largest;
  j["histogram"] = a.histogram;
  return j;
}

// The leading significantly positive and the trailing significantly
// negative exponents of the run's Lyapunov spectrum.
std::pair<int, int> split_spectrum(const std::vector<ns48::Estimate>& e) {
  // Both loops stop at the first exponent that fails, so the bands are unbroken runs from the two
  // ends. A mean of 0.5 with error 0.1 counts as unstable (0.5 > 0.2), one of 0.1 with the same
  // error ends the band. The second loop is bounded by d - unstable, which keeps the bands from
  // overlapping.
  const int d = static_cast<int>(e.size());
  int unstable = 0, stable = 0;
  while (unstable < d && e[unstable].mean > 2 * e[unstable].error) ++unstable;
  while (stable < d - unstable && e[d - 1 - stable].mean < -2 * e[d - 1 - stable].error) ++stable;
  return {unstable, stable};
}

// The number of Lyapunov exponents above 0, whatever their errors.
int positive_means(const std::vector<ns48::Estimate>& e) {
  // Counts over the whole spectrum, not just its head; the result is the place of the split as
  // long as the exponents are in decreasing order.
  return static_cast<int>(std::count_if(e.begin(), e.end(), [](const ns48::Estimate& x) { return x.mean > 0; }));
}

// The angle between two starts' results for one vector, over the window.
struct Agreement {
  double sum = 0.0, largest = 0.0;
  long long points = 0;
  void add(double radians) {
    sum += radians * kDegree;
    largest = std::max(largest, radians * kDegree);
    ++points;
  }
  // The largest angle decides, not the mean: a single point at 0.5 degrees or more marks the
  // vector as not converged.
  bool agrees() const { return largest < kAgreementDegrees; }
};

// An unstable/stable split and the statistics of its angle.
struct Split {
  int unstable, stable;
  AngleStatistics angle;
};

// A tangent vector (48 real coordinates: 2s is Re u(k_s), 2s + 1 is Im u(k_s))
// as a field, the lower half plane its conjugate mirror.
ns48::Field as_field(const double* v) {
  // The mirrored mode gets the negated imaginary part, the condition for the field to be real in
  // physical space.
  ns48::Field f;
  for (int s = 0; s < ns48::kModes; ++s) {
    int k1 = 0, k2 = 0;
    ns48::NUMS(&k1, &k2, s);
    f.at(k1, k2) = {v[2 * s], v[2 * s + 1]};
    f.at(-k1, -k2) = {v[2 * s], -v[2 * s + 1]};
  }
  return f;
}

std::string vector_snapshot_path(const std::string& dir, int j, long long step) {
  // Twelve digits with leading zeros make the names of one vector sort in step order, as in
  // v03-000000001080.state.
  return path_in(path_in(dir, kClvDirectory), format("v%02d-%012lld.state", j, step));
}

// One backward pass: the constructor opens and checks the files, run feeds the points of the
// window to visit, and summary turns the sums into clv.json. Call summary only after run has
// returned true, because it marks its result complete without checking.
class Backward {
 public:
  // Members are initialised in the order of their declaration, so d_ must stay declared before
  // factors_ and the vectors that are sized with it.
  Backward(const Options& o, const ClvSpectrum& spectrum)
      : o_(o),
        c_(o.clv),
        d_(static_cast<int>(spectrum.exponents.size())),
        factors_(open_record_file<ns48::FileFactorStore>(path_in(o.out_dir, kClvFactorsFile), factor_segment(d_), d_)),
        growth_(d_),
        pairs_(d_ / 2),
        agreement_(d_) {
    // The starts share the run's seed and differ in their index i, which has to reach the
    // constructor for their results to be independent.
    for (int i = 0; i < kStarts; ++i) starts_.emplace_back(o.seed, static_cast<unsigned>(i), d_);
    rule_.slowest = spectrum.slowest;
    std::tie(unstable_, stable_) = split_spectrum(spectrum.exponents);
    const int positive = positive_means(spectrum.exponents);
    // With 20 positive exponents of 48 this gives the splits 19/29, 20/28 and 21/27. The test
    // drops splits with an empty side: with no positive exponent just 1/47 remains.
    for (int u = positive - 1; u <= positive + 1; ++u)
      if (u > 0 && u < d_) splits_.push_back({u, d_ - u, {}});
    // The number must match exactly, not just suffice: the pass reads from the end, so a surplus
    // factor would shift the points of the window.
    if (factors_->factors() != clv_factors(c_) || !factors_->file().whole())
      throw UsageError(format("%s holds %lld factors, but the pass needs %lld", factors_->file().path().c_str(),
                              factors_->factors(), clv_factors(c_)));
    // bases_ stays null when no vectors are asked for, and visit takes that as the sign to write
    // no snapshots.
    if (wants_bases(c_)) {
      bases_ = open_record_file<ns48::RecordFile>(path_in(o.out_dir, kClvBasesFile), kDim * kDim, kSegment);
      if (bases_->count() != bases_in_window(c_) || !bases_->whole())
        throw UsageError(format("%s holds %lld sets, but the pass needs %lld", bases_->path().c_str(),
                                bases_->count(), bases_in_window(c_)));
      make_run_subdirectory(path_in(o.out_dir, kClvDirectory));
    }
  }

  // False when stopped.
  bool run(const volatile std::sig_atomic_t& stop) {
    bool stopped = false;
    int failed = -1;
    try {
      // The callback finishes a point before it looks at the stop flag, and returning false ends
      // the pass. The result is -1 or the number of the column that degenerated.
      failed = ns48::run_backward_pass(*factors_, clv_window_points(c_), starts_, [&](const ns48::CovariantPoint& p) {
        visit(p);
        stopped = stop != 0;
        return !stopped;
      });
    } catch (const ns48::RecordFileError& e) {
      throw UsageError(std::string("cannot do the backward pass of the covariant vectors: ") + e.what() +
                       "; run the whole run again");
    }
    if (failed >= 0)
      throw DegenerateError(format("the backward pass of the covariant vectors in %s degenerated: column %d of "
                                   "the coefficients has a zero or non-finite length",
                                   o_.out_dir.c_str(), failed));
    // After a stop the caller writes no clv.json and keeps the factors, so the next call does the
    // whole pass again.
    return !stopped;
  }

  json summary() const {
    json rates = json::array(), errors = json::array(), tau = json::array(), reliable = json::array();
    for (const ns48::SeriesStatistics& g : growth_) {
      const ns48::Estimate e = rule_(g, c_.every_steps);
      rates.push_back(json_number(e.mean));
      errors.push_back(json_number(e.error));
      tau.push_back(json_number(e.tau_int));
      reliable.push_back(e.reliable);
    }
    json pairs = json::array();
    // Pairs the vectors from both ends inwards: for d_ = 48, 0 with 47 up to 23 with 24.
    for (int j = 0; j < d_ / 2; ++j) {
      json a = angle_json(pairs_[j], c_.every_steps, rule_);
      a["j"] = j;
      a["partner"] = d_ - 1 - j;
      pairs.push_back(a);
    }
    // The same condition as in visit; without both subspaces hyperbolicity_ has received no angle,
    // and null is written in place of an estimate from nothing.
    const bool split = unstable_ > 0 && stable_ > 0;
    json splits = json::array();
    for (const Split& x : splits_) {
      json a = angle_json(x.angle, c_.every_steps, rule_);
      a["unstable"] = x.unstable;
      a["stable"] = x.stable;
      splits.push_back(a);
    }
    json j = {{"format", "ns48-clv"}, {"version", kClvFormatVersion}, {"complete", true}};
    // A 48-mode run's clv.json stays as it was; another truncation's says
    // which it is, as its run-format.json does.
    if (o_.truncation != 3) {
      j["truncation"] = o_.truncation;
      j["dimension"] = d_;
    }
    j.update(json{{"run", run_json(o_)},
            {"window", window_json(c_)},
            {"growth_rates", {{"rates", rates}, {"errors", errors}, {"tau_int", tau}, {"reliable", reliable}}},
            {"angle_unit", "degree"},
            {"histogram_bins", format("%d bins of one degree from 0 to 90, the last holding 90", kHistogramBins)},
            {"pair_angles", pairs},
            {"subspaces",
             {{"unstable", unstable_}, {"stable", stable_}, {"neutral", d_ - unstable_ - stable_}, {"rule", kSubspaceRule}}},
            {"hyperbolicity_angle", split ? angle_json(hyperbolicity_, c_.every_steps, rule_) : json(nullptr)},
            {"hyperbolicity_without_band", {{"rule", kSplitRule}, {"splits", splits}}},
            {"start_agreement", agreement_json()}});
    return j;
  }

 private:
  void visit(const ns48::CovariantPoint& p) {
    // log_growth covers one interval between points, so dividing by its length gives a rate: a
    // growth of 0.2 over 0.5 time units is 0.4 per time unit.
    const double every = clv_units(c_.every_steps);
    for (int j = 0; j < d_; ++j) growth_[j].add(p.log_growth[j] / every);
    // The angles are taken between columns of coefficients, not between the vectors themselves.
    // The coefficients refer to an orthonormal set, which preserves angles, so the stored sets are
    // needed for the snapshots alone.
    for (int j = 0; j < d_ / 2; ++j) pairs_[j].add(ns48::column_angle(p.C, j, d_ - 1 - j, d_));
    if (unstable_ > 0 && stable_ > 0) hyperbolicity_.add(ns48::subspace_angle(p.C, unstable_, stable_, d_));
    for (Split& x : splits_) x.angle.add(ns48::subspace_angle(p.C, x.unstable, x.stable, d_));
    // Index 1 relies on kStarts being at least 2.
    const double* other = p.starts[1].coefficients().data();
    for (int j = 0; j < d_; ++j) agreement_[j].add(ns48::column_angle(p.C, j, other, j, d_));
    if (bases_ && p.point % snapshot_stride(c_) == 0) snapshots(p);
  }

  json agreement_json() const {
    json mean = json::array(), largest = json::array(), agrees = json::array();
    int agreeing = 0;
    for (const Agreement& a : agreement_) {
      // Without points the mean is given as 0, which avoids 0 / 0.
      mean.push_back(json_number(a.points > 0 ? a.sum / static_cast<double>(a.points) : 0.0));
      largest.push_back(json_number(a.largest));
      agrees.push_back(a.agrees());
      agreeing += a.agrees() ? 1 : 0;
    }
    return {{"starts", kStarts}, {"threshold", kAgreementDegrees}, {"rule", kAgreementRule}, {"mean", mean},
            {"largest", largest}, {"agrees", agrees}, {"agreeing", agreeing}};
  }

  // Rebuilds the vectors at one point from the stored orthonormal set and the coefficients. Sets
  // are numbered by snapshot, not by point: with a stride of 4, point 8 is record 2, and with
  // forward_steps = 1000 and every_steps = 10 its step is 1080.
  void snapshots(const ns48::CovariantPoint& p) {
    std::vector<double> Q(kDim * kDim), V(kDim * kDim);
    bases_->read(p.point / snapshot_stride(c_), Q.data());
    ns48::covariant_vectors(Q.data(), p.C, V.data());
    const long long step = clv_point_step(c_, p.point);
    for (int j : c_.vectors) {
      const std::string comment =
          format("covariant Lyapunov vector %d (unit length) at step %lld\nt ", j, step) + decimal(clv_units(step));
      try {
        // Vector j occupies the kDim consecutive doubles from j * kDim, so the numbers in
        // c_.vectors must lie below kDim.
        ns48::write_state_file(vector_snapshot_path(o_.out_dir, j, step), as_field(V.data() + j * kDim).rows(),
                               comment);
      } catch (const ns48::StateFileError& e) {
        throw WriteError(std::string("cannot write the snapshot ") + e.what());
      }
    }
  }

  // Held by reference, as is c_, which is a part of it: the options must outlive the pass.
  const Options& o_;
  const ClvOptions& c_;
  int d_;  // the dimension: vectors, coordinates
  std::unique_ptr<ns48::FileFactorStore> factors_;
  std::unique_ptr<ns48::RecordFile> bases_;
  std::vector<ns48::BackwardPass> starts_;
  Reliability rule_;
  int unstable_ = 0, stable_ = 0;
  std::vector<ns48::SeriesStatistics> growth_;
  std::vector<AngleStatistics> pairs_;  // of vectors j and d - 1 - j
  AngleStatistics hyperbolicity_;
  std::vector<Split> splits_;
  std::vector<Agreement> agreement_;
};

}  // namespace

ClvRecorder::ClvRecorder(const Options& o, const RunState& s) : ClvRecorder(o, s.step, s.qr_due, kDim) {}

// Prepares the files for a run that starts or resumes at steps_done. If the pass is already
// finished it returns early with factors_ and bases_ null; inside is then false and flush does
// nothing, so the recorder records nothing.
ClvRecorder::ClvRecorder(const Options& o, long long steps_done, bool qr_due, int dimension) : c_(o.clv) {
  refuse_foreign_files(o);
  if (pass_done(o, steps_done)) return;
  const std::string factors = path_in(o.out_dir, kClvFactorsFile);
  // With all steps done nothing could write the factors any more, so their absence is an error
  // here, while earlier in the run it is not.
  if (steps_done >= o.transient_steps + o.steps && !present(factors))
    throw UsageError(path_in(o.out_dir, kClvSummaryFile) +
                     " is no finished pass of this run (missing, empty, damaged, or of another run or version), and "
                     "the factors that would do the pass again are gone (removed when it was done): run the run "
                     "again, with --clv-keep-factors to keep them");
  // When a QR is still due at steps_done, its factor is not on file yet. With forward_steps = 1000
  // and every_steps = 10, step 1020 then counts as 1019 and one factor is kept; without a due QR
  // it is two.
  const long long done = qr_due ? steps_done - 1 : steps_done;
  factors_ = open_record_file<ns48::FileFactorStore>(factors, factor_segment(dimension), dimension);
  cut_back(factors_->file(), factors_written(c_, done), steps_done);
  if (wants_bases(c_)) {
    bases_ = open_record_file<ns48::RecordFile>(path_in(o.out_dir, kClvBasesFile), kDim * kDim, kSegment);
    cut_back(*bases_, bases_written(c_, done), steps_done);
  }
}

// The start is excluded, as the R found at point 0 describes growth before the window; the last
// point is included, as its R completes the last factor.
bool ClvRecorder::inside(long long step) const {
  return factors_ && step > c_.forward_steps && step <= clv_point_step(c_, clv_factors(c_));
}

// Multiplies R into the running product and, at a point of the pass, stores the product and starts
// afresh. Returns the number of the point, or -1 in between: with points 20 steps apart and a QR
// every 10, step 10 after the start gives -1 and step 20 gives 1. Between points the caller's
// product holds part of a factor that is not on file, so a resumed run has to bring it along.
long long ClvRecorder::record(long long step, const double* R, ns48::FactorProduct& product) {
  product.multiply(R);
  const long long since = step - c_.forward_steps;
  if (since % c_.every_steps != 0) return -1;
  std::vector<double> packed(ns48::packed_upper(product.dimension()));
  product.packed(packed.data());
  try {
    factors_->append_factor(packed.data());
  } catch (const ns48::RecordFileError& e) {
    throw WriteError(e.what());
  }
  product.reset();
  return since / c_.every_steps;
}

// Replaces W by its orthonormal set and fills r, returning -1 or the column that failed, in which
// case nothing is recorded. The full factor R is formed only inside the pass; elsewhere the
// lengths in r suffice.
int ClvRecorder::orthonormalise(long long step, double* W, double* r, ns48::FactorProduct& product) {
  if (!inside(step)) {
    const int failed = ns48::qr_orthonormalise(W, r);
    // Point 0 lies outside the range of inside, since it has no factor, but its set is the first
    // one the backward pass needs.
    if (failed < 0 && bases_ && step == c_.forward_steps) append_basis(W);
    return failed;
  }
  std::vector<double> R(kDim * kDim);
  const int failed = ns48::qr_orthonormalise_factor(W, R.data());
  if (failed >= 0) return failed;
  // The diagonal of R holds the lengths that the other branch gets directly, so callers find the
  // same quantity in r either way.
  for (int j = 0; j < kDim; ++j) r[j] = R[j * kDim + j];
  const long long k = record(step, R.data(), product);
  // k stays below the number of window points, so the end of the window and the backward transient
  // add no sets; this has to match bases_in_window, which the backward pass checks.
  if (bases_ && k >= 0 && k < clv_window_points(c_) && k % snapshot_stride(c_) == 0) append_basis(W);
  return -1;
}

void ClvRecorder::append_basis(const double* W) {
  try {
    bases_->append(W);
  } catch (const ns48::RecordFileError& e) {
    throw WriteError(e.what());
  }
}

void ClvRecorder::flush() {
  try {
    if (factors_) factors_->file().flush();
    if (bases_) bases_->flush();
  } catch (const ns48::RecordFileError& e) {
    throw WriteError(e.what());
  }
}

// The Lyapunov spectrum must be present in the estimates, as it is dereferenced without a test;
// check_clv refuses --clv without it.
ClvSpectrum clv_spectrum(const RunEstimates& e) {
  ClvSpectrum spectrum;
  const SpectrumEstimate& lyapunov = *e.spectra[kLyapunovSpectrum];
  spectrum.exponents.assign(lyapunov.exponents.begin(), lyapunov.exponents.end());
  for (Scalar x : e.slowest) spectrum.slowest.push_back(e.scalar[x]);
  return spectrum;
}

bool run_clv_backward(const Options& o, const RunState& s, const volatile std::sig_atomic_t& stop) {
  return run_clv_backward(o, s.step, clv_spectrum(s.stats.estimate()), stop);
}

bool run_clv_backward(const Options& o, long long steps_done, const ClvSpectrum& spectrum,
                      const volatile std::sig_atomic_t& stop) {
  // A finished pass is not repeated, but the removal below still runs. An interruption between
  // writing clv.json and removing the factors is thus made good by the next call.
  if (!pass_done(o, steps_done)) {
    Backward pass(o, spectrum);
    if (!pass.run(stop)) return false;
    // Comes before the removal of the factors: if the write fails, they are still there to do the
    // pass again.
    write_file_atomically(path_in(o.out_dir, kClvSummaryFile), pass.summary().dump(1) + "\n");
  }
  if (!o.clv.keep_factors) remove_factor_files(o);
  return true;
}

namespace {

// "3, 20-27, 40": vectors by their numbers, runs joined.
std::string vector_list(const std::vector<int>& v) {
  // Joins neighbours that differ by 1, so the input should be in increasing order: 3, 20, 21, 22,
  // 40 becomes "3, 20-22, 40". i moves on to the first number after the run.
  std::string t;
  for (size_t i = 0; i < v.size();) {
    size_t k = i;
    while (k + 1 < v.size() && v[k + 1] == v[k] + 1) ++k;
    if (!t.empty()) t += ", ";
    t += std::to_string(v[i]);
    if (k > i) t += format("-%d", v[k]);
    i = k + 1;
  }
  return t;
}

// A number of clv.json, NaN where it holds null.
double number_of(const json& x) { return x.is_number() ? x.get<double>() : std::nan(""); }

std::string angle_line(const json& a) {
  return format("%.3g deg mean, %.3g smallest", number_of(a["mean"]), number_of(a["smallest"]));
}

}  // namespace

// Prints from clv.json rather than from memory, so a pass finished in an earlier call is reported
// in the same way; without a finished pass it prints nothing.
void print_clv_summary(const Options& o) {
  const std::optional<json> j = finished_pass(o);
  if (!j) return;
  const json& g = (*j)["growth_rates"];
  std::printf("covariant vectors over t = %s ... %s (%lld points): growth rate of vector 0 %.6g +- %.2g%s\n",
              decimal((*j)["window"]["start"].get<double>()).c_str(), decimal((*j)["window"]["end"].get<double>()).c_str(),
              (*j)["window"]["points"].get<long long>(), number_of(g["rates"][0]), number_of(g["errors"][0]),
              g["reliable"][0].get<bool>() ? "" : "   (not reliable: too short to trust)");
  const json& a = (*j)["start_agreement"];
  std::vector<int> disagree;
  const int vectors = static_cast<int>(a["agrees"].size());
  for (int v = 0; v < vectors; ++v)
    if (!a["agrees"][v].get<bool>()) disagree.push_back(v);
  // Prints the current threshold constant, while the count of agreeing vectors comes from the
  // file.
  std::printf("two backward starts agree within %g deg on %d of %d vectors%s\n", kAgreementDegrees,
              a["agreeing"].get<int>(), vectors, disagree.empty() ? "" : ("; not on " + vector_list(disagree)).c_str());
  const json& h = (*j)["hyperbolicity_angle"];
  const json& s = (*j)["subspaces"];
  if (!h.is_null())
    std::printf("hyperbolicity angle, near-zero band of %d left out (%d unstable, %d stable): %s\n",
                s["neutral"].get<int>(), s["unstable"].get<int>(), s["stable"].get<int>(), angle_line(h).c_str());
  for (const json& x : (*j)["hyperbolicity_without_band"]["splits"])
    std::printf("hyperbolicity angle, no band, %2d unstable, %2d stable: %s\n", x["unstable"].get<int>(),
                x["stable"].get<int>(), angle_line(x).c_str());
}

// Describes the members of clv.json by name, so it has to follow changes in Backward::summary.
// Gives an empty string when the vectors are off.
std::string clv_readme(const Options& o) {
  if (!o.clv.on) return {};
  const ClvOptions& c = o.clv;
  // The dimension sets the pair numbers in the text: 48 gives j = 0 ... 23 and the partner 47 - j.
  const int d = geometry(o).dimension;
  std::string t = format(
      "clv.json     the covariant Lyapunov vectors of the window t = %s ... %s, a point every\n"
      "             %s (forward transient %s from t = 0, backward transient\n"
      "             %s after the window), written when the run ends: growth_rates,\n"
      "             the time averages of the logarithmic growth of each vector, per time unit\n"
      "             (they equal the Lyapunov exponents); pair_angles, for j = 0 ... %d, the\n"
      "             angle in degrees between vectors j and %d - j at the points: mean, error,\n"
      "             tau_int in time units, smallest, largest and a histogram of 90 bins of one\n"
      "             degree; hyperbolicity_angle, the smallest angle between the unstable and\n"
      "             the stable subspace (subspaces: how many vectors each holds and why), null\n"
      "             when either is empty; hyperbolicity_without_band, the same angle with no\n"
      "             neutral band, the split after the exponents above 0 and moved one vector\n"
      "             either way; start_agreement, per vector the angle in degrees between the\n"
      "             results of two backward passes from independent starts (mean, largest,\n"
      "             and whether the largest is below the threshold: converged); complete and\n"
      "             run, the mark of a finished pass of this run (without it, or for another\n"
      "             run, the pass is done again).\n",
      decimal(clv_units(c.forward_steps)).c_str(), decimal(clv_units(c.forward_steps + c.window_steps)).c_str(),
      time_units(c.every_steps).c_str(), time_units(c.forward_steps).c_str(), time_units(c.backward_steps).c_str(),
      d / 2 - 1, d - 1);
  t += std::string(
      "clv.factors  during the run: the upper-triangular factors of the Lyapunov vectors' QRs, one\n"
      "             product per point of the pass (doubles in the machine's byte order, each\n"
      "             record checked by a hash when read), which the backward pass reads from\n"
      "             the end; ") +
       (c.keep_factors ? "kept (--clv-keep-factors).\n" : "removed when the pass is done.\n");
  if (!c.vectors.empty())
    t += format(
        "clv.bases    during the run: the Gram-Schmidt vectors at the snapshot points; %s.\n"
        "clv/         vJJ-STEP.state: covariant vector JJ (unit length, its 48 coordinates as a\n"
        "             state) at step STEP of the window, every %s, in the state-file\n"
        "             format; ns48-render draws them as fields.\n",
        c.keep_factors ? "kept" : "removed with clv.factors", time_units(clv_snapshot_every(c)).c_str());
  return t;
}

}  // namespace simulate
