#include "run_state.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <set>
#include <sstream>

#include "attractor_state.h"
#include "text.h"

namespace simulate {
namespace {

constexpr const char* kCheckpointMagic = "ns48-checkpoint";
// 1: no record of the options; 2: "option" records, the run's recipe_lines().
constexpr int kCheckpointVersion = 2;
constexpr const char* kOptionKey = "option";

bool in_upper_half(int k1, int k2) { return k1 > 0 || (k1 == 0 && k2 > 0); }
bool in_window(long long k1, long long k2) {
  return k1 >= -ns48::N && k1 <= ns48::N && k2 >= -ns48::N && k2 <= ns48::N;
}

void rescale_for_mode(const Field& u, int mode) {
  if (mode == 3)
    ns48::riscalak(u.get(), ns48::Ee);
  else
    ns48::riscala(u.get(), ns48::EN);
}

// One line of a state file or checkpoint, split into white-space tokens.
class Record {
 public:
  Record(const std::string& name, int number, const std::string& line)
      : name_(name), number_(number), line_(line) {
    std::istringstream in(line);
    for (std::string t; in >> t;) tokens_.push_back(t);
  }
  bool blank() const { return tokens_.empty() || tokens_[0][0] == '#'; }
  const std::string& key() const { return tokens_[0]; }
  // The line after its key and one space, as written.
  std::string rest() const { return line_.size() > key().size() + 1 ? line_.substr(key().size() + 1) : ""; }
  void expect_size(size_t n) const {
    if (tokens_.size() != n) fail("'" + key() + "' needs " + std::to_string(n - 1) + " values");
  }
  long long integer(size_t i) const {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(tokens_[i].c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE) fail("'" + tokens_[i] + "' is not an integer");
    return v;
  }
  long long nonnegative(size_t i) const {
    const long long v = integer(i);
    if (v < 0) fail("'" + key() + "' must not be negative, got " + tokens_[i]);
    return v;
  }
  double real(size_t i) const {
    char* end = nullptr;
    const double v = std::strtod(tokens_[i].c_str(), &end);
    if (*end != '\0' || !std::isfinite(v)) fail("'" + tokens_[i] + "' is not a finite number");
    return v;
  }
  [[noreturn]] void fail(const std::string& what) const {
    throw UsageError(name_ + " line " + std::to_string(number_) + ": " + what);
  }

 private:
  std::string name_;
  int number_;
  std::string line_;
  std::vector<std::string> tokens_;
};

std::vector<Record> read_records(std::istream& in, const std::string& name) {
  std::vector<Record> records;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    Record r(name, number, line);
    if (!r.blank()) records.push_back(std::move(r));
  }
  return records;
}

std::vector<Record> read_record_file(const std::string& path, const char* what) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw UsageError(std::string(what) + " " + path + " is a directory, not a file");
  errno = 0;
  std::ifstream in(path);
  if (!in)
    throw UsageError(std::string("cannot open ") + what + " " + path + (errno ? std::string(": ") + std::strerror(errno) : ""));
  return read_records(in, path);
}

// A "u k1 k2 re im" record: the mode after checking that it lies in the window.
std::pair<int, int> mode_of(const Record& r) {
  r.expect_size(5);
  const long long k1 = r.integer(1), k2 = r.integer(2);
  if (!in_window(k1, k2)) r.fail("mode (" + std::to_string(k1) + "," + std::to_string(k2) + ") lies outside the window");
  return {static_cast<int>(k1), static_cast<int>(k2)};
}

bool is_zero(const Field& u) {
  for (int k1 = -ns48::N; k1 <= ns48::N; ++k1)
    for (int k2 = -ns48::N; k2 <= ns48::N; ++k2)
      if (u.at(k1, k2).re != 0.0 || u.at(k1, k2).im != 0.0) return false;
  return true;
}

// A state the equations can start from: its energy and enstrophy are
// finite and positive (the friction coefficients divide by them).
void check_state_size(const Field& u, const std::string& name) {
  double E = 0.0, En = 0.0;
  ns48::EE(u.get(), &E, &En);
  if (!std::isfinite(E) || !std::isfinite(En))
    throw UsageError(format("%s: the state's energy (%g) or enstrophy (%g) is not finite: its values are too large",
                            name.c_str(), E, En));
  if (E > 0.0 && En > 0.0) return;
  if (is_zero(u)) throw UsageError(name + ": the state is zero");
  throw UsageError(name + ": the state's energy underflows to zero: its values are too small");
}

// The upper half plane from "u" records, mirrored; the other records of a
// checkpoint are skipped.
void read_state_records(const Field& u, const std::vector<Record>& records, const std::string& name, int mode) {
  static const std::set<std::string> checkpoint_keys = {kCheckpointMagic, kOptionKey, "step", "lengths", "sums",
                                                        "block", "lsum", "w", "end"};
  ns48::zero(u.get());
  std::set<std::pair<int, int>> seen;
  for (const Record& r : records) {
    if (checkpoint_keys.count(r.key())) continue;
    if (r.key() != "u") r.fail("unknown record '" + r.key() + "' (expected 'u k1 k2 re im')");
    const auto [k1, k2] = mode_of(r);
    if (!seen.insert({k1, k2}).second) r.fail("mode given twice");
    if (!in_upper_half(k1, k2)) continue;  // rebuilt from the upper half plane
    u.at(k1, k2) = {r.real(3), r.real(4)};
    u.at(-k1, -k2) = ns48::CoCo(u.at(k1, k2));
  }
  for (int s = 0; s < kDim / 2; ++s) {
    int k1 = 0, k2 = 0;
    ns48::NUMS(&k1, &k2, s);
    if (!seen.count({k1, k2}))
      throw UsageError(name + ": mode (" + std::to_string(k1) + "," + std::to_string(k2) + ") is missing");
  }
  check_state_size(u, name);
  if (mode == 1 || mode == 3) rescale_for_mode(u, mode);
}

void random_state(const Field& u, unsigned seed, int mode) {
  // mt19937_64 and the 53-bit mapping are fixed by the standard, so a seed
  // gives the same state with every compiler and library.
  std::mt19937_64 gen(seed);
  auto uniform = [&gen] { return static_cast<double>(gen() >> 11) * 0x1p-53 - 0.5; };
  ns48::zero(u.get());
  for (int k1 = 0; k1 <= ns48::N; ++k1)
    for (int k2 = -ns48::N; k2 <= ns48::N; ++k2) {
      if (!in_upper_half(k1, k2)) continue;
      const double re = uniform();
      const double im = uniform();
      u.at(k1, k2) = {re, im};
      u.at(-k1, -k2) = {re, -im};
    }
  rescale_for_mode(u, mode);
}

// The reader refuses what is not finite: the writer never writes it.
void put(std::string& out, double x) {
  if (!std::isfinite(x)) throw NonFiniteError("a value of the checkpoint is not finite");
  out += format(" %a", x);
}

// Reads the checkpoint records into `s`, counting what it found so that a
// missing record is caught as surely as a malformed one.
class CheckpointReader {
 public:
  CheckpointReader(RunState& s, const Options& o) : s_(s), o_(o) {}

  void read(const Record& r) {
    const std::string& k = r.key();
    if (k == kCheckpointMagic) return header(r);
    if (version_ == 0) r.fail("not a checkpoint (no 'ns48-checkpoint' header)");
    if (k == kOptionKey && version_ >= 2 && !recipe_checked_) return option(r);
    // The options come first: compare them before the records they shape.
    if (version_ >= 2 && !recipe_checked_) check_recipe(r);
    if (k == "step") return step(r);
    if (k == "u") return mode(r);
    if (k == "lengths") return lengths(r);
    if (k == "sums") return sums(r);
    if (k == "block") return block(r);
    if (k == "lsum" && o_.tangent) return lsum(r);
    if (k == "w" && o_.tangent) return vector(r);
    if (k == "end") {
      end_seen_ = true;
      return;
    }
    r.fail("unexpected record '" + k + "'");
  }

  void check_complete(const std::string& path) const {
    const bool complete = version_ != 0 && (version_ < 2 || recipe_checked_) && step_seen_ && lengths_seen_ && sums_seen_ && block_seen_ &&
                          end_seen_ && modes_.size() == 49 &&
                          (!o_.tangent || (lsums_.size() == kDim && vectors_.size() == kDim));
    if (!complete) throw UsageError(path + ": incomplete checkpoint");
    check_state_size(s_.u, path);
    check_block(path);
  }

 private:
  void header(const Record& r) {
    r.expect_size(2);
    const long long v = r.integer(1);
    if (v < 1 || v > kCheckpointVersion)
      r.fail(format("checkpoint format %lld is unknown to this simulate, which reads formats 1 to %d", v,
                    kCheckpointVersion));
    version_ = static_cast<int>(v);
  }
  void option(const Record& r) { recipe_.push_back(r.rest()); }
  void step(const Record& r) {
    r.expect_size(2);
    s_.acc.step = r.nonnegative(1);
    step_seen_ = true;
  }
  void mode(const Record& r) {
    const auto [k1, k2] = mode_of(r);
    if (!modes_.insert({k1, k2}).second) r.fail("mode given twice");
    s_.u.at(k1, k2) = {r.real(3), r.real(4)};
  }
  void lengths(const Record& r) {
    r.expect_size(3);
    s_.lengths = {r.nonnegative(1), r.nonnegative(2)};
    lengths_seen_ = true;
  }
  void sums(const Record& r) {
    r.expect_size(5);
    s_.acc.energy = r.real(1);
    s_.acc.enstrophy = r.real(2);
    s_.acc.friction = r.real(3);
    s_.acc.sigma = r.real(4);
    sums_seen_ = true;
  }
  void block(const Record& r) {
    r.expect_size(3);
    s_.acc.block_steps = r.nonnegative(1);
    s_.acc.block_sigma = r.real(2);
    block_seen_ = true;
  }
  void lsum(const Record& r) {
    r.expect_size(3);
    const long long j = r.integer(1);
    if (j < 0 || j >= kDim || !lsums_.insert(static_cast<int>(j)).second) r.fail("bad exponent index");
    s_.acc.log_growth[j] = r.real(2);
  }
  void vector(const Record& r) {
    r.expect_size(2 + kDim);
    const long long row = r.integer(1);
    if (row < 0 || row >= kDim || !vectors_.insert(static_cast<int>(row)).second) r.fail("bad vector index");
    for (int c = 0; c < kDim; ++c) s_.w[row * kDim + c] = r.real(2 + c);
  }

  // The open series block holds the counted steps since the last record.
  void check_block(const std::string& path) const {
    const long long counted = s_.acc.step > o_.transient_steps ? s_.acc.step - o_.transient_steps : 0;
    const long long expected = o_.tangent ? counted % o_.block : 0;
    if (s_.acc.block_steps != expected)
      throw UsageError(format("%s: the open series block holds %lld steps, but step %lld with blocks of %lld "
                              "steps leaves %lld",
                              path.c_str(), s_.acc.block_steps, s_.acc.step, o_.block, expected));
  }

  // Called at the first record after the options.
  void check_recipe(const Record& r) {
    recipe_checked_ = true;
    const std::vector<std::string> now = recipe_lines(o_);
    for (size_t i = 0; i < std::max(now.size(), recipe_.size()); ++i) {
      const std::string recorded = i < recipe_.size() ? "'" + recipe_[i] + "'" : "nothing";
      const std::string found = i < now.size() ? "'" + now[i] + "'" : "nothing";
      if (recorded != found)
        r.fail("the run's options file has " + found + " where this checkpoint recorded " + recorded +
               ": the file was changed after the run started; restore it (only the counted time may change, "
               "with --resume --steps or --duration)");
    }
  }

  RunState& s_;
  const Options& o_;
  int version_ = 0;
  bool recipe_checked_ = false;
  bool step_seen_ = false, lengths_seen_ = false;
  bool sums_seen_ = false, block_seen_ = false, end_seen_ = false;
  std::vector<std::string> recipe_;
  std::set<std::pair<int, int>> modes_;
  std::set<int> lsums_, vectors_;
};

}  // namespace

Field::Field() : rows_(ns48::alloc_field()) {
  if (rows_ == nullptr) throw std::bad_alloc();
}
Field::~Field() { ns48::free_field(rows_); }

void set_forcing(const Field& F, const std::vector<ForcedMode>& forcing) {
  ns48::zero(F.get());
  for (const ForcedMode& f : forcing) {
    F.at(f.k1, f.k2) = {f.re, f.im};
    F.at(-f.k1, -f.k2) = {f.re, -f.im};
  }
}

void initial_state(const Field& u, const Options& o) {
  switch (o.initial) {
    case InitialState::kRandom: return random_state(u, o.seed, o.mode);
    case InitialState::kFile: return read_state_file(u, o.state_file, o.mode);
    case InitialState::kAttractor: {
      std::istringstream in(kAttractorState);
      return read_state_records(u, read_records(in, "the built-in attractor state"), "the built-in attractor state",
                                o.mode);
    }
  }
}

void read_state_file(const Field& u, const std::string& path, int mode) {
  read_state_records(u, read_record_file(path, "state file"), path, mode);
}

std::string checkpoint_text(const RunState& s, const Options& o) {
  std::string out = format("%s %d\n", kCheckpointMagic, kCheckpointVersion);
  for (const std::string& line : recipe_lines(o)) out += std::string(kOptionKey) + " " + line + "\n";
  out += format("step %lld\n", s.acc.step);
  for (int k1 = -ns48::N; k1 <= ns48::N; ++k1)
    for (int k2 = -ns48::N; k2 <= ns48::N; ++k2) {
      out += format("u %d %d", k1, k2);
      put(out, s.u.at(k1, k2).re);
      put(out, s.u.at(k1, k2).im);
      out += '\n';
    }
  out += format("lengths %lld %lld\nsums", s.lengths.series, s.lengths.observables);
  for (double x : {s.acc.energy, s.acc.enstrophy, s.acc.friction, s.acc.sigma}) put(out, x);
  out += format("\nblock %lld", s.acc.block_steps);
  put(out, s.acc.block_sigma);
  out += '\n';
  if (o.tangent) {
    for (int j = 0; j < kDim; ++j) {
      out += format("lsum %d", j);
      put(out, s.acc.log_growth[j]);
      out += '\n';
    }
    for (int r = 0; r < kDim; ++r) {
      out += format("w %d", r);
      for (int c = 0; c < kDim; ++c) put(out, s.w[r * kDim + c]);
      out += '\n';
    }
  }
  out += "end\n";
  return out;
}

void read_checkpoint(const std::string& path, RunState& s, const Options& o) {
  ns48::zero(s.u.get());
  CheckpointReader reader(s, o);
  for (const Record& r : read_record_file(path, "checkpoint")) reader.read(r);
  reader.check_complete(path);
}

}  // namespace simulate
