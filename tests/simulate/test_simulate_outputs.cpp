// End-to-end tests of simulate: the outputs of a run, what they hold and who reads them.
#include "simulate_runs.h"

namespace {

using namespace ns48::testing;

// One reversible run with both spectra, shared by the tests of its outputs.
class ReversibleRun : public RunOnce<ReversibleRun> {
 public:
  static constexpr int kSteps = 320, kBlock = 32, kSample = 16, kConvergence = 64;  // 64 steps = 0.0078125
  static std::vector<std::string> arguments() {
    return {"--quiet", "--steps", std::to_string(kSteps), "--block", std::to_string(kBlock), "--sample",
            std::to_string(kSample), "--convergence-every", "0.0078125"};
  }
};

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

}  // namespace
