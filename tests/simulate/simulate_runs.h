// What the end-to-end tests of simulate share: the programs they run, the
// files of a run, their comparison between equivalent runs, and RunOnce, the
// fixture of one run made once for the tests of its outputs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "solver/detail/simd.h"
#include "solver/interface.h"
#include "support/simd_setting.h"
#include "support/scratch.h"

namespace ns48::testing {

inline const std::string kSimulate = SIMULATE_EXE;
inline const std::string kPairing = PAIRING_EXE;
inline const std::string kHistogram = HISTOGRAM_EXE;
inline const std::string kAttractorState = ATTRACTOR_STATE;
inline constexpr double kStep = 1.0 / ns48::HINV;

inline const std::vector<std::string> kRunFiles = {"options",           "state",
                                            "spectrum.local",    "spectrum.lyapunov",
                                            "convergence.local", "convergence.lyapunov",
                                            "series",            "README",
                                            "observables",       "shells",
                                            "summary.json",      "nsdati-16-15-13_11.1",
                                            "run-format.json"};
inline constexpr const char* kSpectrumFiles[] = {"spectrum.local", "spectrum.lyapunov"};
inline constexpr const char* kConvergenceFiles[] = {"convergence.local", "convergence.lyapunov"};

inline std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline nlohmann::json read_json(const fs::path& p) { return nlohmann::json::parse(read_file(p)); }

// summary.json without the two fields that measure the wall time of the
// process, which alone differ between a resumed and an uninterrupted run.
inline std::string summary_without_wall_time(const fs::path& p) {
  nlohmann::json j = read_json(p);
  j["run"].erase("wall_seconds");
  j["run"].erase("steps_per_second");
  return j.dump(1);
}

// The content of a run file, as two equivalent runs have it alike.
inline std::string comparable(const fs::path& p) {
  return p.filename() == "summary.json" ? summary_without_wall_time(p) : read_file(p);
}

inline void expect_same_files(const fs::path& a, const fs::path& b, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    ASSERT_TRUE(fs::exists(a / n)) << a / n;
    EXPECT_TRUE(comparable(a / n) == comparable(b / n)) << n << " differs between " << a << " and " << b;
  }
}

// The files of a run directory, snapshots/ included, by their paths in it;
// the lock (a process id) aside.
inline std::map<std::string, std::string> files_in(const fs::path& dir, std::string (*content)(const fs::path&) = read_file) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != "lock")
      files[fs::relative(e.path(), dir).string()] = content(e.path());
  return files;
}

// The files as two equivalent runs have them alike.
inline std::map<std::string, std::string> comparable_files(const fs::path& dir) { return files_in(dir, comparable); }

// Equal file maps, or the names of the files that differ.
inline ::testing::AssertionResult same_files(const std::map<std::string, std::string>& a,
                                      const std::map<std::string, std::string>& b) {
  std::string differ;
  for (const auto& [name, text] : a)
    if (!b.count(name) || b.at(name) != text) differ += " " + name;
  for (const auto& [name, text] : b)
    if (!a.count(name)) differ += " " + name;
  if (differ.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "files that differ:" << differ;
}

// The state of the checkpoint, read back into a field.
inline void read_checkpoint_state(const fs::path& p, ns48::complex** u) {
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string key, re, im;
    int k1 = 0, k2 = 0;
    if (f >> key >> k1 >> k2 >> re >> im && key == "u")
      u[k1 + 8][k2 + 8] = {std::strtod(re.c_str(), nullptr), std::strtod(im.c_str(), nullptr)};
  }
}

// The forcing of a run, from the "--forcing K1,K2,RE,IM" lines of its options.
inline void set_recorded_forcing(const fs::path& options, ns48::complex** F) {
  std::istringstream in(read_file(options));
  for (std::string line; std::getline(in, line);) {
    int k1 = 0, k2 = 0;
    char re[64], im[64];
    if (std::sscanf(line.c_str(), "--forcing %d,%d,%63[^,],%63s", &k1, &k2, re, im) != 4) continue;
    const ns48::complex f{std::strtod(re, nullptr), std::strtod(im, nullptr)};
    F[k1 + 8][k2 + 8] = f;
    F[8 - k1][8 - k2] = ns48::CoCo(f);
  }
}

// The shipped attractor state with every value passed through `value`.
inline void write_state(const fs::path& p, const std::function<std::string(int record, const std::string&)>& value) {
  std::istringstream in(read_file(kAttractorState));
  std::ofstream out(p);
  int record = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string key, k1, k2, re, im;
    if (!(f >> key >> k1 >> k2 >> re >> im) || key != "u") continue;
    out << "u " << k1 << " " << k2 << " " << value(record, re) << " " << value(record, im) << "\n";
    ++record;
  }
}

// One run of simulate into "run", made once for a suite of tests of its
// outputs; Run::arguments() gives its options.
template <class Run>
class RunOnce : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Scratch;
    result_ = new RunResult(scratch_->run(kSimulate, with(Run::arguments(), {"--out", "run"})));
  }
  static void TearDownTestSuite() {
    delete result_;
    delete scratch_;
  }
  void SetUp() override { ASSERT_EQ(result_->status, 0) << result_->err; }
  static fs::path dir() { return *scratch_ / "run"; }

  static inline Scratch* scratch_ = nullptr;
  static inline RunResult* result_ = nullptr;
};

}  // namespace ns48::testing
