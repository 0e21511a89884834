// End-to-end tests of the simulate driver on runs of a few hundred steps.
#include <gtest/gtest.h>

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

namespace {

using namespace ns48::testing;

const std::string kSimulate = SIMULATE_EXE;
const std::string kPairing = PAIRING_EXE;
const std::string kHistogram = HISTOGRAM_EXE;
const std::string kAttractorState = ATTRACTOR_STATE;
constexpr double kStep = 1.0 / ns48::HINV;

const std::vector<std::string> kRunFiles = {"options",           "state",
                                            "spectrum.local",    "spectrum.lyapunov",
                                            "convergence.local", "convergence.lyapunov",
                                            "series",            "README",
                                            "observables",       "shells",
                                            "summary.json",      "nsdati-16-15-13_11.1",
                                            "run-format.json"};
const char* const kSpectrumFiles[] = {"spectrum.local", "spectrum.lyapunov"};
const char* const kConvergenceFiles[] = {"convergence.local", "convergence.lyapunov"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

nlohmann::json read_json(const fs::path& p) { return nlohmann::json::parse(read_file(p)); }

// summary.json without the two fields that measure the wall time of the
// process, which alone differ between a resumed and an uninterrupted run.
std::string summary_without_wall_time(const fs::path& p) {
  nlohmann::json j = read_json(p);
  j["run"].erase("wall_seconds");
  j["run"].erase("steps_per_second");
  return j.dump(1);
}

// The content of a run file, as two equivalent runs have it alike.
std::string comparable(const fs::path& p) {
  return p.filename() == "summary.json" ? summary_without_wall_time(p) : read_file(p);
}

void expect_same_files(const fs::path& a, const fs::path& b, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    ASSERT_TRUE(fs::exists(a / n)) << a / n;
    EXPECT_TRUE(comparable(a / n) == comparable(b / n)) << n << " differs between " << a << " and " << b;
  }
}

// The files of a run directory, snapshots/ included, by their paths in it;
// the lock (a process id) aside.
std::map<std::string, std::string> files_in(const fs::path& dir, std::string (*content)(const fs::path&) = read_file) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != "lock")
      files[fs::relative(e.path(), dir).string()] = content(e.path());
  return files;
}

// The files as two equivalent runs have them alike.
std::map<std::string, std::string> comparable_files(const fs::path& dir) { return files_in(dir, comparable); }

// Equal file maps, or the names of the files that differ.
::testing::AssertionResult same_files(const std::map<std::string, std::string>& a,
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
void read_checkpoint_state(const fs::path& p, ns48::complex** u) {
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
void set_recorded_forcing(const fs::path& options, ns48::complex** F) {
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

// One reversible run with both spectra, shared by the tests of its outputs.
class ReversibleRun : public ::testing::Test {
 protected:
  static constexpr int kSteps = 320, kBlock = 32, kSample = 16, kConvergence = 64;  // 64 steps = 0.0078125

  static void SetUpTestSuite() {
    scratch_ = new Scratch;
    result_ = new RunResult(scratch_->run(
        kSimulate, {"--quiet", "--steps", std::to_string(kSteps), "--block", std::to_string(kBlock), "--sample",
                    std::to_string(kSample), "--convergence-every", "0.0078125", "--out", "run"}));
  }
  static void TearDownTestSuite() {
    delete result_;
    delete scratch_;
  }
  void SetUp() override { ASSERT_EQ(result_->status, 0) << result_->err; }
  static fs::path dir() { return *scratch_ / "run"; }

  static Scratch* scratch_;
  static RunResult* result_;
};
Scratch* ReversibleRun::scratch_ = nullptr;
RunResult* ReversibleRun::result_ = nullptr;

TEST_F(ReversibleRun, WritesEveryOutputWithTheExpectedRecords) {
  for (const std::string& n : kRunFiles) EXPECT_TRUE(fs::exists(dir() / n)) << n;
  for (const char* spectrum : kSpectrumFiles) EXPECT_EQ(read_table(dir() / spectrum).size(), 48u) << spectrum;
  EXPECT_EQ(read_table(dir() / "series").size(), static_cast<size_t>(kSteps / kBlock));
  const struct {
    const char* name;
    int every;
    size_t columns;
  } tables[] = {{"observables", kSample, 7},
                {"shells", kSample, 10},
                {"convergence.local", kConvergence, 49},
                {"convergence.lyapunov", kConvergence, 49}};
  for (const auto& table : tables) {
    const auto rows = read_table(dir() / table.name);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kSteps / table.every)) << table.name;
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].size(), table.columns) << table.name;
      EXPECT_EQ(rows[i][0], static_cast<double>((i + 1) * table.every) * kStep) << table.name;
    }
  }
  EXPECT_NE(result_->out.find("local exponents (jacob/ogs), per time unit"), std::string::npos) << result_->out;
  EXPECT_NE(result_->out.find("Lyapunov exponents (tangent map of the step), per time unit"), std::string::npos)
      << result_->out;
}

// A convergence table's rows are the running estimates: the last, at the
// end of the run, is the spectrum the run wrote, bit for bit, and the
// estimates move from row to row.
TEST_F(ReversibleRun, ConvergenceTablesEndAtTheSpectra) {
  for (int k = 0; k < 2; ++k) {
    const auto rows = read_table(dir() / kConvergenceFiles[k]);
    const auto spectrum = read_table(dir() / kSpectrumFiles[k]);
    ASSERT_FALSE(rows.empty());
    for (int j = 0; j < 48; ++j) {
      EXPECT_EQ(rows.back()[j + 1], spectrum[j][1]) << kConvergenceFiles[k] << " lambda_" << j;
      EXPECT_NE(rows.front()[j + 1], rows.back()[j + 1]) << kConvergenceFiles[k] << " lambda_" << j;
    }
  }
}

// The first line of a table names its columns; the lines that document
// them never have as many words, so that no loader takes one for the names.
TEST_F(ReversibleRun, TableHeadersNameTheColumnsOnTheFirstLine) {
  struct Table {
    const char* file;
    std::string names;
  };
  std::string lambdas = "# t";
  for (int j = 0; j < 48; ++j) lambdas += " lambda_" + std::to_string(j);
  const std::vector<Table> tables = {{"observables", "# t energy enstrophy friction alfa alfak sigma"},
                                     {"shells", "# t E(1) E(2) E(4) E(5) E(8) E(9) E(10) E(13) E(18)"},
                                     {"convergence.local", lambdas},
                                     {"convergence.lyapunov", lambdas}};
  for (const auto& t : tables) {
    std::istringstream in(read_file(dir() / t.file));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, t.names);
    const auto words = [](const std::string& l) {
      std::istringstream w(l.substr(1));
      return std::distance(std::istream_iterator<std::string>(w), std::istream_iterator<std::string>());
    };
    const auto columns = words(t.names);
    int documented = 0;
    while (std::getline(in, line) && line[0] == '#') {
      EXPECT_NE(words(line), columns) << t.file << ": " << line;
      ++documented;
    }
    EXPECT_GE(documented, 1) << t.file;
  }
}

// The files are what the run's description (run-format.json, the one that
// simulate --run-format prints) says: the tables' first lines name its
// columns, the records have as many values, the versions are its versions.
TEST_F(ReversibleRun, FilesFollowTheirDescription) {
  const nlohmann::json described = read_json(dir() / "run-format.json");
  const RunResult printed = Scratch().run(kSimulate, {"--run-format"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(nlohmann::json::parse(printed.out), described);
  int tables = 0;
  for (const auto& [key, file] : described["files"].items()) {
    if (!file.contains("columns") || !fs::exists(dir() / file["name"].get<std::string>())) continue;
    const std::vector<std::string> columns = file["columns"];
    std::string names = "#";
    for (const std::string& c : columns) names += " " + c;
    const std::vector<std::string> lines = split_lines(read_file(dir() / file["name"].get<std::string>()));
    ASSERT_FALSE(lines.empty()) << key;
    if (file["format"] == "table") {
      EXPECT_EQ(lines[0], names) << key;
    }
    for (const std::vector<double>& record : read_table(dir() / file["name"].get<std::string>()))
      EXPECT_EQ(record.size(), columns.size()) << key;
    ++tables;
  }
  EXPECT_EQ(tables, 7);  // observables, shells, series, both spectra, both convergence tables
  const nlohmann::json summary = read_json(dir() / "summary.json");
  EXPECT_EQ(summary["format_version"], described["files"]["summary"]["format_version"]);
  EXPECT_EQ(summary["commit"], described["commit"]);
  EXPECT_EQ(summary["version"], described["version"]);
  const std::string version_line = described["files"]["options"]["version_comment"].get<std::string>() +
                                   std::to_string(described["files"]["options"]["format_version"].get<int>());
  const std::vector<std::string> options = split_lines(read_file(dir() / "options"));
  EXPECT_NE(std::find(options.begin(), options.end(), version_line), options.end()) << version_line;
  EXPECT_EQ(described["constants"]["steps_per_time_unit"], ns48::HINV);
}

// The shells split the energy: each row of shells adds up to the energy of
// the row of observables at the same time, to rounding.
TEST_F(ReversibleRun, ShellsAddUpToTheEnergy) {
  const auto shells = read_table(dir() / "shells");
  const auto observables = read_table(dir() / "observables");
  ASSERT_EQ(shells.size(), observables.size());
  for (size_t i = 0; i < shells.size(); ++i) {
    ASSERT_EQ(shells[i][0], observables[i][0]);
    double sum = 0.0;
    for (size_t c = 1; c < shells[i].size(); ++c) sum += shells[i][c];
    const double energy = observables[i][1];
    EXPECT_LE(std::fabs(sum - energy), 8 * std::numeric_limits<double>::epsilon() * energy)
        << std::setprecision(17) << "t " << shells[i][0] << ": shells " << sum << ", energy " << energy;
  }
}

TEST_F(ReversibleRun, SpectraAreReadByPairing) {
  for (const std::string name : kSpectrumFiles) {
    const RunResult r = run(kPairing, {name}, dir());
    EXPECT_EQ(r.status, 2) << r.out;
    const auto paired = read_table(dir() / ("l" + name));
    const auto spectrum = read_table(dir() / name);
    ASSERT_EQ(paired.size(), 72u) << name;
    // Block 2 of pairing's output is the first half of the spectrum, as read.
    for (int i = 0; i < 24; ++i)
      EXPECT_NEAR(paired[24 + i][1], spectrum[i][1], 1e-13 * std::fabs(spectrum[i][1])) << name << " " << i;
  }
}

TEST_F(ReversibleRun, SeriesIsReadByHistogram) {
  const int records = kSteps / kBlock;
  const RunResult r = run(kHistogram, {"1", "0", std::to_string(records), "1", "4", "1", "series"}, dir());
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("nt=" + std::to_string(records)), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir() / ("AP1-0-" + std::to_string(records) + ".1_4_1")));
}

// The local exponents sum to the mean of ln det J1 per unit time, sigma to
// -trace J; ln det (I + hA) = h trace A - h^2 trace A^2 / 2 + ..., so the
// two differ by about -(h/2) trace A^2, A = (J + J^T) / 2.
TEST_F(ReversibleRun, SumOfLocalExponentsMissesMinusTheMeanContractionRate) {
  double exponents = 0.0;
  for (const auto& row : read_table(dir() / "spectrum.local")) exponents += row[1];
  double sigma = 0.0;
  const auto series = read_table(dir() / "series");
  for (const auto& row : series) sigma += row[1];
  sigma /= static_cast<double>(series.size());

  ns48::complex** u = ns48::alloc_field();
  ns48::complex** F = ns48::alloc_field();
  read_checkpoint_state(dir() / "state", u);
  set_recorded_forcing(dir() / "options", F);
  std::vector<double> J1(48 * 48);
  ns48::jacob(u, F, J1.data(), 1);
  double trace_A2 = 0.0;
  for (int i = 0; i < 48; ++i)
    for (int j = 0; j < 48; ++j) {
      const double a = (J1[i * 48 + j] - (i == j)) / kStep;
      trace_A2 += a * a;
    }
  ns48::free_field(u);
  ns48::free_field(F);

  const double gap = exponents + sigma;
  const double expected = -0.5 * kStep * trace_A2;
  EXPECT_LT(std::fabs(gap - expected), 0.25 * std::fabs(expected))
      << std::setprecision(17) << "sum of exponents " << exponents << ", mean sigma " << sigma;
}

// The reversible modes hold their invariant, the default or the target
// given, at every sample, and the summaries show it. The coefficient the
// step applies is the mode's own reversible coefficient of the state: the
// friction column equals alfa (mode 1) or alfak (mode 3) bit for bit.
// Without the spectra (--no-tangent) observables keeps its sigma column.
struct InvariantCase {
  const char* name;
  std::vector<std::string> args;
  int column;  // of observables: 1 energy, 2 enstrophy
  double value;
  int coefficient;  // the column of the mode's coefficient: 4 alfa, 5 alfak
  const char* summary_line;
  const char* target_key;
};

void PrintTo(const InvariantCase& c, std::ostream* os) { *os << c.name; }

class ReversibleInvariant : public ::testing::TestWithParam<InvariantCase> {};

// The words of the rows of a table, '#' lines left out.
std::vector<std::vector<std::string>> read_words(const fs::path& p) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    rows.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
  }
  return rows;
}

TEST_P(ReversibleInvariant, HoldsAtEverySample) {
  const Scratch scratch;
  const InvariantCase c = GetParam();
  const RunResult r = scratch.run(kSimulate, with(c.args, {"--quiet", "--no-tangent", "--steps", "200", "--sample",
                                                           "10", "--random-state", "--seed", "7", "--out", "run"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = read_table(scratch / "run" / "observables");
  ASSERT_EQ(rows.size(), 20u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 7u);
    EXPECT_NEAR(row[c.column], c.value, 1e-12 * c.value) << std::setprecision(17) << row[0];
  }
  for (const auto& words : read_words(scratch / "run" / "observables"))
    EXPECT_EQ(words[3], words[c.coefficient]) << "friction and the coefficient of the mode at t " << words[0];
  EXPECT_EQ(read_file(scratch / "run" / "observables").rfind("# t energy enstrophy friction alfa alfak sigma\n", 0),
            0u);
  EXPECT_NE(r.out.find(c.summary_line), std::string::npos) << r.out;
  EXPECT_EQ(read_json(scratch / "run" / "summary.json")["parameters"][c.target_key], c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReversibleInvariant,
    ::testing::Values(
        InvariantCase{"Mode1", {"--mode", "1"}, 2, ns48::EN, 4, "153.8429352   (held at EN = 153.842935230725)\n",
                      "enstrophy_target"},
        InvariantCase{"Mode3", {"--mode", "3"}, 1, ns48::Ee, 5, "87.44782823   (held at Ee = 87.4478282254528)\n",
                      "energy_target"},
        InvariantCase{"Mode1Target", {"--enstrophy", "150.25"}, 2, 150.25, 4, "150.25   (held at --enstrophy = 150.25)\n",
                      "enstrophy_target"},
        InvariantCase{"Mode3Target", {"--mode", "3", "--energy", "80"}, 1, 80.0, 5, "(held at --energy = 80)\n",
                      "energy_target"}),
    [](const auto& info) { return std::string(info.param.name); });

// A target is held from the start: the initial state is rescaled onto it
// before the first step, which then holds it. The first step of the run
// equals that step taken here.
TEST(Target, RescalesTheInitialStateBeforeTheFirstStep) {
  const Scratch scratch;
  const RunResult r = scratch.run(
      kSimulate, {"--quiet", "--no-tangent", "--enstrophy", "150.25", "--steps", "1", "--sample", "1", "--out", "run"});
  ASSERT_EQ(r.status, 0) << r.err;
  ns48::Field u = ns48::read_state_file(kAttractorState);
  ns48::Field F;
  set_recorded_forcing(scratch / "run" / "options", F.rows());
  ns48::riscala(u.rows(), 150.25);
  ns48::rk(u.rows(), F.rows(), 1, 150.25);
  double E = 0.0, En = 0.0;
  ns48::EE(u.rows(), &E, &En);
  const auto rows = read_table(scratch / "run" / "observables");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], E) << std::setprecision(17) << rows[0][1] << " vs " << E;
  EXPECT_EQ(rows[0][4], ns48::alfa(u.rows(), F.rows()));
}

// The contraction rate of the initial state of a mode-1 run from the
// shipped state with the recorded forcing.
double initial_sigma(const fs::path& options) {
  ns48::Field u = ns48::read_state_file(kAttractorState);
  ns48::Field F;
  set_recorded_forcing(options, F.rows());
  ns48::riscala(u.rows(), ns48::EN);
  return ns48::contraction_rate(u.rows(), F.rows(), 1);
}

// summary.json is the statistics of the very samples the run logs: with a
// row every step, each average, its error and its tau_int are those of the
// library's offline analysis of the logged column (tau_int from steps into
// time units), bit for bit; sigma's samples are the means of the step's two
// ends (the trapezoid rule), the first from the initial state. The
// exponents are the spectrum files'; the sum of a spectrum is the sum of
// its 48 exponents, and sum_plus_sigma that sum plus the <sigma> of the
// spectrum's time, here the run's.
TEST(Summary, HoldsTheStatisticsOfTheLoggedSamples) {
  const Scratch scratch;
  const RunResult r =
      scratch.run(kSimulate, {"--quiet", "--steps", "600", "--sample", "1", "--block", "50", "--out", "run"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = read_json(scratch / "run" / "summary.json");
  EXPECT_EQ(j["format"], "ns48-summary");
  EXPECT_EQ(j["complete"], true);
  EXPECT_EQ(j["run"]["counted_steps"], 600);
  EXPECT_EQ(j["parameters"]["spectra"], "both");
  EXPECT_FALSE(j["reproducibility"]["fftw_plans"]["forward"].get<std::string>().empty());
  const auto rows = read_table(scratch / "run" / "observables");
  ASSERT_EQ(rows.size(), 600u);
  const char* names[] = {"energy", "enstrophy", "friction", "alfa", "alfak", "sigma"};
  double sigma_before = initial_sigma(scratch / "run" / "options");
  // Mode 1 holds the enstrophy: the energy is the run's slowest observable,
  // and every flag also needs its.
  std::vector<double> energy_column;
  for (const auto& row : rows) energy_column.push_back(row[1]);
  const ns48::Estimate energy = ns48::analyse(energy_column);
  EXPECT_EQ(j["reliability"]["slowest"], nlohmann::json::parse(R"(["energy"])"));
  EXPECT_EQ(j["reliability"]["slowest_reliable"], energy.reliable);
  for (int c = 0; c < 6; ++c) {
    std::vector<double> column;
    for (const auto& row : rows) column.push_back(row[c + 1]);
    if (c == 5)
      for (double& x : column) x = 0.5 * (std::exchange(sigma_before, x) + x);
    const ns48::Estimate e = ns48::analyse(column);
    const nlohmann::json& a = j["averages"][names[c]];
    EXPECT_EQ(a["mean"].get<double>(), e.mean) << names[c];
    EXPECT_EQ(a["count"], 600) << names[c];
    // The run-level rule: reliable only while the energy is, unless constant.
    EXPECT_EQ(a["reliable"], e.error == 0 ? e.reliable : e.reliable && energy.reliable) << names[c];
    if (std::isnan(e.error)) {
      EXPECT_TRUE(a["error"].is_null()) << names[c];
    } else {
      EXPECT_EQ(a["error"].get<double>(), e.error) << names[c];
    }
    if (!std::isnan(e.tau_int)) {
      EXPECT_EQ(a["tau_int"].get<double>(), e.tau_int * kStep) << names[c];
    }
  }
  const double sigma = j["averages"]["sigma"]["mean"].get<double>();
  for (const char* kind : {"local", "lyapunov"}) {
    const nlohmann::json& spectrum = j["spectra"][kind];
    const auto file = read_table(scratch / "run" / ("spectrum." + std::string(kind)));
    double sum = 0.0;
    for (int i = 0; i < 48; ++i) {
      EXPECT_EQ(spectrum["exponents"][i].get<double>(), file[i][1]) << kind << " " << i;
      sum += spectrum["exponents"][i].get<double>();
    }
    EXPECT_EQ(spectrum["sum"]["mean"].get<double>(), sum) << kind;
    EXPECT_EQ(spectrum["counted_time"].get<double>(), 600 * kStep) << kind;
    const double own_sigma = spectrum["sigma"]["mean"].get<double>();
    EXPECT_NEAR(own_sigma, sigma, 1e-14 * sigma) << kind;
    EXPECT_EQ(spectrum["sum_plus_sigma"]["mean"].get<double>(), sum + own_sigma) << kind;
    EXPECT_EQ(spectrum["largest"]["mean"], spectrum["exponents"][spectrum["largest"]["index"].get<int>()]) << kind;
  }
  EXPECT_EQ(j["spectra"]["local"]["sigma"]["mean"].get<double>(), sigma);
  EXPECT_EQ(j["energy_spectrum"]["k2"], nlohmann::json::parse("[1, 2, 4, 5, 8, 9, 10, 13, 18]"));
}

// Before its first counted step a run has no averages: null, not a number.
TEST(Summary, ARunWithoutCountedStepsHasNullAverages) {
  const Scratch scratch;
  Child holder(kSimulate, {"--quiet", "--no-tangent", "--steps", "100000000", "--out", "run"}, scratch.work());
  ASSERT_TRUE(holder.started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(scratch / "run" / "summary.json") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const nlohmann::json j = read_json(scratch / "run" / "summary.json");
  holder.signal(SIGTERM);
  EXPECT_EQ(holder.wait().status, 143);
  EXPECT_EQ(j["complete"], false);
  EXPECT_EQ(j["run"]["steps_done"], 0);
  EXPECT_TRUE(j["averages"]["energy"]["mean"].is_null()) << j.dump(1);
  EXPECT_EQ(j["averages"]["energy"]["reliable"], false);
  EXPECT_TRUE(j["averages"]["sigma"]["mean"].is_null()) << j.dump(1);
  EXPECT_TRUE(j["spectra"].empty());
}

TEST(Summary, CountsReadAsEnglish) {
  const Scratch scratch;
  const RunResult r =
      scratch.run(kSimulate, {"--quiet", "--no-tangent", "--mode", "0", "--steps", "1", "--out", "run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1 counted step (0.00012207 time units) after 0 transient steps"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("held at"), std::string::npos) << "mode 0 holds nothing fixed:\n" << r.out;
}

// Each value of --spectra computes its spectra and only those: their files,
// their entries in summary.json and their parts of the printed summary;
// sigma and the series are there in every run.
struct SpectraCase {
  const char* name;
  std::vector<std::string> args;
  const char* recorded;  // parameters.spectra
  bool local, lyapunov;
};

void PrintTo(const SpectraCase& c, std::ostream* os) { *os << c.name; }

class SpectraChoice : public ::testing::TestWithParam<SpectraCase> {};

TEST_P(SpectraChoice, WritesTheFilesOfItsSpectra) {
  const Scratch scratch;
  const SpectraCase& c = GetParam();
  const RunResult r = scratch.run(kSimulate, with(c.args, {"--quiet", "--steps", "64", "--block", "16", "--sample", "8",
                                                           "--convergence-every", "0.00390625", "--out", "run"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = read_json(scratch / "run" / "summary.json");
  EXPECT_EQ(j["parameters"]["spectra"], c.recorded);
  const struct {
    const char* kind;
    bool on;
    const char* label;
  } spectra[] = {{"local", c.local, "local exponents (jacob/ogs)"},
                 {"lyapunov", c.lyapunov, "Lyapunov exponents (tangent map of the step)"}};
  for (const auto& s : spectra) {
    EXPECT_EQ(fs::exists(scratch / "run" / ("spectrum." + std::string(s.kind))), s.on) << s.kind;
    EXPECT_EQ(read_table(scratch / "run" / ("convergence." + std::string(s.kind))).size(), s.on ? 2u : 0u) << s.kind;
    EXPECT_EQ(j["spectra"].contains(s.kind), s.on) << s.kind;
    EXPECT_EQ(r.out.find(s.label) != std::string::npos, s.on) << r.out;
  }
  EXPECT_EQ(read_table(scratch / "run" / "series").size(), 4u);
  EXPECT_TRUE(j["averages"]["sigma"]["mean"].is_number()) << j["averages"].dump(1);
  EXPECT_NE(r.out.find("average sigma"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Values, SpectraChoice,
                         ::testing::Values(SpectraCase{"Default", {}, "both", true, true},
                                           SpectraCase{"Local", {"--spectra", "local"}, "local", true, false},
                                           SpectraCase{"Lyapunov", {"--spectra", "lyapunov"}, "lyapunov", false, true},
                                           SpectraCase{"Both", {"--spectra", "both"}, "both", true, true},
                                           SpectraCase{"None", {"--spectra", "none"}, "none", false, false},
                                           SpectraCase{"NoTangent", {"--no-tangent"}, "none", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// In the viscous mode sigma = 0.19140625 at every state. The Lyapunov
// exponents, the rates of the tangent map of the step, add up to -<sigma>
// to the integrator's error; the local exponents miss it by about
// -(h/2) <trace A^2>, A the symmetric part of J, near -0.036 on the
// attractor, and their largest, a stretching rate of A, lies above the
// largest Lyapunov exponent (about 5.6 against 1.8 over tens of time units,
// which scripts/validate-lyapunov measures; here only an eighth of one).
TEST(Spectra, LyapunovExponentsAddUpToMinusTheMeanContractionRate) {
  const Scratch scratch;
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--mode", "0", "--duration", "0.125", "--out", "run"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = read_json(scratch / "run" / "summary.json");
  EXPECT_EQ(j["averages"]["sigma"]["mean"].get<double>(), 0.19140625);
  const nlohmann::json& lyapunov = j["spectra"]["lyapunov"];
  const nlohmann::json& local = j["spectra"]["local"];
  const double lyapunov_gap = lyapunov["sum_plus_sigma"]["mean"].get<double>();
  const double local_gap = local["sum_plus_sigma"]["mean"].get<double>();
  EXPECT_LE(std::fabs(lyapunov_gap), 1e-6) << std::setprecision(17) << lyapunov_gap;
  EXPECT_LE(std::fabs(lyapunov["sum"]["mean"].get<double>() + 0.19140625), 1e-6) << lyapunov["sum"].dump();
  EXPECT_GT(local_gap, -0.05) << std::setprecision(17) << local_gap;
  EXPECT_LT(local_gap, -0.02) << std::setprecision(17) << local_gap;
  EXPECT_GT(local["largest"]["mean"].get<double>(), lyapunov["largest"]["mean"].get<double>() + 0.5)
      << local["largest"].dump() << " " << lyapunov["largest"].dump();
}

// A run of 200 steps extended to 400 equals a run of 400: the checkpoint
// carries the open series block, the statistics, the vectors of both
// spectra and the open QR interval; the resume removes a snapshot after the
// checkpoint (as a run killed after it leaves one) and writes it again. The
// block, the sample, the snapshot and convergence intervals and the QR
// interval do not divide 200, and there is a transient of 50 steps, so the
// Lyapunov spectrum counts the 49 QR intervals of steps 57 ... 448. The
// resume writes again the README and the parameter sheet, deleted here.
TEST(Resume, ExtendedRunEqualsUninterruptedRun) {
  const Scratch scratch;
  const std::vector<std::string> common = {"--quiet", "--transient-steps", "50", "--block", "30", "--sample", "7",
                                           "--checkpoint-every", "0.01", "--snapshot-every", "0.0029296875",
                                           "--convergence-every", "0.005859375"};
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--steps", "400", "--out", "whole"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--steps", "200", "--out", "parts"})).status, 0);
  fs::remove(scratch / "parts" / "README");
  fs::remove(scratch / "parts" / "nsdati-16-15-13_11.1");
  std::ofstream(scratch / "parts" / "snapshots" / "u-000000000264.state") << "written after the checkpoint";
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "parts", "--steps", "400"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_files(comparable_files(scratch / "whole"), comparable_files(scratch / "parts")));
  EXPECT_TRUE(fs::exists(scratch / "whole" / "snapshots" / "u-000000000432.state"));
  EXPECT_EQ(read_table(scratch / "whole" / "convergence.lyapunov").size(), 8u);
  const nlohmann::json spectra = read_json(scratch / "whole" / "summary.json")["spectra"];
  EXPECT_EQ(spectra["local"]["counted_time"].get<double>(), 400 * kStep);
  EXPECT_EQ(spectra["lyapunov"]["counted_time"].get<double>(), 392 * kStep);
}

// --progress SECONDS: lines of the step reached, the step total, the rate and
// the time left, in step order; standard output and the run are as without it.
TEST(Progress, LinesAtTheGivenIntervalNameTheStepAndTheTotal) {
  const Scratch scratch;
  const std::vector<std::string> options = {"--no-tangent", "--mode", "0", "--steps", "20000", "--sample", "1000"};
  const RunResult quiet = scratch.run(kSimulate, with(options, {"--quiet", "--out", "quiet"}));
  const RunResult r = scratch.run(kSimulate, with(options, {"--progress", "0.001", "--out", "run"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex line(R"(run: step (\d+) of 20000 \((\d+\.\d)%\), \d+ steps/s, \d+m\d\ds left)");
  long long last = 0;
  int lines = 0;
  std::istringstream err(r.err);
  for (std::string text; std::getline(err, text);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    const long long step = std::stoll(m[1]);
    EXPECT_GT(step, last) << text;
    std::ostringstream percent;
    percent << std::fixed << std::setprecision(1) << 100.0 * static_cast<double>(step) / 20000;
    EXPECT_EQ(m[2].str(), percent.str()) << text;
    last = step;
    ++lines;
  }
  EXPECT_GT(lines, 0) << r.err;
  EXPECT_LT(last, 20000);
  EXPECT_EQ(read_file(scratch / "run" / "observables"), read_file(scratch / "quiet" / "observables"));
  EXPECT_EQ(r.out.substr(0, r.out.find("wall time")), quiet.out.substr(0, quiet.out.find("wall time")));
}

// Replaces the first line of `file` that starts with `start` by `line`.
void replace_line(const fs::path& file, const std::string& start, const std::string& line) {
  std::string text = read_file(file);
  const size_t at = ("\n" + text).find("\n" + start);  // where the line starts in `text`
  ASSERT_NE(at, std::string::npos) << start << " not in " << file;
  text.replace(at, text.find('\n', at) - at, line);
  std::ofstream(file, std::ios::binary) << text;
}

// Makes the checkpoint `state` one of format 4, as the simulate before the
// checksum wrote it: a test edits such a checkpoint by hand to reach the
// checks behind the checksum, which refuses any edit of format 5.
void as_format_4(const fs::path& state) {
  std::string text = read_file(state);
  text.replace(0, text.find('\n'), "ns48-checkpoint 4");
  const size_t at = text.find("\nchecksum ") + 1;
  text.erase(at, text.find('\n', at) + 1 - at);
  std::ofstream(state, std::ios::binary) << text;
}

void edit_checkpoint(const fs::path& state, const std::string& start, const std::string& line) {
  as_format_4(state);
  replace_line(state, start, line);
}

// The checkpoint's record of the observables' length lowered by `bytes`.
void lower_observables_length(const fs::path& state, long long bytes) {
  const std::string text = read_file(state);
  std::istringstream in(text.substr(text.find("\nlengths ") + 1));
  std::string key;
  long long n[5];
  in >> key >> n[0] >> n[1] >> n[2] >> n[3] >> n[4];
  replace_line(state, "lengths ",
               "lengths " + std::to_string(n[0]) + " " + std::to_string(n[1] - bytes) + " " + std::to_string(n[2]) +
                   " " + std::to_string(n[3]) + " " + std::to_string(n[4]));
}

// One hex digit of the real part of mode (1, 1) changed.
void change_a_digit_of_u(const fs::path& state) {
  std::string text = read_file(state);
  const size_t digit = text.find("0x1.", text.find("\nu 1 1 ")) + 4;
  text[digit] = text[digit] == '0' ? '1' : '0';
  std::ofstream(state, std::ios::binary) << text;
}

void append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

// A resume that cannot continue the run as it was recorded refuses with
// status 2 and leaves every file as it found it.
struct RefusedResume {
  const char* name;
  std::function<void(const fs::path& dir)> change;
  std::vector<std::string> args;  // after --resume run
  const char* message;
};

void PrintTo(const RefusedResume& c, std::ostream* os) { *os << c.name; }

class ResumeRefusal : public ::testing::TestWithParam<RefusedResume> {};

TEST_P(ResumeRefusal, LeavesTheRunAsItWas) {
  const Scratch scratch;
  const RefusedResume& c = GetParam();
  ASSERT_EQ(
      scratch.run(kSimulate, {"--quiet", "--steps", "100", "--transient-steps", "5", "--block", "30", "--out", "run"})
          .status,
      0);
  c.change(scratch / "run");
  const auto before = files_in(scratch / "run");
  const RunResult r = scratch.run(kSimulate, with({"--quiet", "--resume", "run"}, c.args));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_TRUE(same_files(files_in(scratch / "run"), before)) << "the run's files changed";
}

void unchanged(const fs::path&) {}

const RefusedResume kRefusedResumes[] = {
    {"Shortened", unchanged, {"--steps", "50"}, "already counted 100 steps"},
    {"StepTotalOverflows", unchanged, {"--steps", "9223372036854775807"},
     "add up to more steps than a 64-bit count holds"},
    {"TruncatedCheckpoint",
     [](const fs::path& d) {
       const std::string state = read_file(d / "state");
       std::ofstream(d / "state", std::ios::binary) << state.substr(0, state.size() / 2);
     },
     {}, "run/state"},
    {"RepeatedOptionAppended", [](const fs::path& d) { append(d / "options", "--mode 0\n"); }, {},
     "--mode is given twice"},
    {"NewOptionAppended", [](const fs::path& d) { append(d / "options", "--snapshot-every 1\n"); }, {},
     "options file has '--snapshot-every 1' where this checkpoint recorded nothing"},
    {"SpectraChanged", [](const fs::path& d) { replace_line(d / "options", "--spectra", "--spectra local"); }, {},
     "options file has '--spectra local' where this checkpoint recorded '--spectra both'"},
    {"OptionEdited", [](const fs::path& d) { replace_line(d / "options", "--seed", "--seed 2"); }, {},
     "options file has '--seed 2' where this checkpoint recorded '--seed 1'"},
    {"TargetEdited", [](const fs::path& d) { replace_line(d / "options", "--enstrophy", "--enstrophy 150"); }, {},
     "options file has '--enstrophy 150' where this checkpoint recorded '--enstrophy 153.842935230725'"},
    {"ModeEditedUnderItsTarget", [](const fs::path& d) { replace_line(d / "options", "--mode", "--mode 0"); }, {},
     "--enstrophy sets the enstrophy that mode 1 holds fixed; it does not apply to mode 0"},
    {"EarlierFormat", [](const fs::path& d) { replace_line(d / "state", "ns48-checkpoint", "ns48-checkpoint 2"); },
     {}, "checkpoint format 2 was written by an earlier simulate"},
    {"FormatOfTheOneSpectrumFile",
     [](const fs::path& d) { replace_line(d / "state", "ns48-checkpoint", "ns48-checkpoint 3"); }, {},
     "checkpoint format 3 was written by an earlier simulate, which wrote the local spectrum to 'spectrum'"},
    {"ConvergenceTableOfAnotherRun",
     [](const fs::path& d) {
       std::ofstream(d / "convergence.lyapunov", std::ios::binary) << "# t lambda_0\n" + std::string(9999, ' ');
     },
     {}, "convergence.lyapunov does not start with the header this simulate writes"},
    {"ProgramFlagAppended", [](const fs::path& d) { append(d / "options", "--quiet\n"); }, {},
     "'--quiet' does not belong in an options file"},
    {"CheckpointLost", [](const fs::path& d) { fs::remove(d / "state"); }, {},
     "run/state is missing, but the run in run has results"},
    {"LengthsShorterThanTheHeader",
     [](const fs::path& d) { edit_checkpoint(d / "state", "lengths", "lengths 0 0 0 0 0"); }, {},
     "shorter than its header"},
    {"ShellsOfAnotherRun",
     [](const fs::path& d) { std::ofstream(d / "shells", std::ios::binary) << "# t E(1)\n" + std::string(9999, ' '); },
     {}, "shells does not start with the header this simulate writes"},
    {"BlockBeyondItsLength", [](const fs::path& d) { edit_checkpoint(d / "state", "block", "block 99999 0x0p+0"); },
     {}, "the open series block holds 99999 steps"},
    {"ADigitOfTheStateChanged", [](const fs::path& d) { change_a_digit_of_u(d / "state"); }, {},
     "run/state: its content does not match its checksum"},
    {"LengthLoweredBy7Bytes", [](const fs::path& d) { lower_observables_length(d / "state", 7); }, {},
     "run/state: its content does not match its checksum"},
    {"ChecksumRemoved", [](const fs::path& d) { replace_line(d / "state", "checksum ", "# checksum"); }, {},
     "run/state: its content does not match its checksum"},
    {"Format4LengthLoweredBy7Bytes",
     [](const fs::path& d) {
       as_format_4(d / "state");
       lower_observables_length(d / "state", 7);
     },
     {}, "observables a length of"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ResumeRefusal, ::testing::ValuesIn(kRefusedResumes),
                         [](const auto& info) { return std::string(info.param.name); });

// A run stopped before its first checkpoint (a kill in its first
// milliseconds) left its options and temporary files: --resume starts it
// again from step 0, and removes the leftovers.
TEST(Resume, ARunWithoutCheckpointStartsAgainFromStep0) {
  const Scratch scratch;
  const std::vector<std::string> options = {"--quiet", "--steps", "100", "--block", "30", "--sample", "7"};
  ASSERT_EQ(scratch.run(kSimulate, with(options, {"--out", "whole"})).status, 0);
  fs::create_directory(scratch / "cut");
  fs::copy_file(scratch / "whole" / "options", scratch / "cut" / "options");
  std::ofstream(scratch / "cut" / "observables") << "# t energy ens";  // a header cut short
  std::ofstream(scratch / "cut" / "options.tmp") << "--mode";
  std::ofstream(scratch / "cut" / "state.tmp") << "ns48-checkpoint 2\nstep";
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "cut"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("starts again from step 0"), std::string::npos) << r.err;
  expect_same_files(scratch / "whole", scratch / "cut", kRunFiles);
  EXPECT_FALSE(fs::exists(scratch / "cut" / "options.tmp"));
  EXPECT_FALSE(fs::exists(scratch / "cut" / "state.tmp"));
}

// A directory that holds only what a claim stopped before its options file
// leaves is not a run: a new run takes it.
TEST(OutputDirectory, LeftoversOfAStoppedClaimAreReused) {
  const Scratch scratch;
  const std::vector<std::string> options = {"--quiet", "--no-tangent", "--steps", "20"};
  ASSERT_EQ(scratch.run(kSimulate, with(options, {"--out", "whole"})).status, 0);
  fs::create_directory(scratch / "cut");
  std::ofstream(scratch / "cut" / "lock") << "999999999\n";
  std::ofstream(scratch / "cut" / "options.tmp") << "--steps 1";
  std::ofstream(scratch / "cut" / "spectrum.local.tmp") << "0 1";  // a run without spectra never overwrites it
  const RunResult r = scratch.run(kSimulate, with(options, {"--out", "cut"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_files(comparable_files(scratch / "cut"), comparable_files(scratch / "whole")));
}

// SIGINT and SIGTERM stop the run after a step with a checkpoint; resuming
// it gives the outputs of the uninterrupted run.
struct SignalCase {
  int signal;
  int status;
  const char* name;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class Interrupted : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Interrupted, LeavesACheckpointThatResumesBitForBit) {
  const Scratch scratch;
  const SignalCase c = GetParam();
  const std::vector<std::string> options = {"--quiet", "--steps", "600", "--block", "20", "--sample", "4",
                                            "--snapshot-every", "0.0078125", "--convergence-every", "0.0078125",
                                            "--checkpoint-every", "0.0078125"};
  ASSERT_EQ(scratch.run(kSimulate, with(options, {"--out", "whole"})).status, 0);

  Child child(kSimulate, with(options, {"--out", "cut"}), scratch.work());
  ASSERT_TRUE(child.started());
  // Wait for the first samples, which the first checkpoint writes out, so that the signal lands in the time loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_table(scratch / "cut" / "observables").size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  child.signal(c.signal);
  const RunResult stop = child.wait();
  ASSERT_EQ(stop.status, c.status) << stop.err;
  EXPECT_NE(stop.err.find(c.name), std::string::npos) << stop.err;
  EXPECT_NE(stop.err.find("--resume"), std::string::npos) << stop.err;
  EXPECT_LT(read_table(scratch / "cut" / "observables").size(), 600u / 4);
  const nlohmann::json stopped = read_json(scratch / "cut" / "summary.json");
  EXPECT_EQ(stopped["complete"], false);
  EXPECT_LT(stopped["run"]["steps_done"], 600);

  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "cut"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_files(comparable_files(scratch / "whole"), comparable_files(scratch / "cut")));
  EXPECT_EQ(read_json(scratch / "cut" / "summary.json")["complete"], true);
  EXPECT_EQ(files_in(scratch / "whole").count("snapshots/u-000000000576.state"), 1u);
  EXPECT_EQ(read_table(scratch / "whole" / "convergence.local").size(), 9u);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(SignalCase{SIGINT, 130, "SIGINT"}, SignalCase{SIGTERM, 143, "SIGTERM"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bad options: status 2, a message naming the problem, and no output.
struct BadCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadOptions : public ::testing::TestWithParam<BadCase> {};

// The shipped attractor state with every value passed through `value`.
void write_state(const fs::path& p, const std::function<std::string(int record, const std::string&)>& value) {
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

TEST_P(BadOptions, ExitWithStatus2BeforeWritingAnything) {
  const Scratch scratch;
  write_state(scratch / "huge.state", [](int record, const std::string& v) { return record == 0 ? "1e300" : v; });
  write_state(scratch / "tiny.state", [](int, const std::string&) { return "1e-200"; });
  write_state(scratch / "zero.state", [](int, const std::string&) { return "0"; });
  std::ofstream(scratch / "garbage.state") << "u 0 1 0.5 x\n";
  std::ofstream(scratch / "partial.state") << "u 0 1 0.5 0.25\n";
  std::ofstream(scratch / "a-file") << "not a directory\n";
  const BadCase& c = GetParam();
  // Cases of their own output or resume directory get no --out.
  const bool own_directory = std::find_if(c.args.begin(), c.args.end(), [](const std::string& a) {
                               return a == "--out" || a == "--resume";
                             }) != c.args.end();
  const RunResult r = scratch.run(kSimulate, own_directory ? c.args : with(c.args, {"--out", "out"}));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(scratch / "out"));
  EXPECT_FALSE(fs::exists(scratch / "nowhere"));
}

const BadCase kBadCases[] = {
    {"UnknownFlag", {"--frobnicate"}, "unknown option '--frobnicate'"},
    {"MissingValue", {"--out"}, "--out: missing value DIR"},
    {"ModeTooLarge", {"--mode", "4"}, "friction mode must be 0, 1, 2 or 3"},
    {"ModeNegative", {"--mode", "-1"}, "friction mode must be 0, 1, 2 or 3"},
    {"ModeNotANumber", {"--mode", "one"}, "not an integer"},
    {"NegativeDuration", {"--duration", "-5"}, "--duration: the time must not be negative"},
    {"ZeroDuration", {"--duration", "0"}, "less than one step"},
    {"NegativeTransient", {"--transient", "-1"}, "--transient: the time must not be negative"},
    {"ZeroSteps", {"--steps", "0"}, "must be positive"},
    {"InfiniteDuration", {"--duration", "inf"}, "not a finite number"},
    {"ZeroBlock", {"--block", "0"}, "--block: the number of steps must be positive"},
    {"ForcedModeOutsideWindow", {"--forcing", "4,0,1"}, "outside the window"},
    {"ForcedModeZero", {"--forcing", "0,0,1"}, "mode (0,0) cannot be forced"},
    {"ForcingWithoutAmplitude", {"--forcing", "2,-1"}, "expected K1,K2,RE or K1,K2,RE,IM"},
    {"ForcedPairTwice", {"--forcing", "1,1,1", "--forcing", "-1,-1,1"}, "given twice"},
    {"BadSeed", {"--seed", "-3"}, "--seed"},
    {"MissingStateFile", {"--state", "no-such.state"}, "state file no-such.state: cannot open: No such file"},
    {"MalformedStateFile", {"--state", "garbage.state"}, "garbage.state line 1: 'x' is not a finite number"},
    {"IncompleteStateFile", {"--state", "partial.state"}, "partial.state: modes (0,2), (0,3), (1,-3)"},
    {"StateIsADirectory", {"--state", "."}, "state file .: is a directory, not a regular file"},
    {"StateTooLarge", {"--state", "huge.state"}, "state file huge.state: the state's energy is not finite"},
    {"StateUnderflows", {"--state", "tiny.state"}, "tiny.state: the state's energy underflows to zero"},
    {"StateZero", {"--state", "zero.state"}, "zero.state: the state's energy is zero"},
    {"NotAStateFile", {"--state", "a-file"}, "a-file line 1: unknown record 'not'"},
    {"ZeroSnapshotInterval", {"--snapshot-every", "0"}, "--snapshot-every: the time must be positive"},
    {"EnstrophyInMode0", {"--mode", "0", "--enstrophy", "150"}, "it does not apply to mode 0"},
    {"LineBreakInStatePath", {"--state", "x.state\n--mode 0"}, "control character 0x0a"},
    {"StepTotalOverflows", {"--steps", "64", "--transient-steps", "9223372036854775807"},
     "add up to more steps than a 64-bit count holds"},
    {"RepeatedFlag", {"--seed", "7", "--seed", "8"}, "--seed is given twice"},
    {"OutputUnderAFile", {"--out", "a-file/sub"}, "cannot create output directory a-file/sub"},
    {"ResumeWithoutRun", {"--resume", "nowhere"}, "nowhere/options"},
    {"ResumeWithOtherOptions", {"--resume", "nowhere", "--mode", "0"}, "--mode cannot be given with --resume"},
    {"UnknownSpectra", {"--spectra", "true"}, "--spectra: expected local, lyapunov, both or none, got 'true'"},
    {"SpectraWithoutValue", {"--out", "out", "--spectra"}, "--spectra: missing value S"},
    {"SpectraTwice", {"--no-tangent", "--spectra", "local"}, "--no-tangent and --spectra both set the spectra"},
    {"SpectraWithResume", {"--resume", "nowhere", "--spectra", "none"}, "--spectra cannot be given with --resume"},
    {"ZeroConvergenceInterval", {"--convergence-every", "0"}, "--convergence-every: the time must be positive"},
    {"ConvergenceIntervalNotWholeSteps", {"--convergence-every", "0.3"}, "not a whole number of steps"},
    {"ZeroProgressInterval", {"--progress", "0"}, "--progress: the interval must be positive seconds"},
    {"ProgressIntervalNotANumber", {"--progress", "5m"}, "--progress: '5m' is not a number"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadOptions, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Inputs without end (devices, pipes) or far longer than any real one are
// refused at once, with status 2 and a message naming the file, and the
// run writes nothing.
struct EndlessCase {
  const char* name;
  std::function<void(const Scratch&)> setup;
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.name; }

class EndlessInput : public ::testing::TestWithParam<EndlessCase> {};

void nothing(const Scratch&) {}

void make_fifo(const Scratch& s) { ASSERT_EQ(mkfifo((s / "fifo").c_str(), 0644), 0); }

// A file of `lines` comment lines.
void comment_lines(const Scratch& s, const std::string& name, size_t lines) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += "#\n";
  s.put(name, text);
}

// A run of 40 steps in "run" whose `file` is then replaced by a link to /dev/zero.
std::function<void(const Scratch&)> run_with_endless(const std::string& file) {
  return [file](const Scratch& s) {
    ASSERT_EQ(s.run(kSimulate, {"--quiet", "--no-tangent", "--steps", "40", "--out", "run"}).status, 0);
    fs::remove(s / "run" / file);
    fs::create_symlink("/dev/zero", s / "run" / file);
  };
}

TEST_P(EndlessInput, IsRefusedAtOnce) {
  const Scratch scratch;
  const EndlessCase& c = GetParam();
  c.setup(scratch);
  Child child(kSimulate, c.args, scratch.work());
  const RunResult r = child.wait(std::chrono::seconds(60));  // a guard: the refusal takes milliseconds
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(scratch / "out"));
}

const EndlessCase kEndlessCases[] = {
    {"OptionsFromUrandom", nothing, {"--options", "/dev/urandom", "--out", "out"},
     "/dev/urandom: is not a regular file (a device, a pipe or a socket)"},
    {"StateFromZero", nothing, {"--state", "/dev/zero", "--out", "out"},
     "state file /dev/zero: is not a regular file"},
    {"OptionsFromAFifo", make_fifo, {"--options", "fifo", "--out", "out"}, "fifo: is not a regular file"},
    {"StateFromAFifo", make_fifo, {"--state", "fifo", "--out", "out"}, "state file fifo: is not a regular file"},
    {"OptionsTooLong",
     [](const Scratch& s) { s.put("long", "--seed 2\n" + std::string((1 << 20) + 1, ' ')); },
     {"--options", "long", "--out", "out"}, "long: longer than the 1048576 bytes and 10000 lines"},
    {"OptionsOfTooManyLines", [](const Scratch& s) { comment_lines(s, "many", 10001); },
     {"--options", "many", "--out", "out"}, "many: longer than the 1048576 bytes and 10000 lines"},
    {"StateTooLong", [](const Scratch& s) { s.put("long", std::string((16 << 20) + 1, '#')); },
     {"--state", "long", "--out", "out"}, "long: longer than the 16777216 bytes and 100000 lines"},
    {"StateOfTooManyLines", [](const Scratch& s) { comment_lines(s, "many", 100001); },
     {"--state", "many", "--out", "out"}, "many: longer than the 16777216 bytes and 100000 lines"},
    {"StateWithANulByte", [](const Scratch& s) { s.put("nul", std::string("# \0\n", 4)); },
     {"--state", "nul", "--out", "out"}, "nul line 1: holds a NUL byte"},
    {"CheckpointLinkedToZero", run_with_endless("state"), {"--resume", "run"},
     "run/state: is a symbolic link, which is not followed here"},
    {"OptionsLinkedToZero", run_with_endless("options"), {"--resume", "run"},
     "run/options: is a symbolic link, which is not followed here"},
    {"CheckpointAFifo",
     [](const Scratch& s) {
       ASSERT_EQ(s.run(kSimulate, {"--quiet", "--no-tangent", "--steps", "40", "--out", "run"}).status, 0);
       fs::remove(s / "run" / "state");
       ASSERT_EQ(mkfifo((s / "run" / "state").c_str(), 0644), 0);
     },
     {"--resume", "run"}, "run/state: is not a regular file"},
};

INSTANTIATE_TEST_SUITE_P(Cases, EndlessInput, ::testing::ValuesIn(kEndlessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Links planted in a run directory, to a file outside it or dangling: the
// run refuses with status 2 or replaces the link, and never writes through
// it. A new run finds them in its directory; a resume in a run of its own,
// in place of the file. The snapshot's step comes after the checkpoint,
// which the resume writes again.
struct PlantedLink {
  const char* name;
  const char* file;  // in the run directory
  bool resume;
};

void PrintTo(const PlantedLink& c, std::ostream* os) { *os << c.name; }

class PlantedLinks : public ::testing::TestWithParam<PlantedLink> {};

TEST_P(PlantedLinks, AreNeverWrittenThrough) {
  const PlantedLink& c = GetParam();
  const std::vector<std::string> options = {"--quiet", "--steps", "40", "--sample", "7", "--block", "8",
                                            "--snapshot-every", "0.0009765625"};
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a file");
    const Scratch scratch;
    const fs::path target = scratch / "outside";
    if (!dangling) scratch.put("outside", "precious\n");
    const fs::path link = scratch / "run" / c.file;
    if (c.resume) {
      ASSERT_EQ(scratch.run(kSimulate, with(options, {"--out", "run"})).status, 0);
      fs::remove(link);
    }
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
    const RunResult r = scratch.run(kSimulate, c.resume ? std::vector<std::string>{"--quiet", "--resume", "run",
                                                                                  "--steps", "80"}
                                                        : with(options, {"--out", "run"}));
    if (dangling)
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the link was written through";
    else
      EXPECT_EQ(scratch.get("outside"), "precious\n") << "the link was written through";
    EXPECT_TRUE(r.status == 2 || (r.status == 0 && !fs::is_symlink(link))) << r.status << ": " << r.err;
    if (r.status == 2) {
      EXPECT_NE(r.err.find("run"), std::string::npos) << r.err;
    }
  }
}

const PlantedLink kPlantedLinks[] = {
    {"NewLock", "lock", false},
    {"NewObservables", "observables", false},
    {"NewShells", "shells", false},
    {"NewSeries", "series", false},
    {"NewConvergence", "convergence.lyapunov", false},
    {"NewState", "state", false},
    {"NewStateTemporary", "state.tmp", false},
    {"NewOptionsTemporary", "options.tmp", false},
    {"NewSummary", "summary.json", false},
    {"NewReadme", "README", false},
    {"NewRunFormat", "run-format.json", false},
    {"NewParameterSheet", "nsdati-16-15-13_11.1", false},
    {"NewSnapshot", "snapshots/u-000000000016.state", false},
    {"NewSnapshotTemporary", "snapshots/u-000000000016.state.tmp", false},
    {"ResumedLock", "lock", true},
    {"ResumedObservables", "observables", true},
    {"ResumedShells", "shells", true},
    {"ResumedSeries", "series", true},
    {"ResumedConvergence", "convergence.local", true},
    {"ResumedState", "state", true},
    {"ResumedStateTemporary", "state.tmp", true},
    {"ResumedOptions", "options", true},
    {"ResumedSpectrum", "spectrum.lyapunov", true},
    {"ResumedSummary", "summary.json", true},
    {"ResumedReadme", "README", true},
    {"ResumedRunFormat", "run-format.json", true},
    {"ResumedParameterSheet", "nsdati-16-15-13_11.1", true},
    {"ResumedSnapshot", "snapshots/u-000000000064.state", true},
    {"ResumedSnapshotTemporary", "snapshots/u-000000000064.state.tmp", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PlantedLinks, ::testing::ValuesIn(kPlantedLinks),
                         [](const auto& info) { return std::string(info.param.name); });

// A link in place of snapshots/ would send the snapshots, and their removal
// on a resume, to another directory.
TEST(PlantedLinks, ASnapshotsDirectoryLinkIsRefused) {
  const Scratch scratch;
  const std::vector<std::string> options = {"--quiet", "--steps", "40", "--snapshot-every", "0.0009765625"};
  ASSERT_EQ(scratch.run(kSimulate, with(options, {"--out", "run"})).status, 0);
  fs::create_directory(scratch / "elsewhere");
  scratch.put("elsewhere/u-000000000064.state", "precious\n");
  fs::remove_all(scratch / "run" / "snapshots");
  fs::create_directory_symlink(scratch / "elsewhere", scratch / "run" / "snapshots");
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "run", "--steps", "80"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("run/snapshots is not a directory"), std::string::npos) << r.err;
  EXPECT_EQ(scratch.get("elsewhere/u-000000000064.state"), "precious\n");
  EXPECT_EQ(fs::directory_iterator(scratch / "elsewhere")->path().filename(), "u-000000000064.state");
}

TEST(OutputDirectory, AnExistingRunIsNeverOverwritten) {
  const Scratch scratch;
  ASSERT_EQ(scratch.run(kSimulate, {"--quiet", "--no-tangent", "--steps", "50", "--out", "run"}).status, 0);
  const std::string state = read_file(scratch / "run" / "state");
  const std::string observables = read_file(scratch / "run" / "observables");
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--steps", "60", "--out", "run"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("already holds a run"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(scratch / "run" / "state"), state);
  EXPECT_EQ(read_file(scratch / "run" / "observables"), observables);
}

// Starting a run without naming a state starts it from the shipped
// attractor state, exactly as naming the file does.
TEST(InitialState, TheDefaultIsTheShippedAttractorState) {
  const Scratch scratch;
  const std::vector<std::string> common = {"--quiet", "--steps", "64", "--block", "16", "--sample", "8"};
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--out", "default"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--state", kAttractorState, "--out", "named"})).status, 0);
  expect_same_files(scratch / "default", scratch / "named",
                    {"observables", "series", "spectrum.local", "spectrum.lyapunov"});
  const RunResult r = scratch.run(kSimulate, with(common, {"--random-state", "--out", "random"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(scratch / "random" / "observables"), read_file(scratch / "default" / "observables"));
}

// The README names every file of its directory, and only those.
class RunReadme : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RunReadme, ListsTheFilesOfItsRun) {
  const Scratch scratch;
  ASSERT_EQ(scratch.run(kSimulate, with({"--quiet", "--steps", "20", "--out", "run"}, GetParam())).status, 0);
  std::set<std::string> listed, present;
  std::istringstream in(read_file(scratch / "run" / "README"));
  bool files = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) files = true;
    else if (files && line[0] != ' ') listed.insert(line.substr(0, line.find(' ')));
  }
  for (const auto& e : fs::directory_iterator(scratch / "run"))
    present.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  EXPECT_EQ(listed, present);
}

INSTANTIATE_TEST_SUITE_P(Runs, RunReadme,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--no-tangent"},
                                           std::vector<std::string>{"--spectra", "local"},
                                           std::vector<std::string>{"--spectra", "lyapunov"},
                                           std::vector<std::string>{"--snapshot-every", "0.0009765625"}));

// The options file repeats a run whatever its paths hold: spaces, a '#',
// leading and trailing blanks.
TEST(OptionsFile, RepeatsARunWithAnyPath) {
  const Scratch scratch;
  fs::create_directory(scratch / " my states #1 ");
  fs::copy_file(kAttractorState, scratch / " my states #1 " / "a  b.state ");
  const std::vector<std::string> options = {"--quiet", "--mode", "0", "--steps", "40", "--block", "8",
                                            "--sample", "4", "--state", " my states #1 /a  b.state "};
  ASSERT_EQ(scratch.run(kSimulate, with(options, {"--out", "first run "})).status, 0);
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--options", "first run /options", "--out", "again"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_files(comparable_files(scratch / "first run "), comparable_files(scratch / "again")));
}

// A state that becomes non-finite stops the run with status 3 before its
// checkpoint is written: the last one, of step 2 here, survives intact and
// a resume from it stops again at the same step.
struct BlowUp {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const BlowUp& c, std::ostream* os) { *os << c.name; }

class NonFinite : public ::testing::TestWithParam<BlowUp> {};

TEST_P(NonFinite, StopsWithStatus3KeepingTheLastCheckpoint) {
  const Scratch scratch;
  write_state(scratch / "strong.state", [](int, const std::string&) { return "3000"; });
  const std::vector<std::string> every_2_steps = {"--quiet", "--sample", "1", "--checkpoint-every", "0.000244140625",
                                                  "--out", "run"};
  const RunResult r = scratch.run(kSimulate, with(GetParam().args, every_2_steps));
  ASSERT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("became non-finite at step"), std::string::npos) << r.err;
  const std::string state = read_file(scratch / "run" / "state");
  EXPECT_EQ(state.find("nan"), std::string::npos);
  EXPECT_EQ(state.find("inf"), std::string::npos);
  EXPECT_EQ(read_file(scratch / "run" / "observables").find("nan"), std::string::npos);
  const size_t at = r.err.find("its last checkpoint, of step ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(state.find("\nstep " + r.err.substr(at + 29, r.err.find(',', at + 29) - at - 29) + "\n"), std::string::npos)
      << r.err;

  const RunResult again = scratch.run(kSimulate, {"--quiet", "--resume", "run"});
  EXPECT_EQ(again.status, 3) << again.err;
  EXPECT_EQ(again.err.substr(0, again.err.find(':')), r.err.substr(0, r.err.find(':')));
  EXPECT_EQ(read_file(scratch / "run" / "state"), state);
}

INSTANTIATE_TEST_SUITE_P(Cases, NonFinite,
                         ::testing::Values(BlowUp{"StrongState", {"--mode", "0", "--state", "strong.state", "--steps", "100"}},
                                           BlowUp{"HugeForcing", {"--forcing", "2,-1,1e308", "--steps", "100"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The summary is the report of the run: a failed write of it is a failure.
TEST(StandardOutput, AFailedWriteIsStatus1) {
  const Scratch scratch;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--quiet", "--no-tangent", "--steps", "5"},
                                                std::vector<std::string>{"--help"}}) {
    const RunResult r = run(kSimulate, args, {scratch.work(), "/dev/full"});
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("cannot write the standard output: No space left on device"), std::string::npos) << r.err;
  }
}

// A write that fails (here: a file grows beyond the size limit the run
// inherits, as on a full disk) stops the run with status 1 and the reason,
// not by SIGXFSZ; its last checkpoint stays, and resuming it gives the
// uninterrupted run.
TEST(FailedWrite, StopsTheRunWhichThenResumes) {
  const Scratch scratch;
  const std::vector<std::string> options = {"--quiet", "--no-tangent", "--steps", "300", "--sample", "1",
                                            "--checkpoint-every", "0.001953125"};  // 16 steps
  ASSERT_EQ(scratch.run(kSimulate, with(options, {"--out", "whole"})).status, 0);
  fs::create_directory(scratch / "cut");
  RunResult cut;
  {
    // shells, of the longest rows, reaches 24 KB after about 120 rows; the checkpoint stays smaller.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limit = saved;
    limit.rlim_cur = 24576;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Child c(kSimulate, with(options, {"--out", "cut"}), scratch.work());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(c.started());
    cut = c.wait();
  }
  EXPECT_EQ(cut.status, 1) << cut.err;
  EXPECT_NE(cut.err.find("cut/shells: File too large"), std::string::npos) << cut.err;
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "cut"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_files(comparable_files(scratch / "cut"), comparable_files(scratch / "whole")));
}

// Waits until `file` exists, for at most a minute.
bool wait_for(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return fs::exists(file);
}

// A reader of a running run finds every table ending in a whole record:
// the run is stopped (SIGSTOP, which lets a write in progress finish) once
// its tables have been written out between checkpoints, then read.
TEST(LiveRun, TablesEndInWholeRecords) {
  const Scratch scratch;
  Child child(kSimulate,
              {"--quiet", "--steps", "100000", "--sample", "1", "--block", "1", "--convergence-every",
               "0.0001220703125", "--out", "run"},
              scratch.work());
  ASSERT_TRUE(child.started());
  const fs::path series = scratch / "run" / "series";  // the table that grows slowest
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto written = [&series] {
    std::error_code ec;
    const auto size = fs::file_size(series, ec);
    return !ec && size >= (2u << 16);
  };
  while (!written() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  child.signal(SIGSTOP);
  for (const char* table : {"observables", "shells", "series", "convergence.local", "convergence.lyapunov"}) {
    const std::string text = read_file(scratch / "run" / table);
    ASSERT_FALSE(text.empty()) << table;
    EXPECT_EQ(text.back(), '\n') << table << " ends inside a record";
  }
  child.signal(SIGKILL);
}

// While a run works in its directory, neither a resume nor a new run may
// enter it: both exit with status 4 naming the holder's process id.
TEST(RunDirectoryLock, ARunInProgressKeepsOthersOut) {
  const Scratch scratch;
  Child holder(kSimulate, {"--quiet", "--steps", "100000000", "--out", "run"}, scratch.work());
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(wait_for(scratch / "run" / "state"));
  const std::string state = read_file(scratch / "run" / "state");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--resume", "run"}, std::vector<std::string>{"--steps", "10", "--out", "run"}}) {
    Child other(kSimulate, args, scratch.work());
    const RunResult r = other.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("is in use by process " + std::to_string(holder.pid())), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(scratch / "run" / "state"), state);
  holder.signal(SIGTERM);
  const RunResult stop = holder.wait();
  EXPECT_EQ(stop.status, 143) << stop.err;
}

// Two processes racing for one run directory, again and again: each either
// completes the run alone or refuses without touching it, and the directory
// ends as one uninterrupted run would leave it. (The time bound keeps slow
// sanitizer builds within the test's timeout.)
struct Race {
  const char* name;
  std::function<void(const fs::path& scratch)> prepare;     // before each round
  std::vector<std::string> first, second;                  // the racers' arguments
  std::vector<std::string> reference_first, reference_second;  // uninterrupted runs giving each outcome
};

void PrintTo(const Race& c, std::ostream* os) { *os << c.name; }

class RunDirectoryRace : public ::testing::TestWithParam<Race> {};

TEST_P(RunDirectoryRace, LeavesOneCompleteRun) {
  const Scratch scratch;
  const Race& race = GetParam();
  ASSERT_EQ(scratch.run(kSimulate, with(race.reference_first, {"--out", "ref1"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, with(race.reference_second, {"--out", "ref2"})).status, 0);
  const auto ref1 = comparable_files(scratch / "ref1");
  const auto ref2 = comparable_files(scratch / "ref2");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int rounds = 0;
  for (; rounds < 25 && std::chrono::steady_clock::now() < end; ++rounds) {
    race.prepare(scratch.work());
    Child a(kSimulate, race.first, scratch.work());
    Child b(kSimulate, race.second, scratch.work());
    ASSERT_TRUE(a.started() && b.started());
    const RunResult ra = a.wait(), rb = b.wait();
    const int sa = ra.status, sb = rb.status;
    const std::string round = "round " + std::to_string(rounds) + ": " + ra.err + " | " + rb.err;
    ASSERT_TRUE((sa == 0 || sa == 2 || sa == 4) && (sb == 0 || sb == 2 || sb == 4)) << round;
    ASSERT_TRUE(sa == 0 || sb == 0) << round;
    // Two new runs into one directory: exactly one of them may succeed.
    if (ref1 != ref2) {
      ASSERT_NE(sa == 0, sb == 0) << round;
    }
    if (sa == 4) {
      EXPECT_NE(ra.err.find("in use by process " + std::to_string(b.pid())), std::string::npos) << round;
    }
    if (sb == 4) {
      EXPECT_NE(rb.err.find("in use by process " + std::to_string(a.pid())), std::string::npos) << round;
    }
    ASSERT_TRUE(same_files(comparable_files(scratch / "race"), sa == 0 ? ref1 : ref2))
        << round << " (statuses " << sa << ", " << sb << ")";
  }
  EXPECT_GE(rounds, 3);
}

const std::vector<std::string> kRacer = {"--quiet", "--random-state", "--spectra", "local", "--block", "16",
                                         "--sample", "8"};

const Race kRaces[] = {
    {"ResumeAgainstResume",
     [](const fs::path& s) {
       fs::remove_all(s / "race");
       ASSERT_EQ(run(kSimulate, with(kRacer, {"--steps", "200", "--out", "race"}), s).status, 0);
     },
     {"--quiet", "--resume", "race", "--steps", "400"},
     {"--quiet", "--resume", "race", "--steps", "400"},
     with(kRacer, {"--steps", "400"}),
     with(kRacer, {"--steps", "400"})},
    {"FreshAgainstFreshInAnEmptyDirectory",
     [](const fs::path& s) {
       fs::remove_all(s / "race");
       fs::create_directory(s / "race");
     },
     with(kRacer, {"--steps", "300", "--seed", "7", "--out", "race"}),
     with(kRacer, {"--steps", "300", "--seed", "8", "--out", "race"}),
     with(kRacer, {"--steps", "300", "--seed", "7"}),
     with(kRacer, {"--steps", "300", "--seed", "8"})},
    {"FreshAgainstFreshInAMissingDirectory", [](const fs::path& s) { fs::remove_all(s / "race"); },
     with(kRacer, {"--steps", "300", "--seed", "7", "--out", "race"}),
     with(kRacer, {"--steps", "300", "--seed", "8", "--out", "race"}),
     with(kRacer, {"--steps", "300", "--seed", "7"}),
     with(kRacer, {"--steps", "300", "--seed", "8"})},
};

INSTANTIATE_TEST_SUITE_P(Races, RunDirectoryRace, ::testing::ValuesIn(kRaces),
                         [](const auto& info) { return std::string(info.param.name); });

// A checkpoint serves as a state file: a run started from the end of another
// continues the same trajectory in the viscous mode, which does not rescale.
TEST(StateFile, ACheckpointStartsARunWhereTheLastOneEnded) {
  const Scratch scratch;
  const std::vector<std::string> common = {"--quiet", "--no-tangent", "--mode", "0", "--sample", "10"};
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--steps", "20", "--out", "whole"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--steps", "10", "--out", "first"})).status, 0);
  const RunResult r =
      scratch.run(kSimulate, with(common, {"--steps", "10", "--state", "first/state", "--out", "second"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto whole = read_table(scratch / "whole" / "observables");
  const auto second = read_table(scratch / "second" / "observables");
  ASSERT_EQ(whole.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  // Rebuilding the lower half plane from the upper one may move the last bit.
  for (int c = 1; c <= 3; ++c) EXPECT_NEAR(second[0][c], whole[1][c], 1e-12 * std::fabs(whole[1][c])) << c;
}

TEST(Help, ListsEveryOptionWithItsDefault) {
  const Scratch scratch;
  const RunResult r = scratch.run(kSimulate, {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* flag : {"--mode", "--enstrophy", "--energy", "--duration", "--steps", "--transient",
                           "--transient-steps", "--forcing", "--seed", "--state", "--random-state", "--out",
                           "--spectra", "--no-tangent", "--convergence-every", "--block", "--sample",
                           "--checkpoint-every", "--snapshot-every", "--quiet",
                           "--profile", "--options", "--resume", "--help", "--version", "--run-format"})
    EXPECT_NE(r.out.find(std::string("  ") + flag + " "), std::string::npos) << flag;
  EXPECT_NE(r.out.find("(default 2,-1,"), std::string::npos);
  EXPECT_EQ(scratch.run(kSimulate, {"-h"}).out, r.out);
  const size_t statuses = r.out.find("Exit status:");
  ASSERT_NE(statuses, std::string::npos) << r.out;
  for (const char* line : {"  0 ", "  1 ", "  2 ", "  3 ", "  4 ", "  5 ", "  130 "})
    EXPECT_NE(r.out.find(line, statuses), std::string::npos) << line;
}


// A checkpoint written where the bits depend on other things (here: an
// edited record of its scope) resumes with a warning naming what differs,
// and summary.json records it; the steps themselves are this machine's.
TEST(Resume, ElsewhereWarnsThatTheContinuationIsNotBitIdentical) {
  const Scratch scratch;
  const std::vector<std::string> options = {"--quiet", "--no-tangent", "--sample", "10"};
  ASSERT_EQ(scratch.run(kSimulate, with(options, {"--steps", "100", "--out", "whole"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, with(options, {"--steps", "50", "--out", "moved"})).status, 0);
  edit_checkpoint(scratch / "moved" / "state", "scope fftw_version", "scope fftw_version \"fftw-3.3.8-neon\"");
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "moved", "--steps", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("fftw_version: 'fftw-3.3.8-neon' there"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("not bit-identical to an uninterrupted run on the original machine"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("libc:"), std::string::npos) << r.err;
  const nlohmann::json j = read_json(scratch / "moved" / "summary.json");
  EXPECT_EQ(j["reproducibility"]["fftw_version"], "fftw-3.3.8-neon");
  EXPECT_EQ(j["reproducibility"]["differed_on_resume"], nlohmann::json::parse("[\"fftw_version\"]"));
  EXPECT_EQ(read_file(scratch / "moved" / "observables"), read_file(scratch / "whole" / "observables"));
  // The run remembers it moved: its checkpoint says so to the next resume.
  EXPECT_NE(read_file(scratch / "moved" / "state").find("\nscope-differed fftw_version\n"), std::string::npos);
}

// A run file without the records that name the vector width (and the
// checksum of the checkpoint, which covers it), as runs at two widths have
// it alike.
std::string comparable_at_any_width(const fs::path& p) {
  if (p.filename() == "summary.json") {
    nlohmann::json j = nlohmann::json::parse(summary_without_wall_time(p));
    j["reproducibility"].erase("simd");
    return j.dump(1);
  }
  std::istringstream in(read_file(p));
  std::string kept;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("scope simd ", 0) != 0 && line.rfind("checksum ", 0) != 0) kept += line + "\n";
  return kept;
}

// The kernels keep every sum in its order at every vector width: a run with
// both spectra writes the same files at each width the processor runs, and
// a run started at one width and resumed at another continues bit for bit,
// without the warning of a moved run.
TEST(VectorWidth, EveryWidthWritesTheSameRun) {
  const Scratch scratch;
  const std::vector<std::string> common = {"--quiet", "--spectra", "both", "--transient-steps", "20", "--block",
                                           "30", "--sample", "7", "--checkpoint-every", "0.01",
                                           "--convergence-every", "0.005859375"};
  const auto run_at = [&](ns48::detail::Simd width, const std::vector<std::string>& args) {
    const ns48::testing::SimdSetting simd(ns48::detail::simd_name(width));
    return scratch.run(kSimulate, args);
  };
  const ns48::detail::Simd baseline = ns48::detail::Simd::baseline;
  ASSERT_EQ(run_at(baseline, with(common, {"--steps", "300", "--out", "baseline"})).status, 0);
  const auto expected = files_in(scratch / "baseline", comparable_at_any_width);
  for (ns48::detail::Simd width : ns48::detail::supported_simd()) {
    const std::string name = ns48::detail::simd_name(width);
    const RunResult r = run_at(width, with(common, {"--steps", "300", "--out", name}));
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(read_json(scratch / name / "summary.json")["reproducibility"]["simd"], name);
    EXPECT_TRUE(same_files(expected, files_in(scratch / name, comparable_at_any_width))) << "at " << name;

    ASSERT_EQ(run_at(baseline, with(common, {"--steps", "150", "--out", name + "-resumed"})).status, 0);
    fs::remove(scratch / (name + "-resumed") / "README");
    fs::remove(scratch / (name + "-resumed") / "nsdati-16-15-13_11.1");
    const RunResult resumed = run_at(width, {"--quiet", "--resume", name + "-resumed", "--steps", "300"});
    ASSERT_EQ(resumed.status, 0) << name << ": " << resumed.err;
    EXPECT_EQ(resumed.err.find("warning"), std::string::npos) << name << ": " << resumed.err;
    EXPECT_TRUE(same_files(expected, files_in(scratch / (name + "-resumed"), comparable_at_any_width)))
        << "resumed at " << name;
  }
}

// A width that is no width ends simulate before it writes anything, with
// the library's message on standard error and status 2.
TEST(VectorWidth, ABadSettingEndsTheRunBeforeItStarts) {
  const Scratch scratch;
  const ns48::testing::SimdSetting simd("avx1024");
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--steps", "10", "--out", "run"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("NS48_SIMD=avx1024: not a vector width (this processor runs ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(fs::exists(scratch / "run"));
}

// A Lyapunov vector that is zero (here: a damaged checkpoint) stays zero
// under the tangent map, and the next QR finds its length zero: the run
// stops with status 5 and a checkpoint of that step, whose QR is still due;
// the spectrum holds the intervals before it, not NaN, and a resume stops
// the same way without changing the checkpoint.
TEST(Degenerate, LyapunovVectorsStopTheRunWithACheckpoint) {
  const Scratch scratch;
  const std::vector<std::string> args = {"--quiet", "--spectra", "lyapunov", "--steps", "40", "--out", "run"};
  ASSERT_EQ(scratch.run(kSimulate, args).status, 0);
  std::string zero_row = "lyapunov-vector 5";
  for (int c = 0; c < 48; ++c) zero_row += " 0x0p+0";
  edit_checkpoint(scratch / "run" / "state", "lyapunov-vector 5 ", zero_row);
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "run", "--steps", "80"});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.err.find("Lyapunov vectors of the run in run degenerated at step 48"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vector 5 has the length 0 once"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("a resume stops the same way"), std::string::npos) << r.err;
  const std::string state = read_file(scratch / "run" / "state");
  EXPECT_NE(state.find("\nstep 48\n"), std::string::npos);
  EXPECT_NE(state.find(" 1\nchecksum "), std::string::npos) << "the QR of step 48 is due";
  const nlohmann::json j = read_json(scratch / "run" / "summary.json");
  EXPECT_EQ(j["complete"], false);
  EXPECT_EQ(j["spectra"]["lyapunov"]["counted_time"].get<double>(), 40 * kStep);
  for (const auto& x : j["spectra"]["lyapunov"]["exponents"]) EXPECT_TRUE(x.is_number()) << x;
  EXPECT_EQ(read_file(scratch / "run" / "spectrum.lyapunov").find("nan"), std::string::npos);

  const RunResult again = scratch.run(kSimulate, {"--quiet", "--resume", "run", "--steps", "80"});
  EXPECT_EQ(again.status, 5) << again.err;
  EXPECT_EQ(again.err, r.err);
  EXPECT_EQ(read_file(scratch / "run" / "state"), state);
}

// A fatal condition of the library in the middle of a step (here mx meets
// tangent vectors that a damaged checkpoint set to zero) ends the process
// with the library's message and status; simulate says which step failed,
// writes no checkpoint of the inconsistent state and names the intact one.
TEST(LibraryFatal, NamesTheStepAndKeepsTheLastCheckpoint) {
  const Scratch scratch;
  ASSERT_EQ(scratch.run(kSimulate, {"--quiet", "--steps", "40", "--out", "run"}).status, 0);
  as_format_4(scratch / "run" / "state");
  std::string state = read_file(scratch / "run" / "state");
  for (size_t at = state.find("\nw "); at != std::string::npos; at = state.find("\nw ", at + 1)) {
    const size_t end = state.find('\n', at + 1);
    const std::string row = state.substr(at + 3, state.find(' ', at + 3) - at - 3);
    std::string zeros = "\nw " + row;
    for (int c = 0; c < 48; ++c) zeros += " 0x0p+0";
    state.replace(at, end - at, zeros);
  }
  std::ofstream(scratch / "run" / "state", std::ios::binary) << state;
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "run", "--steps", "80"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find(" 0 !!"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("stopped the run in run during step 41"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no checkpoint is written; its last checkpoint, of step 40, is kept"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("simulate --resume run"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(scratch / "run" / "state"), state);
}

// The snapshots of a run, by step, read back as fields.
std::map<long long, ns48::Field> read_snapshots(const fs::path& dir) {
  std::map<long long, ns48::Field> snapshots;
  for (const auto& e : fs::directory_iterator(dir / "snapshots")) {
    const std::string name = e.path().filename().string();
    snapshots.emplace(std::stoll(name.substr(2, 12)), ns48::read_state_file(e.path().string()));
  }
  return snapshots;
}

// Along a viscous trajectory the mean of the logged alfa(u) equals the mean
// of the library's alfa over the states the run stored, to rounding (a
// snapshot rebuilds the lower half plane from the upper one).
TEST(Snapshots, GiveTheLoggedCoefficientsOfTheirStates) {
  const Scratch scratch;
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--no-tangent", "--mode", "0", "--steps", "64", "--sample",
                                              "1", "--snapshot-every", "0.0001220703125", "--out", "run"});
  ASSERT_EQ(r.status, 0) << r.err;
  ns48::Field F;
  set_recorded_forcing(scratch / "run" / "options", F.rows());
  const auto snapshots = read_snapshots(scratch / "run");
  const auto rows = read_table(scratch / "run" / "observables");
  ASSERT_EQ(snapshots.size(), 64u);
  ASSERT_EQ(rows.size(), 64u);
  double alfa = 0.0, alfak = 0.0;
  for (const auto& [step, u] : snapshots) {
    alfa += ns48::alfa(u.rows(), F.rows());
    alfak += ns48::alfak(u.rows(), F.rows());
    EXPECT_EQ(rows[step - 1][0], static_cast<double>(step) * kStep);
  }
  const nlohmann::json averages = read_json(scratch / "run" / "summary.json")["averages"];
  const double logged = averages["alfa"]["mean"].get<double>();
  EXPECT_NEAR(alfa / 64, logged, 1e-12 * std::fabs(logged)) << std::setprecision(17) << alfa / 64;
  const double logged_k = averages["alfak"]["mean"].get<double>();
  EXPECT_NEAR(alfak / 64, logged_k, 1e-12 * std::fabs(logged_k)) << std::setprecision(17) << alfak / 64;
  EXPECT_EQ(averages["friction"]["mean"].get<double>(), ns48::kViscosity);
}

// A snapshot is a state file that names its step and time, and a run
// started from it continues the trajectory it was taken from.
TEST(Snapshots, StartARunWhereTheTrajectoryWas) {
  const Scratch scratch;
  const std::vector<std::string> common = {"--quiet", "--no-tangent", "--mode", "0", "--sample", "10"};
  ASSERT_EQ(
      scratch.run(kSimulate, with(common, {"--steps", "40", "--snapshot-every", "0.00244140625", "--out", "whole"}))
          .status,
      0);
  const fs::path snapshot = scratch / "whole" / "snapshots" / "u-000000000020.state";
  ASSERT_TRUE(fs::exists(snapshot));
  EXPECT_NE(read_file(snapshot).find("\n# step 20\n# t 0.00244140625\n"), std::string::npos) << read_file(snapshot);
  const RunResult r =
      scratch.run(kSimulate, with(common, {"--steps", "20", "--state", snapshot.string(), "--out", "second"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto whole = read_table(scratch / "whole" / "observables");
  const auto second = read_table(scratch / "second" / "observables");
  ASSERT_EQ(whole.size(), 4u);
  ASSERT_EQ(second.size(), 2u);
  for (int i = 0; i < 2; ++i)
    for (int c = 1; c <= 5; ++c)
      EXPECT_NEAR(second[i][c], whole[i + 2][c], 1e-12 * std::fabs(whole[i + 2][c])) << i << " " << c;
}

}  // namespace
