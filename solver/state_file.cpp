#include "solver/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "solver/aux.h"
#include "solver/records.h"
#include "solver/detail/window.h"

namespace ns48 {
namespace {

constexpr const char* kHeader =
    "# ns48 state: u k1 k2 re im for the 24 modes of the upper half plane, hex floats\n";

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw StateFileError(path + ": " + what);
}

std::string mode_name(long long k1, long long k2) {
  char name[48];
  std::snprintf(name, sizeof name, "(%lld,%lld)", k1, k2);
  return name;
}

// The modes read so far, with the line of each.
class ModeRecords {
 public:
  // Checks a "u k1 k2 re im" record and keeps its value when it is a mode
  // of the upper half plane.
  void take(const Record& r, Field& u) {
    if (r.size() != 5) r.fail("'u' needs 4 values: u k1 k2 re im");
    const long long n1 = r.integer(1), n2 = r.integer(2);
    const std::string name = mode_name(n1, n2);
    if (!(-N <= n1 && n1 <= N && -N <= n2 && n2 <= N))
      r.fail("mode " + name + " lies outside the window |k1|, |k2| <= " + std::to_string(N));
    const int k1 = static_cast<int>(n1), k2 = static_cast<int>(n2);
    int& first = line_of(k1, k2);
    if (first != 0)
      r.fail("mode " + name + " given twice (first on line " + std::to_string(first) + ")");
    first = r.line();
    const complex z{r.real(3), r.real(4)};
    if (!in_upper_half(k1, k2)) return;
    u.at(k1, k2) = z;
    u.at(-k1, -k2) = CoCo(z);
  }

  // Throws unless every mode of the upper half plane was read.
  void check_complete(const std::string& path) {
    std::vector<std::string> missing;
    for_each_upper_half_mode([&](int k1, int k2) {
      if (line_of(k1, k2) == 0) missing.push_back(mode_name(k1, k2));
    });
    if (missing.empty()) return;
    if (missing.size() == kModes)
      fail(path, "gives none of the modes of the upper half plane (records 'u k1 k2 re im')");
    if (missing.size() == 1) fail(path, "mode " + missing[0] + " is missing");
    std::string list = missing[0];
    for (std::size_t i = 1; i < missing.size(); ++i) list += ", " + missing[i];
    fail(path, "modes " + list + " are missing");
  }

 private:
  int& line_of(int k1, int k2) { return lines_[k1 + N][k2 + N]; }

  int lines_[2 * N + 1][2 * N + 1] = {};
};

bool upper_half_is_zero(const complex* const* u) {
  bool zero = true;
  for_each_upper_half_mode([&](int k1, int k2) { zero = zero && at(u, k1, k2).re == 0.0 && at(u, k1, k2).im == 0.0; });
  return zero;
}

void check_measures(const std::string& path, const Field& u) {
  if (const std::string what = unusable_measures(u.rows()); !what.empty()) fail(path, what);
}

// Creates `file` anew for writing: whatever has its name, a symbolic link
// included, is removed first, and the new file is made exclusively.
std::FILE* open_new_file(const std::string& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return nullptr;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) ::close(fd);
  return f;
}

// Writes the header, the comment and the records of u into `file`; false,
// with errno set, when a write fails.
bool write_records(const std::string& file, const complex* const* u, const std::string& comment) {
  const auto close = [](std::FILE* f) { std::fclose(f); };
  std::unique_ptr<std::FILE, decltype(close)> out(open_new_file(file), close);
  if (!out) return false;
  std::fputs(kHeader, out.get());
  std::istringstream lines(comment);
  for (std::string line; std::getline(lines, line);) std::fprintf(out.get(), "# %s\n", line.c_str());
  for_each_upper_half_mode([&](int k1, int k2) {
    std::fprintf(out.get(), "u %d %d %a %a\n", k1, k2, at(u, k1, k2).re, at(u, k1, k2).im);
  });
  if (std::fflush(out.get()) != 0 || std::ferror(out.get())) return false;
  return std::fclose(out.release()) == 0;
}

}  // namespace

// The reversible modes divide by the energy and the enstrophy, and both
// rescalings divide by one of them: neither may be zero or infinite.
std::string unusable_measures(const complex* const* u) {
  double E, En;
  EE(u, &E, &En);
  const struct {
    const char* name;
    double value;
  } measures[] = {{"energy", E}, {"enstrophy", En}};
  for (const auto& m : measures) {
    const std::string what = std::string("the state's ") + m.name;
    if (!std::isfinite(m.value)) return what + " is not finite";
    if (m.value == 0.0) return what + (upper_half_is_zero(u) ? " is zero" : " underflows to zero");
  }
  return {};
}

Field read_state_file(const std::string& path) { return read_state_file(path, {}); }

Field read_state_file(const std::string& path, std::string_view container) {
  return read_state_text(path, read_text_file(path, kRecordFileLimits), container);
}

Field read_state_text(const std::string& path, const std::string& text, std::string_view container) {
  Field u;
  ModeRecords modes;
  bool first = true, contained = false;
  for_each_record_in(path, text, [&](const Record& r) {
    if (first) contained = !container.empty() && r.key() == container;
    first = false;
    if (r.key() == "u")
      modes.take(r, u);
    else if (!contained)
      r.fail("unknown record '" + r.key() + "' (expected 'u k1 k2 re im')");
  });
  modes.check_complete(path);
  check_measures(path, u);
  return u;
}

void write_state_file(const std::string& path, const complex* const* u, const std::string& comment) {
  const std::string tmp = path + ".tmp";
  if (write_records(tmp, u, comment) && std::rename(tmp.c_str(), path.c_str()) == 0) return;
  const int error = errno;
  std::remove(tmp.c_str());
  fail(path, std::string("cannot write: ") + std::strerror(error));
}

}  // namespace ns48
