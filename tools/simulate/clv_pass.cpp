/*
 * Computes covariant Lyapunov vectors in two passes that meet in files. While the run steps
 * forward, ClvRecorder does the QRs and appends one accumulated factor per point, plus the
 * orthonormal set at snapshot points. After the last step, Backward goes through the factors from
 * the end, gathers growth rates and angles over the window and writes the vector snapshots. How
 * many records each file must hold follows from the step alone, which lets a resumed run cut the
 * files back to its checkpoint. clv.json is written last, and its existence marks the pass as
 * done.
 */
#include "clv_pass.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <nlohmann/json.hpp>
#include <vector>

#include "clv_options.h"
#include "outputs.h"
#include "run_directory.h"
#include "run_statistics.h"
#include "solver/tangent.h"
#include "summary.h"
#include "text.h"

namespace simulate {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Records read back at a time: 256 factors are 2.4 MB, 256 sets 4.7 MB.
constexpr long long kSegment = 256;
// Vector j is paired with kDim - 1 - j, the first with the last, so half of kDim covers each
// vector once.
constexpr int kPairs = kDim / 2;
constexpr int kHistogramBins = 90;  // of one degree, 0 ... 90
constexpr double kDegree = 180.0 / std::numbers::pi;
// This text goes into clv.json and describes split_spectrum; the two must change together.
constexpr const char* kSubspaceRule =
    "unstable: the leading vectors whose Lyapunov exponent exceeds 0 by more than 2 errors; stable: the trailing "
    "ones below 0 by more than 2 errors; neutral: the others";

std::string time_units(long long steps) { return quantity(clv_units(steps), "time unit"); }

// The points of the window whose sets clv.bases keeps: every m-th.
long long snapshot_stride(const ClvOptions& c) { return clv_snapshot_every(c) / c.every_steps; }
// Rounds up because point 0 is kept: 10 points with a stride of 3 keep points 0, 3, 6 and 9, and
// (10 + 2) / 3 = 4.
long long bases_in_window(const ClvOptions& c) {
  const long long m = snapshot_stride(c);
  return (clv_window_points(c) + m - 1) / m;
}

// The points of the pass whose QR is done at `step`: -1 before the first.
long long points_reached(const ClvOptions& c, long long step) {
  // The early case needs its own test, since integer division rounds towards zero: 50 steps before
  // the window, with a point every 100, would otherwise count as point 0.
  return step < c.forward_steps ? -1 : (step - c.forward_steps) / c.every_steps;
}

// What the forward pass had written when its QR of `step` was done.
long long factors_written(const ClvOptions& c, long long step) {
  // The factor leading to point k is written at point k, so reaching point k means k factors, and
  // point 0 has none. The clamp covers steps before the window and after the pass.
  return std::clamp(points_reached(c, step), 0LL, clv_factors(c));
}
long long bases_written(const ClvOptions& c, long long step) {
  const long long k = points_reached(c, step);
  // Point 0 does write a set, hence the + 1: with a stride of 3, point 7 has seen the sets of
  // points 0, 3 and 6, and 7 / 3 + 1 = 3. The cap holds through the backward transient, where no
  // sets are stored.
  return k < 0 ? 0 : std::min(k / snapshot_stride(c) + 1, bases_in_window(c));
}

// Passes a record file's own error on as UsageError, so that the run ends with the status for bad
// input.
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
  // Surplus records can be dropped because the resumed steps append them again; absent ones cannot
  // be recovered, so a short file is refused.
  if (f.count() < records)
    throw UsageError(format("%s holds %lld records, but the checkpoint of step %lld had written %lld: the file "
                            "is not the run's",
                            f.path().c_str(), f.count(), step, records));
  try {
    // A file with the right count is still cut when it is not whole, so that appending starts at a
    // record boundary.
    if (f.count() > records || !f.whole()) f.truncate(records);
  } catch (const ns48::RecordFileError& e) {
    throw WriteError(e.what());
  }
}

// The summary is written only after a complete backward pass, so its existence is enough of a
// mark.
bool pass_done(const Options& o) { return fs::exists(path_in(o.out_dir, kClvSummaryFile)); }

bool wants_bases(const ClvOptions& c) { return !c.vectors.empty(); }

// The error code is ignored on purpose: the results are already written, and a file that does not
// exist is no failure.
void remove_factor_files(const Options& o) {
  std::error_code ec;
  for (const char* name : {kClvFactorsFile, kClvBasesFile}) fs::remove(path_in(o.out_dir, name), ec);
}

// The running statistics of one angle over the window, in degrees.
struct AngleStatistics {
  ns48::SeriesStatistics series;
  std::array<long long, kHistogramBins> histogram{};
  // Each starts at the opposite end of the range, so the first angle replaces both.
  double smallest = 90.0, largest = 0.0;

  void add(double radians) {
    const double degrees = radians * kDegree;
    series.add(degrees);
    // An angle of 89.3 falls in bin 89; exactly 90 would index bin 90 and is put in bin 89 too.
    // Only the upper end is clamped, so angles must not be negative.
    histogram[std::min(kHistogramBins - 1, static_cast<int>(degrees))] += 1;
    smallest = std::min(smallest, degrees);
    largest = std::max(largest, degrees);
  }
};

json angle_json(const AngleStatistics& a, long long every_steps) {
  // The series counts in points; the conversion by the point interval gives tau_int in time units.
  json j = estimate_json(in_time_units(a.series.estimate(), every_steps));
  j["smallest"] = a.smallest;
  j["largest"] = a.largest;
  j["histogram"] = a.histogram;
  return j;
}

// The leading significantly positive and the trailing significantly
// negative exponents of the run's Lyapunov spectrum.
std::pair<int, int> split_spectrum(const SpectrumEstimate& e) {
  // Counts from the front and stops at the first exponent that fails, which relies on descending
  // order. A mean of 0.10 with an error of 0.04 passes (0.10 > 0.08), with 0.06 it does not. A NaN
  // error fails the comparison and leaves the vector neutral.
  int unstable = 0, stable = 0;
  while (unstable < kDim && e.exponents[unstable].mean > 2 * e.exponents[unstable].error) ++unstable;
  // Counts from the back; the bound keeps the two groups from sharing a vector.
  while (stable < kDim - unstable && e.exponents[kDim - 1 - stable].mean < -2 * e.exponents[kDim - 1 - stable].error)
    ++stable;
  return {unstable, stable};
}

// A tangent vector (48 real coordinates: 2s is Re u(k_s), 2s + 1 is Im u(k_s))
// as a field, the lower half plane its conjugate mirror.
ns48::Field as_field(const double* v) {
  ns48::Field f;
  for (int s = 0; s < ns48::kModes; ++s) {
    int k1 = 0, k2 = 0;
    ns48::NUMS(&k1, &k2, s);
    f.at(k1, k2) = {v[2 * s], v[2 * s + 1]};
    // A field that is real in space needs u(-k) to be the conjugate of u(k).
    f.at(-k1, -k2) = {v[2 * s], -v[2 * s + 1]};
  }
  return f;
}

// Zero padding makes the names sort by vector and then by time: vector 3 at step 5000 is
// v03-000000005000.state.
std::string vector_snapshot_path(const std::string& dir, int j, long long step) {
  return path_in(path_in(dir, kClvDirectory), format("v%02d-%012lld.state", j, step));
}

// One backward pass over the finished files. The statistics start empty and are only added to, so
// a stopped pass has to be repeated with a new object.
class Backward {
 public:
  Backward(const Options& o, const RunState& s)
      : o_(o),
        c_(o.clv),
        factors_(open_record_file<ns48::FileFactorStore>(path_in(o.out_dir, kClvFactorsFile), kSegment)),
        pass_(o.seed) {
    const RunEstimates e = s.stats.estimate();
    // The dereference relies on check_clv, which refuses --clv without the Lyapunov spectrum.
    std::tie(unstable_, stable_) = split_spectrum(*e.spectra[kLyapunovSpectrum]);
    // The count must match exactly: a surplus is refused like a shortage, since the pass starts
    // from the last factor.
    if (factors_->factors() != clv_factors(c_) || !factors_->file().whole())
      throw UsageError(format("%s holds %lld factors, but the pass needs %lld", factors_->file().path().c_str(),
                              factors_->factors(), clv_factors(c_)));
    if (wants_bases(c_)) {
      bases_ = open_record_file<ns48::RecordFile>(path_in(o.out_dir, kClvBasesFile), kDim * kDim, kSegment);
      if (bases_->count() != bases_in_window(c_) || !bases_->whole())
        throw UsageError(format("%s holds %lld sets, but the pass needs %lld", bases_->path().c_str(),
                                bases_->count(), bases_in_window(c_)));
      fs::create_directories(path_in(o.out_dir, kClvDirectory));
    }
  }

  // False when stopped.
  bool run(const volatile std::sig_atomic_t& stop) {
    const double every = clv_units(c_.every_steps);
    bool stopped = false;
    const int failed = ns48::run_backward_pass(*factors_, clv_window_points(c_), pass_, [&](const ns48::CovariantPoint& p) {
      // Growth over one interval becomes a rate: 0.05 over 0.1 time units is 0.5 per time unit.
      for (int j = 0; j < kDim; ++j) growth_[j].add(p.log_growth[j] / every);
      // The coefficients are enough for angles: the vectors are Q times C, and an orthonormal Q
      // changes no angle. So the sets are read only at snapshot points.
      for (int j = 0; j < kPairs; ++j) pairs_[j].add(ns48::column_angle(p.C, j, kDim - 1 - j));
      // With either subspace empty there is no angle; summary() then writes null.
      if (unstable_ > 0 && stable_ > 0) hyperbolicity_.add(ns48::subspace_angle(p.C, unstable_, stable_));
      if (bases_ && p.point % snapshot_stride(c_) == 0) snapshots(p);
      // Tested after the point has been counted, so a stop takes effect between points.
      stopped = stop != 0;
      return !stopped;
    });
    // Negative means no column degenerated, which is also the case after a stop; `stopped` tells
    // the two apart.
    if (failed >= 0)
      throw DegenerateError(format("the backward pass of the covariant vectors in %s degenerated: column %d of "
                                   "the coefficients has a zero or non-finite length",
                                   o_.out_dir.c_str(), failed));
    return !stopped;
  }

  // Meaningful only after run() has returned true, when the statistics cover the whole window.
  json summary() const {
    json rates = json::array(), errors = json::array(), tau = json::array(), reliable = json::array();
    for (const ns48::SeriesStatistics& g : growth_) {
      const ns48::Estimate e = in_time_units(g.estimate(), c_.every_steps);
      rates.push_back(json_number(e.mean));
      errors.push_back(json_number(e.error));
      tau.push_back(json_number(e.tau_int));
      reliable.push_back(e.reliable);
    }
    json pairs = json::array();
    for (int j = 0; j < kPairs; ++j) {
      json a = angle_json(pairs_[j], c_.every_steps);
      a["j"] = j;
      a["partner"] = kDim - 1 - j;
      pairs.push_back(a);
    }
    const bool split = unstable_ > 0 && stable_ > 0;
    // ordered_json keeps the keys in the order given here. The window starts at the length of the
    // forward transient because that is counted from t = 0.
    return {{"format", "ns48-clv"},
            {"version", kClvFormatVersion},
            {"window",
             {{"start", clv_units(c_.forward_steps)},
              {"end", clv_units(c_.forward_steps + c_.window_steps)},
              {"points", clv_window_points(c_)},
              {"every", clv_units(c_.every_steps)},
              {"forward_transient", clv_units(c_.forward_steps)},
              {"backward_transient", clv_units(c_.backward_steps)}}},
            {"growth_rates", {{"rates", rates}, {"errors", errors}, {"tau_int", tau}, {"reliable", reliable}}},
            {"angle_unit", "degree"},
            {"histogram_bins", format("%d bins of one degree from 0 to 90, the last holding 90", kHistogramBins)},
            {"pair_angles", pairs},
            {"subspaces",
             {{"unstable", unstable_}, {"stable", stable_}, {"neutral", kDim - unstable_ - stable_}, {"rule", kSubspaceRule}}},
            {"hyperbolicity_angle", split ? angle_json(hyperbolicity_, c_.every_steps) : json(nullptr)}};
  }

 private:
  // Called during the pass, before clv.json exists. A stopped pass leaves the files it has
  // written, and the next one comes to the same names.
  void snapshots(const ns48::CovariantPoint& p) {
    std::vector<double> Q(kDim * kDim), V(kDim * kDim);
    // Sets are stored in order of time from point 0, so with a stride of 3 the set of point 6 is
    // record 2.
    bases_->read(p.point / snapshot_stride(c_), Q.data());
    ns48::covariant_vectors(Q.data(), p.C, V.data());
    const long long step = clv_point_step(c_, p.point);
    for (int j : c_.vectors) {
      const std::string comment =
          format("covariant Lyapunov vector %d (unit length) at step %lld\nt ", j, step) + decimal(clv_units(step));
      try {
        ns48::write_state_file(vector_snapshot_path(o_.out_dir, j, step), as_field(V.data() + j * kDim).rows(),
                               comment);
      } catch (const ns48::StateFileError& e) {
        throw WriteError(std::string("cannot write the snapshot ") + e.what());
      }
    }
  }

  // Held by reference, so the options must outlive this object.
  const Options& o_;
  const ClvOptions& c_;
  std::unique_ptr<ns48::FileFactorStore> factors_;
  // Null unless --clv-vectors was given; run() takes that as the sign to write no snapshots.
  std::unique_ptr<ns48::RecordFile> bases_;
  ns48::BackwardPass pass_;
  int unstable_ = 0, stable_ = 0;
  std::array<ns48::SeriesStatistics, kDim> growth_;
  std::array<AngleStatistics, kPairs> pairs_;
  AngleStatistics hyperbolicity_;
};

}  // namespace

ClvRecorder::ClvRecorder(const Options& o, const RunState& s) : c_(o.clv) {
  // Both files stay null, and orthonormalise() then does the plain QR and records nothing.
  if (pass_done(o)) return;
  // When the QR of s.step is still due, its records are not written yet. With the window starting
  // at 1000 and a point every 100, step 1200 then counts as 1199, which is one factor; the pending
  // QR appends the second.
  const long long done = s.qr_due ? s.step - 1 : s.step;
  factors_ = open_record_file<ns48::FileFactorStore>(path_in(o.out_dir, kClvFactorsFile), kSegment);
  cut_back(factors_->file(), factors_written(c_, done), s.step);
  if (wants_bases(c_)) {
    bases_ = open_record_file<ns48::RecordFile>(path_in(o.out_dir, kClvBasesFile), kDim * kDim, kSegment);
    cut_back(*bases_, bases_written(c_, done), s.step);
  }
}

// Outside the pass this is the plain QR. Inside, the triangular factors are multiplied up until a
// point is reached, so the caller must hand in the same product on each call between two points.
int ClvRecorder::orthonormalise(long long step, double* W, double* r, ns48::FactorProduct& product) {
  const long long start = c_.forward_steps, end = clv_point_step(c_, clv_factors(c_));
  // The start is excluded: its QR belongs to the stretch before the window and only supplies the
  // set of point 0. The end is included, as the last factor is written there.
  const bool inside = factors_ && step > start && step <= end;
  if (!inside) {
    const int failed = ns48::qr_orthonormalise(W, r);
    if (failed < 0 && bases_ && step == start) bases_->append(W);
    return failed;
  }
  std::vector<double> R(kDim * kDim), packed(ns48::kPackedUpper);
  const int failed = ns48::qr_orthonormalise_factor(W, R.data());
  // Returns before the product is touched, so a degenerate factor never enters it.
  if (failed >= 0) return failed;
  // The spectrum needs only the diagonal, which the plain QR returns in the same place.
  for (int j = 0; j < kDim; ++j) r[j] = R[j * kDim + j];
  product.multiply(R.data());
  try {
    // With a point every 4 QRs, three calls leave here and the fourth writes the product of all
    // four factors.
    if ((step - start) % c_.every_steps != 0) return -1;
    product.packed(packed.data());
    factors_->append_factor(packed.data());
    // Without the reset, the next record would span more than one interval.
    product.reset();
    const long long k = (step - start) / c_.every_steps;
    // k is at least 1 here, as point 0 was handled above. The backward transient gets factors but
    // no sets; bases_written() counts by the same rule.
    if (bases_ && k < clv_window_points(c_) && k % snapshot_stride(c_) == 0) bases_->append(W);
  } catch (const ns48::RecordFileError& e) {
    throw WriteError(e.what());
  }
  return -1;
}

// Must precede a checkpoint that counts these records, since cut_back() refuses a file that holds
// fewer.
void ClvRecorder::flush() {
  try {
    if (factors_) factors_->file().flush();
    if (bases_) bases_->flush();
  } catch (const ns48::RecordFileError& e) {
    throw WriteError(e.what());
  }
}

bool run_clv_backward(const Options& o, const RunState& s, const volatile std::sig_atomic_t& stop) {
  if (!pass_done(o)) {
    Backward pass(o, s);
    if (!pass.run(stop)) return false;
    // Written before the factor files are removed: if the process ends in between, the next call
    // finds the summary and has only the removal left.
    write_file_atomically(path_in(o.out_dir, kClvSummaryFile), pass.summary().dump(1) + "\n");
  }
  if (!o.clv.keep_factors) remove_factor_files(o);
  return true;
}

// The text spells out 0 ... 23, 47 - j and 90 bins, so it must follow any change of kPairs, kDim
// or kHistogramBins.
std::string clv_readme(const Options& o) {
  if (!o.clv.on) return {};
  const ClvOptions& c = o.clv;
  // The c_str() pointers are to temporaries, which live until this whole statement ends.
  std::string t = format(
      "clv.json     the covariant Lyapunov vectors of the window t = %s ... %s, a point every\n"
      "             %s (forward transient %s from t = 0, backward transient\n"
      "             %s after the window), written when the run ends: growth_rates,\n"
      "             the time averages of the logarithmic growth of each vector, per time unit\n"
      "             (they equal the Lyapunov exponents); pair_angles, for j = 0 ... 23, the\n"
      "             angle in degrees between vectors j and 47 - j at the points: mean, error,\n"
      "             tau_int in time units, smallest, largest and a histogram of 90 bins of one\n"
      "             degree; hyperbolicity_angle, the smallest angle between the unstable and\n"
      "             the stable subspace (subspaces: how many vectors each holds and why), null\n"
      "             when either is empty.\n",
      decimal(clv_units(c.forward_steps)).c_str(), decimal(clv_units(c.forward_steps + c.window_steps)).c_str(),
      time_units(c.every_steps).c_str(), time_units(c.forward_steps).c_str(), time_units(c.backward_steps).c_str());
  t += std::string(
      "clv.factors  during the run: the upper-triangular factors of the Lyapunov vectors' QRs, one\n"
      "             product per point of the pass (doubles in the machine's byte order), which\n"
      "             the backward pass reads from the end; ") +
       (c.keep_factors ? "kept (--clv-keep-factors).\n" : "removed when the pass is done.\n");
  // The sets share the fate of the factors, because remove_factor_files() takes both.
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
