/*
 * Makes the starting state of a run, counts the steps and QR intervals its averages include, and
 * turns a run into checkpoint text and back. checkpoint_text writes one record per line: the
 * options first, then the state and the statistics, and at the end the checksum and "end".
 * CheckpointReader stores each record straight into the run's own state while noting what it has
 * seen; the checksum, the completeness and the counts are checked after the last record. A read
 * that throws can therefore leave the run partly overwritten, and its state must not be used.
 */
#include "run_state.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>

#include "attractor_state.h"
#include "run_file_io.h"
#include "text.h"

namespace simulate {
namespace {

constexpr const char* kCheckpointMagic = "ns48-checkpoint";
// 1: no record of the options; 2: "option" records, the run's recipe_lines();
// 3: "scope" records, the statistics of every average ("stat"), the length
// of shells; no plain sums; 4: the Lyapunov vectors ("lyapunov-vector") and
// their open QR interval ("qr-interval"), the lengths of the convergence
// tables, sigma from contraction_rate and averaged by the trapezoid rule;
// 5: the checksum of the content ("checksum", just before "end").
constexpr int kCheckpointVersion = 5;
// Format 4 is still read. It has no checksum, and a "checksum" record in it is refused as
// unexpected.
constexpr int kFirstVersionWithChecksum = 5;
constexpr const char* kChecksumKey = "checksum";
constexpr const char* kOptionKey = "option";
constexpr const char* kLocalVectorKey = "w";
constexpr const char* kLyapunovVectorKey = "lyapunov-vector";
constexpr const char* kClvProductKey = "clv-product";
// The stream of the seed that draws the starting Lyapunov vectors, apart
// from the one of the random initial state.
constexpr unsigned kLyapunovStream = 0x4c79;

bool in_upper_half(int k1, int k2) { return k1 > 0 || (k1 == 0 && k2 > 0); }

// Sets a mode and its opposite together, so that the two stay conjugates of each other. Setting
// just one of them would break that symmetry.
void set_mode_pair(ns48::Field& u, int k1, int k2, ns48::complex z) {
  u.at(k1, k2) = z;
  u.at(-k1, -k2) = ns48::CoCo(z);
}

// A mode that holds energy or enstrophy has to start at its target, so the state is scaled to it;
// a mode that holds nothing keeps the size it was given.
void rescale_for_mode(ns48::Field& u, const Options& o) {
  switch (ns48::held_quantity(o.mode)) {
    case ns48::Held::kEnergy: ns48::riscalak(u.rows(), o.energy_target); break;
    case ns48::Held::kEnstrophy: ns48::riscala(u.rows(), o.enstrophy_target); break;
    case ns48::Held::kNothing: break;
  }
}

void attractor_state(ns48::Field& u) {
  for (const ShippedMode& m : kAttractorModes) set_mode_pair(u, m.k1, m.k2, {m.re, m.im});
}

// mt19937_64 and the 53-bit mapping are fixed by the standard, so a seed
// gives the same state with every compiler and library.
void random_state(ns48::Field& u, unsigned seed) {
  std::mt19937_64 gen(seed);
  // The shift keeps the top 53 bits, as many as a double holds exactly, and the result lies in
  // [-0.5, 0.5). A draw of 2^63 becomes 2^52, then 0.5, then 0.
  auto uniform = [&gen] { return static_cast<double>(gen() >> 11) * 0x1p-53 - 0.5; };
  for (int k1 = 0; k1 <= ns48::N; ++k1)
    for (int k2 = -ns48::N; k2 <= ns48::N; ++k2) {
      // Skipped modes draw no number. At N = 3 the 24 modes of the upper half take 48 draws;
      // changing the loops, this test or the order of re and im would change the state that a seed
      // gives.
      if (!in_upper_half(k1, k2)) continue;
      const double re = uniform();
      const double im = uniform();
      set_mode_pair(u, k1, k2, {re, im});
    }
  ns48::riscala(u.rows(), ns48::EN);
}

// Random rows, orthonormalised: like the random state, the same for a seed
// with every compiler and library (seed_seq's mixing is fixed too).
void lyapunov_start(std::vector<double>& W, unsigned seed) {
  std::seed_seq sequence{seed, kLyapunovStream};
  std::mt19937_64 gen(sequence);
  for (double& x : W) x = static_cast<double>(gen() >> 11) * 0x1p-53 - 0.5;
  std::vector<double> r(kDim);
  // A negative result means success. What the call leaves in r is dropped, since just the
  // orthonormal rows are wanted.
  if (ns48::qr_orthonormalise(W.data(), r.data()) >= 0)
    throw std::logic_error("the random starting set of the Lyapunov vectors is degenerate");
}

ns48::Field state_file(const std::string& path) {
  try {
    return ns48::read_state_file(path, kCheckpointMagic);
  } catch (const ns48::StateFileError& e) {
    throw UsageError(std::string("state file ") + e.what());
  }
}

// The reader refuses what is not finite: the writer never writes it.
void put(std::string& out, double x) {
  if (!std::isfinite(x)) throw NonFiniteError("a value of the checkpoint is not finite");
  // "%a" writes the double in hexadecimal, so the reader gets back exactly the same bits and a
  // resumed run starts from the same numbers; 0.5 is written as 0x1p-1.
  out += format(" %a", x);
}

// One record "KEY r w_r0 ... w_r47" per row of a set of vectors (at N = 3).
void put_vectors(std::string& out, const char* key, const std::vector<double>& W, int rows, int columns) {
  for (int r = 0; r < rows; ++r) {
    out += format("%s %d", key, r);
    // The rows lie one after another: with 48 columns, row 2 and column 5 are W[101].
    // CheckpointReader::vector uses the same layout.
    for (int c = 0; c < columns; ++c) put(out, W[r * columns + c]);
    out += '\n';
  }
}

// The 64-bit FNV-1a hash of `text`: a change of any byte, a hand edit or
// a damaged disk, changes it with all but certainty (it guards against
// accidents, not against someone who recomputes it).
std::uint64_t checksum(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325u;
  // The bytes are taken as unsigned char, because a signed char would extend its sign into the
  // hash for bytes above 127. The product wraps modulo 2^64 by design of the hash.
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3u;
  return h;
}

std::string checksum_record(std::string_view text) {
  return format("%s %016llx\n", kChecksumKey, static_cast<unsigned long long>(checksum(text)));
}

// A checkpoint of a format with a checksum ends in the record of the
// checksum of all before it, then "end".
void check_checksum(const std::string& path, const std::string& text) {
  const std::string end = "end\n";
  // The last line that starts with the key is the record. In "a\nchecksum X\nend\n" the break
  // before it is at 1, so the record starts at 2 and the text covered is "a\n", its line break
  // included. The comparison runs to the end of the text, so anything added after "end" fails too.
  const size_t at = text.rfind(std::string("\n") + kChecksumKey + " ");
  const size_t record = at == std::string::npos ? 0 : at + 1;
  const std::string_view covered(text.data(), record);
  if (at == std::string::npos || text.compare(record, std::string::npos, checksum_record(covered) + end) != 0)
    throw UsageError(path +
                     ": its content does not match its checksum: the checkpoint was changed or damaged after "
                     "simulate wrote it, and the run cannot continue from it. Restore the file, or start a new "
                     "run from a snapshot (--state)");
}

std::string quoted(const std::string& text) {
  // As a JSON string the text stays on one line, with its line breaks escaped. The replace handler
  // substitutes bytes that are not valid UTF-8, where the default one would throw and stop the
  // checkpoint.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads the checkpoint records into `s`, counting what it found so that a
// missing record is caught as surely as a malformed one.
class CheckpointReader {
 public:
  CheckpointReader(const CheckpointTarget& t, const Options& o) : s_(t), o_(o) {
    // Maps each average's name to the run's own statistics object, so a "stat" record is restored
    // in place. The names depend on the spectra and the mode of this run.
    s_.stats.for_each_series([this](const std::string& name, ns48::SeriesStatistics& x) { series_[name] = &x; });
  }

  void read(const ns48::Record& r) {
    const std::string& k = r.key();
    if (k == kCheckpointMagic) return header(r);
    if (version_ == 0) r.fail("not a checkpoint (no 'ns48-checkpoint' header)");
    // Options are collected until the first record of another kind, which triggers check_recipe.
    // An "option" record after that point falls through to the refusal at the end. The records of
    // a spectrum or of the covariant vectors fall through likewise when this run's options do not
    // ask for them.
    if (k == kOptionKey && !recipe_checked_) return option(r);
    // The options come first: compare them before the records they shape.
    if (!recipe_checked_) check_recipe(r);
    if (k == "scope") return scope(r);
    if (k == "scope-differed") return differed(r);
    if (k == "step") return step(r);
    if (k == "u") return mode(r);
    if (k == "lengths") return lengths(r);
    if (k == "block") return block(r);
    if (k == "stat") return statistics(r);
    if (k == kLocalVectorKey && has_local(o_.spectra)) return vector(r, *s_.local, kDim, local_rows_);
    if (k == kLyapunovVectorKey && has_lyapunov(o_.spectra))
      return vector(r, *s_.lyapunov, s_.lyapunov_rows, lyapunov_rows_);
    if (k == "qr-interval" && has_lyapunov(o_.spectra)) return interval(r);
    if (k == kClvProductKey && o_.clv.on) return vector(r, clv_product_, kDim, clv_rows_);
    if (k == kChecksumKey && version_ >= kFirstVersionWithChecksum) {
      // Just the presence is noted here, because the value covers the raw text, which
      // check_checksum compares as a whole.
      checksum_seen_ = true;
      return;
    }
    if (k == "end") {
      end_seen_ = true;
      return;
    }
    r.fail("unexpected record '" + k + "'");
  }

  bool has_checksum() const { return version_ >= kFirstVersionWithChecksum; }

  void check_complete(const std::string& path) const {
    // Sizes are enough for this test: the sets hold accepted entries without duplicates, so equal
    // sizes mean that none is missing. For example, restored_ contains names from series_ alone.
    const bool complete = version_ != 0 && recipe_checked_ && scopes_.size() == std::size(kScopeFields) &&
                          step_seen_ && lengths_seen_ && block_seen_ && end_seen_ && modes_.size() == s_.modes &&
                          restored_.size() == series_.size() &&
                          (!has_local(o_.spectra) || local_rows_.size() == kDim) &&
                          (!has_lyapunov(o_.spectra) ||
                           (lyapunov_rows_.size() == static_cast<size_t>(s_.lyapunov_rows) && interval_seen_)) &&
                          (version_ < kFirstVersionWithChecksum || checksum_seen_) &&
                          (!o_.clv.on || clv_rows_.size() == kDim);
    if (!complete) throw UsageError(path + ": incomplete checkpoint");
    // The product is handed over once all its rows are known to be there. The three checks below
    // compare with the step, so they too have to wait until the records are complete.
    if (o_.clv.on) s_.clv_product->restore(clv_product_);
    check_block(path);
    check_interval(path);
    check_counts(path);
  }

 private:
  void header(const ns48::Record& r) {
    r.expect_size(2);
    const long long v = r.integer(1);
    const char* finish =
        "Finish the run with the simulate that started it, or start a new run from this state (--state)";
    if (v >= 1 && v < 3)
      r.fail(format("checkpoint format %lld was written by an earlier simulate, which kept no statistics of "
                    "the averages; this simulate cannot continue it without losing their errors. %s",
                    v, finish));
    if (v == 3)
      r.fail(format("checkpoint format 3 was written by an earlier simulate, which wrote the local spectrum to "
                    "'spectrum', had no Lyapunov spectrum and took sigma from jacob; this simulate (format %d) "
                    "cannot continue it as that simulate would have. %s",
                    kCheckpointVersion, finish));
    if (v < 1 || v > kCheckpointVersion)
      r.fail(format("checkpoint format %lld is unknown to this simulate, which reads format %d", v,
                    kCheckpointVersion));
    version_ = static_cast<int>(v);
  }
  void option(const ns48::Record& r) { recipe_.push_back(r.rest()); }
  void scope(const ns48::Record& r) {
    const std::string rest = r.rest();
    const size_t space = rest.find(' ');
    const std::string name = rest.substr(0, space);
    const ScopeField* field = nullptr;
    for (const ScopeField& f : kScopeFields)
      if (name == f.name) field = &f;
    // This test comes before the text is taken: without a space, space + 1 would wrap to 0 and the
    // name itself would be parsed as the text.
    if (field == nullptr || space == std::string::npos) r.fail("expected 'scope NAME \"TEXT\"'");
    if (!scopes_.insert(name).second) r.fail("scope " + name + " given twice");
    try {
      s_.scope.start.*field->member = nlohmann::json::parse(rest.substr(space + 1)).get<std::string>();
    } catch (const nlohmann::json::exception&) {
      r.fail("scope " + name + ": expected a quoted text");
    }
  }
  void differed(const ns48::Record& r) {
    // The record is optional, since the writer leaves it out when no name differs; check_complete
    // does not ask for it.
    for (size_t i = 1; i < r.size(); ++i) s_.scope.differed.insert(r.word(i));
  }
  void step(const ns48::Record& r) {
    r.expect_size(2);
    s_.step = nonnegative(r, 1);
    step_seen_ = true;
  }
  void mode(const ns48::Record& r) {
    r.expect_size(5);
    const long long k1 = r.integer(1), k2 = r.integer(2);
    // The range is checked on the long long values, before they are narrowed to int, so a huge
    // number cannot wrap round into the window.
    if (std::abs(k1) > s_.window || std::abs(k2) > s_.window)
      r.fail(format("mode (%lld,%lld) lies outside the window", k1, k2));
    if (!modes_.insert({k1, k2}).second) r.fail("mode given twice");
    if (!s_.set_mode(static_cast<int>(k1), static_cast<int>(k2), r.real(3), r.real(4)))
      r.fail(format("mode (%lld,%lld) is not one this run's checkpoint holds", k1, k2));
  }
  void lengths(const ns48::Record& r) {
    r.expect_size(6);
    // The order is that of checkpoint_text: series, observables, shells, then the local and the
    // Lyapunov convergence table. The two must change together.
    s_.lengths = {nonnegative(r, 1), nonnegative(r, 2), nonnegative(r, 3), {nonnegative(r, 4), nonnegative(r, 5)}};
    lengths_seen_ = true;
  }
  void block(const ns48::Record& r) {
    r.expect_size(3);
    s_.block_steps = nonnegative(r, 1);
    s_.block_sigma = r.real(2);
    block_seen_ = true;
  }
  void statistics(const ns48::Record& r) {
    if (r.size() < 2) r.fail("expected 'stat NAME STATISTICS'");
    const auto it = series_.find(r.word(1));
    if (it == series_.end()) r.fail("no average of this run is called '" + r.word(1) + "'");
    if (!restored_.insert(r.word(1)).second) r.fail("the statistics of " + r.word(1) + " are given twice");
    const std::string rest = r.rest();
    try {
      *it->second = ns48::SeriesStatistics::restore(rest.substr(rest.find(' ') + 1));
    } catch (const std::invalid_argument& e) {
      r.fail(e.what());
    }
  }
  // Serves three sets of vectors; the caller passes the matrix, its number of rows and the set of
  // rows seen so far. The range is tested before the insert, so a bad index neither enters the set
  // nor reaches W.
  void vector(const ns48::Record& r, std::vector<double>& W, int count, std::set<int>& rows) const {
    const int d = s_.columns;
    r.expect_size(2 + static_cast<size_t>(d));
    const long long row = r.integer(1);
    if (row < 0 || row >= count || !rows.insert(static_cast<int>(row)).second) r.fail("bad vector index");
    for (int c = 0; c < d; ++c) W[row * d + c] = r.real(2 + c);
  }
  void interval(const ns48::Record& r) {
    r.expect_size(3);
    s_.interval_sigma = r.real(1);
    const long long due = r.integer(2);
    if (due != 0 && due != 1) r.fail("the QR is due (1) or not (0), got " + r.word(2));
    s_.qr_due = due == 1;
    interval_seen_ = true;
  }

  static long long nonnegative(const ns48::Record& r, size_t i) {
    const long long v = r.integer(i);
    if (v < 0) r.fail("'" + r.key() + "' must not be negative, got " + r.word(i));
    return v;
  }

  long long counted() const { return counted_steps(s_.step, o_); }

  // The open series block holds the counted steps since the last record.
  void check_block(const std::string& path) const {
    // With 1234 counted steps and blocks of 100, the open block must hold 34.
    const long long expected = counted() % o_.block;
    if (s_.block_steps != expected)
      throw UsageError(format("%s: the open series block holds %lld steps, but step %lld with blocks of %lld "
                              "steps leaves %lld",
                              path.c_str(), s_.block_steps, s_.step, o_.block, expected));
  }

  // A QR is due only at the end of an interval.
  void check_interval(const std::string& path) const {
    // Step 0 is excluded by itself, because 0 is a multiple of the interval although no interval
    // has ended there.
    if (s_.qr_due && (s_.step == 0 || s_.step % ns48::QR_INTERVAL != 0))
      throw UsageError(format("%s: a QR of the Lyapunov vectors is due at step %lld, which ends no QR interval of "
                              "%d steps",
                              path.c_str(), s_.step, ns48::QR_INTERVAL));
  }

  // Every estimator has one sample per counted step, those of the Lyapunov
  // spectrum one per counted QR interval.
  void check_counts(const std::string& path) const {
    for (const auto& [name, x] : series_) {
      const bool per_interval = name.starts_with("lyapunov.");
      const long long expected = per_interval ? counted_intervals(s_.step, s_.qr_due, o_) : counted();
      if (x->estimate().count != expected)
        throw UsageError(format("%s: the statistics of %s hold %lld samples, but step %lld after a transient "
                                "of %lld steps has counted %lld %s",
                                path.c_str(), name.c_str(), x->estimate().count, s_.step, o_.transient_steps,
                                expected, per_interval ? "QR intervals" : "steps"));
    }
  }

  // Called at the first record after the options.
  void check_recipe(const ns48::Record& r) {
    recipe_checked_ = true;
    const std::vector<std::string> now = recipe_lines(o_);
    // Runs to the longer of the two lists, so a line missing on either side shows up as "nothing"
    // against the other's text. The first difference ends the read.
    for (size_t i = 0; i < std::max(now.size(), recipe_.size()); ++i) {
      const std::string recorded = i < recipe_.size() ? "'" + recipe_[i] + "'" : "nothing";
      const std::string found = i < now.size() ? "'" + now[i] + "'" : "nothing";
      if (recorded != found)
        r.fail("the run's options file has " + found + " where this checkpoint recorded " + recorded +
               ": the file was changed after the run started; restore it (only the counted time may change, "
               "with --resume --steps or --duration)");
    }
  }

  CheckpointTarget s_;
  const Options& o_;
  int version_ = 0;
  bool recipe_checked_ = false;
  bool step_seen_ = false, lengths_seen_ = false, block_seen_ = false, interval_seen_ = false, end_seen_ = false,
       checksum_seen_ = false;
  std::vector<std::string> recipe_;
  // Each of these sets does two jobs: a second insert of the same entry reveals a duplicate, and
  // the final size tells check_complete whether something is missing.
  std::set<std::string> scopes_;
  std::set<std::pair<long long, long long>> modes_;
  std::set<int> local_rows_, lyapunov_rows_, clv_rows_;
  std::vector<double> clv_product_ = std::vector<double>(kDim * kDim);
  std::map<std::string, ns48::SeriesStatistics*> series_;
  std::set<std::string> restored_;
};

}  // namespace

// Prepares the forcing, the statistics and the starting Lyapunov vectors. The velocity field is
// left to initial_state or read_checkpoint; on a resume the vectors drawn here are overwritten by
// the recorded ones.
RunState::RunState(const Options& o) : stats(o.spectra, o.mode), scope{ns48::reproducibility_scope(), {}} {
  for (const ForcedMode& f : o.forcing) set_mode_pair(F, f.k1, f.k2, {f.re, f.im});
  if (has_lyapunov(o.spectra)) lyapunov_start(lyapunov, o.seed);
}

// After a transient of 300 steps, step 1000 has 700 counted steps; up to and including step 300
// the count is 0.
long long counted_steps(long long step, const Options& o) { return step > o.transient_steps ? step - o.transient_steps : 0; }
long long counted_steps(const RunState& s, const Options& o) { return counted_steps(s.step, o); }

long long counted_intervals(long long step, bool qr_due, const Options& o) {
  constexpr long long q = ns48::QR_INTERVAL;
  // Rounds up, so an interval that straddles the end of the transient is left out. Were q 10 and
  // the transient 25 steps, first would be 3, the interval starting at step 30. At step 60 six
  // intervals have ended and three count; with the last QR still due, five are done and two count.
  const long long first = (o.transient_steps + q - 1) / q;  // the first interval that starts after the transient
  const long long done = step / q - (qr_due ? 1 : 0);
  return done > first ? done - first : 0;
}
long long counted_intervals(const RunState& s, const Options& o) { return counted_intervals(s.step, s.qr_due, o); }

// `step` is the end of an interval, so its start is compared with the transient. The rule has to
// agree with counted_intervals, or check_counts would refuse the run's own checkpoints: with q =
// 10 and a transient of 25, the interval ending at 40 counts and the one ending at 30 does not.
bool interval_counted(long long step, const Options& o) { return step - ns48::QR_INTERVAL >= o.transient_steps; }

void initial_state(ns48::Field& u, const Options& o) {
  switch (o.initial) {
    case InitialState::kRandom:
      random_state(u, o.seed);
      break;
    case InitialState::kFile:
      // The field from the file replaces u as a whole, whereas the other two cases set single
      // modes and leave the rest of u as it was passed. All three are rescaled afterwards, so a
      // state from a file also starts at the target.
      u = state_file(o.state_file);
      break;
    case InitialState::kAttractor:
      attractor_state(u);
      break;
  }
  rescale_for_mode(u, o);
}

const char* checkpoint_magic() { return kCheckpointMagic; }
int checkpoint_format_version() { return kCheckpointVersion; }

std::string state_record(int k1, int k2, double re, double im) {
  std::string out = format("u %d %d", k1, k2);
  put(out, re);
  put(out, im);
  return out + '\n';
}

namespace {

// Every mode of the window, (0, 0) and the lower half plane included.
std::string state_records(const RunState& s) {
  std::string out;
  // At N = 3 this gives 7 * 7 = 49 records, the number read_checkpoint requires of a run. The
  // lower half could be derived from the upper, but the reader counts it as well.
  for (int k1 = -ns48::N; k1 <= ns48::N; ++k1)
    for (int k2 = -ns48::N; k2 <= ns48::N; ++k2) out += state_record(k1, k2, s.u.at(k1, k2).re, s.u.at(k1, k2).im);
  return out;
}

}  // namespace

std::string checkpoint_text(const CheckpointContent& c, const Options& o) {
  std::string out = format("%s %d\n", kCheckpointMagic, kCheckpointVersion);
  // The options must stay in front of the other records, because the reader compares them as soon
  // as it meets a record of another kind.
  for (const std::string& line : recipe_lines(o)) out += std::string(kOptionKey) + " " + line + "\n";
  for (const ScopeField& f : kScopeFields) out += std::string("scope ") + f.name + " " + quoted(c.scope.start.*f.member) + "\n";
  if (!c.scope.differed.empty()) {
    out += "scope-differed";
    for (const std::string& name : c.scope.differed) out += " " + name;
    out += "\n";
  }
  out += format("step %lld\n", c.step);
  out += c.state;
  const OutputLengths& n = c.lengths;
  out += format("lengths %lld %lld %lld %lld %lld\n", n.series, n.observables, n.shells,
                n.convergence[kLocalSpectrum], n.convergence[kLyapunovSpectrum]);
  out += format("block %lld", c.block_steps);
  put(out, c.block_sigma);
  out += '\n';
  // The estimators may hold nan or inf (a sum that overflowed): their
  // reader takes them as written.
  c.stats.for_each_series(
      [&out](const std::string& name, const ns48::SeriesStatistics& x) { out += "stat " + name + " " + x.save() + "\n"; });
  if (has_local(o.spectra)) put_vectors(out, kLocalVectorKey, *c.local, kDim, kDim);
  if (has_lyapunov(o.spectra)) {
    put_vectors(out, kLyapunovVectorKey, *c.lyapunov, c.lyapunov_rows, c.columns);
    out += "qr-interval";
    put(out, c.interval_sigma);
    out += format(" %d\n", c.qr_due ? 1 : 0);
  }
  if (o.clv.on && c.clv_product != nullptr) put_vectors(out, kClvProductKey, *c.clv_product, kDim, kDim);
  // The checksum covers all the text so far, so a new record has to be added above this line.
  // "end" follows it as the mark that the text was not cut short.
  out += checksum_record(out);
  out += "end\n";
  return out;
}

std::string checkpoint_text(const RunState& s, const Options& o) {
  // The content points at the vectors inside `s` instead of owning them, so it is used within this
  // call, while `s` is alive. The state is passed as finished text.
  return checkpoint_text({s.step, s.lengths, s.block_steps, s.block_sigma, s.interval_sigma, s.qr_due, s.stats,
                          s.scope, state_records(s), &s.w, &s.lyapunov, kDim, kDim,
                          o.clv.on ? &s.clv_product.product() : nullptr},
                         o);
}

void read_checkpoint(const std::string& path, const std::string& text, const CheckpointTarget& t, const Options& o) {
  CheckpointReader reader(t, o);
  try {
    ns48::for_each_record_in(path, text, [&reader](const ns48::Record& r) { reader.read(r); });
  } catch (const ns48::StateFileError& e) {
    throw UsageError(std::string("checkpoint ") + e.what());
  }
  // A checkpoint of format 4, without a checksum, is taken as it is: its
  // table lengths are still checked to end whole records.
  if (reader.has_checksum()) check_checksum(path, text);
  reader.check_complete(path);
}

void read_checkpoint(const std::string& path, RunState& s, const Options& o) {
  const std::string text = read_input_file(path, ns48::kRecordFileLimits, ns48::Links::refuse);
  // The target refers to the members of `s`, so reading fills the run directly. 49 is the number
  // of modes in the window at N = 3, and the function for a mode accepts each one, as the reader
  // has already checked the window.
  const CheckpointTarget target{s.step, s.lengths, s.block_steps, s.block_sigma, s.interval_sigma, s.qr_due,
                                s.stats, s.scope, ns48::N, 49,
                                [&s](int k1, int k2, double re, double im) {
                                  s.u.at(k1, k2) = {re, im};
                                  return true;
                                },
                                kDim, &s.w, &s.lyapunov, kDim, &s.clv_product};
  try {
    read_checkpoint(path, text, target, o);
    ns48::read_state_text(path, text, kCheckpointMagic);  // the library's checks of the state: energy and enstrophy finite and positive
  } catch (const ns48::StateFileError& e) {
    throw UsageError(std::string("checkpoint ") + e.what());
  }
}

}  // namespace simulate
