#include "run_state.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <set>
#include <sstream>

namespace simulate {
namespace {

constexpr const char* kCheckpointMagic = "ns48-checkpoint";
constexpr int kCheckpointVersion = 1;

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
  Record(const std::string& path, int number, const std::string& line) : path_(path), number_(number) {
    std::istringstream in(line);
    for (std::string t; in >> t;) tokens_.push_back(t);
  }
  bool blank() const { return tokens_.empty() || tokens_[0][0] == '#'; }
  const std::string& key() const { return tokens_[0]; }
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
  double real(size_t i) const {
    char* end = nullptr;
    const double v = std::strtod(tokens_[i].c_str(), &end);
    if (*end != '\0' || !std::isfinite(v)) fail("'" + tokens_[i] + "' is not a finite number");
    return v;
  }
  [[noreturn]] void fail(const std::string& what) const {
    throw UsageError(path_ + " line " + std::to_string(number_) + ": " + what);
  }

 private:
  std::string path_;
  int number_;
  std::vector<std::string> tokens_;
};

std::vector<Record> read_records(const std::string& path, const char* what) {
  std::ifstream in(path);
  if (!in) throw UsageError(std::string("cannot open ") + what + " " + path);
  std::vector<Record> records;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    Record r(path, number, line);
    if (!r.blank()) records.push_back(std::move(r));
  }
  return records;
}

// A "u k1 k2 re im" record: the mode after checking that it lies in the window.
std::pair<int, int> mode_of(const Record& r) {
  r.expect_size(5);
  const long long k1 = r.integer(1), k2 = r.integer(2);
  if (!in_window(k1, k2)) r.fail("mode (" + std::to_string(k1) + "," + std::to_string(k2) + ") lies outside the window");
  return {static_cast<int>(k1), static_cast<int>(k2)};
}

void put(std::FILE* out, double x) { std::fprintf(out, " %a", x); }

void write_checkpoint_body(std::FILE* out, const RunState& s, bool tangent) {
  std::fprintf(out, "%s %d\nstep %lld\n", kCheckpointMagic, kCheckpointVersion, s.acc.step);
  for (int k1 = -ns48::N; k1 <= ns48::N; ++k1)
    for (int k2 = -ns48::N; k2 <= ns48::N; ++k2) {
      std::fprintf(out, "u %d %d", k1, k2);
      put(out, s.u.at(k1, k2).re);
      put(out, s.u.at(k1, k2).im);
      std::fputc('\n', out);
    }
  std::fprintf(out, "lengths %lld %lld\nsums", s.lengths.series, s.lengths.observables);
  for (double x : {s.acc.energy, s.acc.enstrophy, s.acc.friction, s.acc.sigma}) put(out, x);
  std::fprintf(out, "\nblock %lld", s.acc.block_steps);
  put(out, s.acc.block_sigma);
  std::fputc('\n', out);
  if (tangent) {
    for (int j = 0; j < kDim; ++j) {
      std::fprintf(out, "lsum %d", j);
      put(out, s.acc.log_growth[j]);
      std::fputc('\n', out);
    }
    for (int r = 0; r < kDim; ++r) {
      std::fprintf(out, "w %d", r);
      for (int c = 0; c < kDim; ++c) put(out, s.w[r * kDim + c]);
      std::fputc('\n', out);
    }
  }
  std::fputs("end\n", out);
}

// Reads the checkpoint records into `s`, counting what it found so that a
// missing record is caught as surely as a malformed one.
class CheckpointReader {
 public:
  CheckpointReader(RunState& s, bool tangent) : s_(s), tangent_(tangent) {}

  void read(const Record& r) {
    const std::string& k = r.key();
    if (k == kCheckpointMagic) return header(r);
    if (!header_seen_) r.fail("not a checkpoint (no 'ns48-checkpoint' header)");
    if (k == "step") return step(r);
    if (k == "u") return mode(r);
    if (k == "lengths") return lengths(r);
    if (k == "sums") return sums(r);
    if (k == "block") return block(r);
    if (k == "lsum" && tangent_) return lsum(r);
    if (k == "w" && tangent_) return vector(r);
    if (k == "end") {
      end_seen_ = true;
      return;
    }
    r.fail("unexpected record '" + k + "'");
  }

  void check_complete(const std::string& path) const {
    const bool complete = header_seen_ && step_seen_ && lengths_seen_ && sums_seen_ && block_seen_ &&
                          end_seen_ && modes_.size() == 49 &&
                          (!tangent_ || (lsums_.size() == kDim && vectors_.size() == kDim));
    if (!complete) throw UsageError(path + ": incomplete checkpoint");
  }

 private:
  void header(const Record& r) {
    r.expect_size(2);
    if (r.integer(1) != kCheckpointVersion) r.fail("unknown checkpoint version");
    header_seen_ = true;
  }
  void step(const Record& r) {
    r.expect_size(2);
    s_.acc.step = r.integer(1);
    if (s_.acc.step < 0) r.fail("negative step count");
    step_seen_ = true;
  }
  void mode(const Record& r) {
    const auto [k1, k2] = mode_of(r);
    if (!modes_.insert({k1, k2}).second) r.fail("mode given twice");
    s_.u.at(k1, k2) = {r.real(3), r.real(4)};
  }
  void lengths(const Record& r) {
    r.expect_size(3);
    s_.lengths = {r.integer(1), r.integer(2)};
    if (s_.lengths.series < 0 || s_.lengths.observables < 0) r.fail("negative file length");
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
    s_.acc.block_steps = r.integer(1);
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

  RunState& s_;
  bool tangent_;
  bool header_seen_ = false, step_seen_ = false, lengths_seen_ = false;
  bool sums_seen_ = false, block_seen_ = false, end_seen_ = false;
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

void read_state_file(const Field& u, const std::string& path, int mode) {
  static const std::set<std::string> checkpoint_keys = {kCheckpointMagic, "step", "lengths", "sums",
                                                        "block", "lsum", "w", "end"};
  ns48::zero(u.get());
  std::set<std::pair<int, int>> seen;
  for (const Record& r : read_records(path, "state file")) {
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
      throw UsageError(path + ": mode (" + std::to_string(k1) + "," + std::to_string(k2) + ") is missing");
  }
  double E = 0.0, En = 0.0;
  ns48::EE(u.get(), &E, &En);
  if (!(En > 0.0)) throw UsageError(path + ": the state is zero");
  if (mode == 1 || mode == 3) rescale_for_mode(u, mode);
}

bool write_checkpoint(const std::string& path, const RunState& s, bool tangent) {
  const std::string tmp = path + ".tmp";
  std::FILE* out = std::fopen(tmp.c_str(), "w");
  if (out == nullptr) return false;
  write_checkpoint_body(out, s, tangent);
  const bool written = std::fflush(out) == 0 && !std::ferror(out);
  if (std::fclose(out) != 0 || !written) {
    std::remove(tmp.c_str());
    return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void read_checkpoint(const std::string& path, RunState& s, bool tangent) {
  ns48::zero(s.u.get());
  CheckpointReader reader(s, tangent);
  for (const Record& r : read_records(path, "checkpoint")) reader.read(r);
  reader.check_complete(path);
}

}  // namespace simulate
