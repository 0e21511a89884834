// simulate --truncation N --clv: the covariant Lyapunov vectors on the
// truncated path, D x D factors and a clv.json of dimension D.
#include <gtest/gtest.h>

#include <cmath>

#include "simulate_runs.h"
#include "solver/clv.h"
#include "solver/clv_store.h"

namespace {

using namespace ns48::testing;

constexpr int kDimensionAtFive = 120;

// N = 5, mode 1: the window of one time unit is the counted time but its
// last half unit, which the backward transient needs.
class TruncatedClvRun : public RunOnce<TruncatedClvRun> {
 public:
  static std::vector<std::string> arguments() {
    return {"--quiet", "--truncation", "5", "--mode", "1", "--spectra", "lyapunov", "--transient", "0.5",
            "--duration", "1.5", "--clv", "--clv-forward", "0.5", "--clv-backward", "0.5"};
  }
};

// The growth of vector j over the window and exponent j over the counted
// time are two estimates of one exponent. Over so short a run both errors
// are short (the rms of the 120 differences in combined errors is about
// 1.8 here, every error flagged unreliable; 0.7-1.0 in runs of 6-60 time
// units, docs/truncation.md), so a few vectors may lie beyond 4 of them,
// none beyond 8. (The exact finite-time form, the telescoping of
// the growth to the Lyapunov sums, is tests/test_truncated_clv.cpp's.) The
// file says its dimension and sizes every list by it.
TEST_F(TruncatedClvRun, GrowthRatesAreTheExponentsInAFileOfItsDimension) {
  const nlohmann::json clv = read_json(dir() / "clv.json");
  const nlohmann::json lyapunov = read_json(dir() / "summary.json")["spectra"]["lyapunov"];
  EXPECT_EQ(clv["truncation"], 5);
  EXPECT_EQ(clv["dimension"], kDimensionAtFive);
  EXPECT_EQ(clv["window"]["points"], 16);
  ASSERT_EQ(clv["growth_rates"]["rates"].size(), static_cast<size_t>(kDimensionAtFive));
  int beyond_four = 0;
  for (int j = 0; j < kDimensionAtFive; ++j) {
    const double rate = clv["growth_rates"]["rates"][j], error = clv["growth_rates"]["errors"][j];
    const double exponent = lyapunov["exponents"][j], exponent_error = lyapunov["errors"][j];
    const double errors = std::fabs(rate - exponent) / std::hypot(error, exponent_error);
    EXPECT_LT(errors, 8) << "vector " << j;
    beyond_four += errors > 4 ? 1 : 0;
  }
  EXPECT_LE(beyond_four, kDimensionAtFive / 20);
  ASSERT_EQ(clv["pair_angles"].size(), static_cast<size_t>(kDimensionAtFive / 2));
  for (const nlohmann::json& p : clv["pair_angles"]) EXPECT_EQ(p["j"].get<int>() + p["partner"].get<int>(), 119);
  const nlohmann::json& s = clv["subspaces"];
  EXPECT_EQ(s["unstable"].get<int>() + s["stable"].get<int>() + s["neutral"].get<int>(), kDimensionAtFive);
  const nlohmann::json& a = clv["start_agreement"];
  ASSERT_EQ(a["agrees"].size(), static_cast<size_t>(kDimensionAtFive));
  EXPECT_TRUE(a["agrees"][0].get<bool>());  // the first Gram-Schmidt vector, whatever the start
  EXPECT_LT(a["largest"][0].get<double>(), 1e-6);
  EXPECT_FALSE(fs::exists(dir() / "clv.factors"));
  EXPECT_EQ(read_json(dir() / "run-format.json")["files"]["clv"]["name"], "clv.json");
}

// The pass changes none of the run's bits: with or without --clv, and
// twice with it, the same files; the factor file holds one packed D x D
// factor per point of the window (8) and of the backward transient (4).
TEST(TruncatedClv, KeepsTheRunsBitsAndGivesTheSameTwice) {
  const Scratch scratch;
  const std::vector<std::string> run = {"--quiet", "--truncation", "5", "--mode", "3", "--spectra", "lyapunov",
                                        "--transient", "0.125", "--duration", "0.375"};
  const std::vector<std::string> pass = {"--clv", "--clv-forward", "0.125", "--clv-backward", "0.125",
                                         "--clv-every", "0.03125", "--clv-keep-factors"};
  for (const char* out : {"a", "b"}) {
    const RunResult r = scratch.run(kSimulate, with(with(run, pass), {"--out", out}));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const RunResult r = scratch.run(kSimulate, with(run, {"--out", "plain"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_files(comparable_files(scratch / "a"), comparable_files(scratch / "b")));
  for (const char* name : {"spectrum.lyapunov", "observables", "shells"})
    EXPECT_EQ(read_file(scratch / "a" / name), read_file(scratch / "plain" / name)) << name;
  // The checkpoints differ in the options they record, not in the state or the vectors.
  const auto bits = [](const fs::path& p) {
    std::vector<std::string> records;
    for (const std::string& line : split_lines(read_file(p)))
      if (line.starts_with("u ") || line.starts_with("lyapunov-vector ")) records.push_back(line);
    return records;
  };
  EXPECT_EQ(bits(scratch / "a" / "state"), bits(scratch / "plain" / "state"));
  EXPECT_EQ(fs::file_size(scratch / "a" / "clv.factors"),
            ns48::kRecordHeaderBytes + 12 * ns48::record_bytes(ns48::packed_upper(kDimensionAtFive)));
}

TEST(TruncatedClv, RefusesWhatItCannotDo) {
  const Scratch scratch;
  const std::vector<std::string> pass = {"--truncation", "5", "--duration", "0.5", "--clv", "--clv-forward", "0.125",
                                         "--clv-backward", "0.125"};
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--spectra", "lyapunov", "--exponents", "10"},
       "--clv needs the whole Lyapunov spectrum, not --exponents 10 of D = 120"},
      {{"--clv-vectors", "0,119"}, "--clv-vectors"},
      {{"--spectra", "none"}, "--clv needs the Lyapunov spectrum"},
      {{"--clv-window", "1"}, "do not fit"},
  };
  for (const auto& [args, named] : cases) {
    const RunResult r = scratch.run(kSimulate, with(with({"--quiet", "--out", "run"}, pass), args));
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(scratch / "run")) << args[0];
  }
  // The whole spectrum asked for by its number is the whole spectrum.
  const RunResult r =
      scratch.run(kSimulate, with(pass, {"--quiet", "--spectra", "lyapunov", "--exponents", "120", "--out", "whole"}));
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
