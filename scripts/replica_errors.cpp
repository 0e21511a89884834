// Offline check of the error bars on replicas of one run: for every column of
// the replicas' sampled series (observables, shells), the spread of their
// means against the errors SeriesStatistics gives for the same samples,
// with and without the run-level rule with_slowest() (an error is reliable
// only while the energy and the enstrophy, less the one the mode holds, are).
// Usage: replica_errors DIR   (DIR holds run directories NAME-NN of simulate)
//        replica_errors --windows FILE START LENGTH...
// The second form prints, for each LENGTH and each column of the table FILE
// ("# t name ..." and rows), the estimate of the samples with
// START < t <= START + LENGTH as one JSON object per line, tau_int in time
// units (for scripts/validate-replicas).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_statistics.h"
#include "solver/statistics.h"

namespace {

namespace fs = std::filesystem;
using ns48::Estimate;

// The columns of a run's sampled files, by name, and the sample interval.
struct Run {
  std::map<std::string, std::vector<double>> columns;
  std::vector<std::string> order;  // column names as the files list them
  std::vector<double> t;           // sample times of the first file read
  double interval = 0;             // time units between samples
  int mode = 0;
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

double number(const std::string& word, const fs::path& file) {
  double x = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), x);
  if (error != std::errc() || end != word.data() + word.size())
    throw std::runtime_error(file.string() + ": '" + word + "' is not a number");
  return x;
}

// Reads "# t name ..." and rows of numbers into the run's columns (t only once).
void read_table(const fs::path& file, Run& run) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error(file.string() + ": cannot open");
  std::vector<std::string> names;
  std::vector<double> t;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    if (w[0] == "#") {
      if (names.empty() && w.size() > 2 && w[1] == "t") names.assign(w.begin() + 2, w.end());
      continue;
    }
    if (names.empty() || w.size() != names.size() + 1)
      throw std::runtime_error(file.string() + ": a row does not match the '# t ...' header");
    t.push_back(number(w[0], file));
    for (size_t i = 0; i < names.size(); ++i) run.columns[names[i]].push_back(number(w[i + 1], file));
  }
  if (t.size() < 2) throw std::runtime_error(file.string() + ": fewer than two rows");
  run.interval = t[1] - t[0];
  if (run.t.empty()) run.t = t;
  run.order.insert(run.order.end(), names.begin(), names.end());
}

int read_mode(const fs::path& options) {
  std::ifstream in(options);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> w = words(line);
    if (w.size() == 2 && w[0] == "--mode") return std::stoi(w[1]);
  }
  return 0;
}

Run read_run(const fs::path& dir) {
  Run run;
  read_table(dir / "observables", run);
  if (fs::exists(dir / "shells")) read_table(dir / "shells", run);
  run.mode = read_mode(dir / "options");
  return run;
}

// The names of the run's slowest observables (simulate's rule).
std::vector<std::string> slowest(int mode) {
  std::vector<std::string> names;
  for (simulate::Scalar i : simulate::slowest_observables(static_cast<ns48::FrictionMode>(mode)))
    names.push_back(simulate::kScalarNames[i]);
  return names;
}

// Central 95 % range of a chi-square law with k degrees of freedom (Wilson-Hilferty).
std::pair<double, double> chi2_range(int k) {
  const double s = std::sqrt(2.0 / (9 * k));
  const auto at = [&](double z) { return k * std::pow(1 - 2.0 / (9 * k) + z * s, 3); };
  return {at(-1.959964), at(1.959964)};
}

// chi2 of the means about their weighted mean, or NaN when an error is not positive.
double chi2(const std::vector<Estimate>& e) {
  double w = 0, wx = 0;
  for (const Estimate& x : e) {
    if (!(x.error > 0)) return NAN;
    w += 1 / (x.error * x.error);
    wx += x.mean / (x.error * x.error);
  }
  const double mean = wx / w;
  double sum = 0;
  for (const Estimate& x : e) sum += std::pow((x.mean - mean) / x.error, 2);
  return sum;
}

std::string chi2_text(const std::vector<Estimate>& e) {
  if (e.size() < 2) return "-";
  const double c = chi2(e);
  if (std::isnan(c)) return "no errors";
  const auto [low, high] = chi2_range(static_cast<int>(e.size()) - 1);
  char text[64];
  std::snprintf(text, sizeof text, "%.3g%s", c, c < low ? " low" : c > high ? " HIGH" : "");
  return text;
}

void print_column(const std::string& ensemble, const std::string& name, const std::vector<Estimate>& own,
                  const std::vector<Estimate>& guarded, double interval) {
  const double n = static_cast<double>(own.size());
  double sum = 0, squares = 0, errors = 0, tau = 0;
  for (const Estimate& e : own) sum += e.mean;
  for (const Estimate& e : own) {
    squares += (e.mean - sum / n) * (e.mean - sum / n);
    errors += e.error * e.error;
    tau += e.tau_int * interval;
  }
  std::vector<Estimate> reliable_own, reliable_guarded;
  for (size_t i = 0; i < own.size(); ++i) {
    if (own[i].reliable) reliable_own.push_back(own[i]);
    if (guarded[i].reliable) reliable_guarded.push_back(guarded[i]);
  }
  std::printf("%-10s %-10s %14.8g %10.3g %10.3g %9.3g %10s | %2zu %12s | %2zu %12s\n", ensemble.c_str(), name.c_str(),
              sum / n, std::sqrt(squares / (n - 1)), std::sqrt(errors / n), tau / n, chi2_text(own).c_str(),
              reliable_own.size(), chi2_text(reliable_own).c_str(), reliable_guarded.size(),
              chi2_text(reliable_guarded).c_str());
}

void analyse_ensemble(const std::string& name, const std::vector<Run>& runs) {
  std::vector<std::map<std::string, Estimate>> estimates(runs.size());
  for (size_t r = 0; r < runs.size(); ++r)
    for (const auto& [column, x] : runs[r].columns) estimates[r][column] = ns48::analyse(x);
  for (const std::string& column : runs.front().order) {
    std::vector<Estimate> own, guarded;
    for (size_t r = 0; r < runs.size(); ++r) {
      std::vector<Estimate> slow;
      for (const std::string& s : slowest(runs[r].mode)) slow.push_back(estimates[r].at(s));
      own.push_back(estimates[r].at(column));
      guarded.push_back(simulate::with_slowest(own.back(), slow));
    }
    print_column(name, column, own, guarded, runs.front().interval);
  }
}

}  // namespace

// The estimates of the first LENGTH time units after START of each column, as JSON lines.
void print_windows(const fs::path& file, double start, const std::vector<double>& lengths) {
  Run run;
  read_table(file, run);
  const std::vector<double>& t = run.t;
  for (double length : lengths) {
    const auto first = std::upper_bound(t.begin(), t.end(), start) - t.begin();
    const auto last = std::upper_bound(t.begin(), t.end(), start + length) - t.begin();
    for (const std::string& column : run.order) {
      const std::vector<double>& x = run.columns.at(column);
      const Estimate e = ns48::analyse(std::vector<double>(x.begin() + first, x.begin() + last));
      std::printf(
          "{\"length\": %.17g, \"column\": \"%s\", \"count\": %lld, \"mean\": %.17g, \"error\": %.17g, "
          "\"tau_int\": %.17g, \"reliable\": %s}\n",
          length, column.c_str(), e.count, e.mean, std::isnan(e.error) ? -1.0 : e.error,
          std::isnan(e.tau_int) ? -1.0 : e.tau_int * run.interval, e.reliable ? "true" : "false");
    }
  }
}

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--windows") {
    try {
      std::vector<double> lengths;
      for (int i = 4; i < argc; ++i) lengths.push_back(std::stod(argv[i]));
      print_windows(argv[2], std::stod(argv[3]), lengths);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "replica_errors: %s\n", e.what());
      return 2;
    }
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: replica_errors DIR   (DIR holds run directories NAME-NN)\n");
    return 2;
  }
  try {
    std::map<std::string, std::vector<fs::path>> ensembles;
    for (const fs::directory_entry& d : fs::directory_iterator(argv[1])) {
      const std::string base = d.path().filename().string();
      const size_t dash = base.rfind('-');
      if (d.is_directory() && dash != std::string::npos && fs::exists(d.path() / "observables"))
        ensembles[base.substr(0, dash)].push_back(d.path());
    }
    if (ensembles.empty()) throw std::runtime_error(std::string(argv[1]) + ": no run directories NAME-NN");
    std::printf(
        "Means of the sampled series of each replica, errors from the same samples.\n"
        "spread: sd of the replicas' means; error: rms of their errors; tau_int: their mean, in time units;\n"
        "chi2 of the means about their weighted mean (HIGH / low: outside the central 95 %% range of\n"
        "k - 1 degrees of freedom, k the replicas counted) over all replicas, over those flagged\n"
        "reliable, and over those still reliable under the run-level rule (the slowest observables).\n\n");
    std::printf("%-10s %-10s %14s %10s %10s %9s %10s | %15s | %15s\n", "ensemble", "column", "mean", "spread",
                "error", "tau_int", "chi2 all", "reliable  chi2", "run rule  chi2");
    for (auto& [name, dirs] : ensembles) {
      std::sort(dirs.begin(), dirs.end());
      std::vector<Run> runs;
      for (const fs::path& d : dirs) runs.push_back(read_run(d));
      std::printf("%s: %zu replicas, mode %d, a sample every %g time units\n", name.c_str(), runs.size(),
                  runs.front().mode, runs.front().interval);
      analyse_ensemble(name, runs);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replica_errors: %s\n", e.what());
    return 2;
  }
  return 0;
}
