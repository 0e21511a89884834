/*
 * Judges whether a run still drifts by splitting its sampled rows into two halves and comparing
 * their means. half gives each half's mean and error, drift_test turns the pairs into z scores and
 * a verdict, and read_observable_rows loads the rows from a table file in the time order that the
 * split relies on.
 */
#include "drift.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "run_statistics.h"
#include "solver/statistics.h"

namespace simulate {
namespace {

ns48::Estimate half(const std::vector<std::array<double, kScalars>>& rows, size_t begin, size_t end, int i) {
  ns48::SeriesStatistics s;
  for (size_t r = begin; r < end; ++r) s.add(rows[r][i]);
  return s.estimate();
}

}  // namespace

DriftTest drift_test(const std::vector<std::array<double, kScalars>>& rows, ns48::FrictionMode mode) {
  DriftTest t;
  const size_t n = rows.size() / 2;  // rows per half; an odd middle row belongs to neither
  // 33 rows give n = 16, just enough, with row 16 left out; 31 rows give n = 15 and an empty
  // result.
  if (n < static_cast<size_t>(kDriftMinRows)) return t;
  for (int i = 0; i < kScalars; ++i) {
    if (i == held_scalar(mode)) continue;
    const ns48::Estimate early = half(rows, 0, n, i), late = half(rows, rows.size() - n, rows.size(), i);
    const double error = std::hypot(early.error, late.error);
    if (std::isfinite(error) && error > 0) t.z[i] = (late.mean - early.mean) / error;
  }
  for (Scalar i : slowest_observables(mode))
    if (t.z[i] && (!t.worst || std::fabs(*t.z[i]) > std::fabs(*t.z[*t.worst]))) t.worst = i;
  if (t.worst) t.equilibrated = std::fabs(*t.z[*t.worst]) <= kDriftThreshold;
  return t;
}

std::vector<std::array<double, kScalars>> read_observable_rows(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::array<double, kScalars>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    double t = 0;
    std::array<double, kScalars> row{};
    words >> t;
    for (double& x : row) words >> x;
    // A failed read sticks to the stream, so one check covers the time and the whole row.
    if (words.fail()) return {};
    rows.push_back(row);
  }
  return in.bad() ? std::vector<std::array<double, kScalars>>{} : rows;
}

}  // namespace simulate
