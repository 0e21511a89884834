// simulate --truncation N: N = 3 is today's run, byte for byte; another N
// runs the truncated path and describes its run directory.
#include <gtest/gtest.h>

#include "simulate_runs.h"

namespace {

using namespace ns48::testing;

TEST(TruncationThree, IsTodaysRunByteForByte) {
  const Scratch scratch;
  const std::vector<std::string> common = {"--quiet", "--spectra", "both", "--steps", "200", "--transient-steps",
                                           "16", "--block", "40", "--sample", "8", "--checkpoint-every", "0.01"};
  std::vector<std::string> today = common, three = common;
  today.insert(today.end(), {"--out", "today"});
  three.insert(three.end(), {"--truncation", "3", "--out", "three"});
  ASSERT_EQ(scratch.run(kSimulate, today).status, 0);
  const RunResult r = scratch.run(kSimulate, three);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto a = comparable_files(scratch / "today");
  EXPECT_GT(a.size(), 10u);
  EXPECT_TRUE(same_files(a, comparable_files(scratch / "three")));
}

// N = 2 (D = 24), viscous: the description gives the window, the dimension,
// the stored modes and the shells; the whole spectrum sums to -sigma, which
// is constant in the viscous mode.
TEST(OtherTruncations, DescribeTheirRunAndSumToMinusSigma) {
  const Scratch scratch;
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--truncation", "2", "--mode", "0", "--spectra", "lyapunov",
                                              "--steps", "256", "--transient-steps", "64", "--block", "64",
                                              "--sample", "32", "--out", "run"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json format = read_json(scratch / "run" / "run-format.json");
  const nlohmann::json& c = format["constants"];
  EXPECT_EQ(c["window"], 2);
  EXPECT_EQ(c["dimension"], 24);
  EXPECT_EQ(c["upper_half_plane"].size(), 12u);
  EXPECT_EQ(c["upper_half_plane"][0], nlohmann::json({0, 1}));
  EXPECT_EQ(c["shells"], nlohmann::json({1, 2, 4, 5, 8}));
  EXPECT_EQ(format["files"]["shells"]["columns"], nlohmann::json({"t", "E(1)", "E(2)", "E(4)", "E(5)", "E(8)"}));
  EXPECT_EQ(split_lines(read_file(scratch / "run" / "shells"))[0], "# t E(1) E(2) E(4) E(5) E(8)");
  for (const auto& [key, file] : format["files"].items()) {
    EXPECT_TRUE(fs::exists(scratch / "run" / file["name"].get<std::string>())) << key;
  }

  const nlohmann::json s = read_json(scratch / "run" / "summary.json");
  EXPECT_EQ(s["truncation"], 2);
  EXPECT_EQ(s["complete"], true);
  const nlohmann::json& l = s["spectra"]["lyapunov"];
  EXPECT_EQ(l["exponents"].size(), 24u);
  EXPECT_EQ(l["whole"], true);
  const double sigma = s["averages"]["sigma"]["mean"].get<double>();
  EXPECT_NEAR(l["sum"].get<double>(), -sigma, 1e-9 * sigma);
  EXPECT_EQ(split_lines(read_file(scratch / "run" / "state")).size(), 13u);  // a comment and 12 modes

  // The final state starts a run of the same N that continues the first, to the bit:
  // 64 steps from it are the last 64 of a run of 128.
  const std::vector<std::string> common = {"--quiet", "--truncation", "2", "--mode", "0", "--spectra", "none",
                                           "--transient-steps", "0", "--block", "64"};
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--steps", "64", "--out", "first"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--steps", "64", "--state", "first/state", "--out", "second"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--steps", "128", "--out", "whole"})).status, 0);
  const auto records = [](const std::string& text) {
    std::vector<std::string> r = split_lines(text);
    r.erase(r.begin());  // the comment names the step
    return r;
  };
  EXPECT_EQ(records(read_file(scratch / "second" / "state")), records(read_file(scratch / "whole" / "state")));
}

TEST(OtherTruncations, GiveTheLargestExponentsAndTheirDescription) {
  const Scratch scratch;
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--truncation", "4", "--spectra", "lyapunov",
                                              "--exponents", "5", "--steps", "64", "--block", "32", "--out", "run"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json l = read_json(scratch / "run" / "summary.json")["spectra"]["lyapunov"];
  EXPECT_EQ(l["exponents"].size(), 5u);
  EXPECT_EQ(l["whole"], false);
  EXPECT_TRUE(l["sum"].is_null());
  const RunResult d = scratch.run(kSimulate, {"--run-format", "--truncation", "7"});
  ASSERT_EQ(d.status, 0);
  const nlohmann::json c = nlohmann::json::parse(d.out)["constants"];
  EXPECT_EQ(c["window"], 7);
  EXPECT_EQ(c["dimension"], 224);
  EXPECT_EQ(c["grid"], 32);
}

TEST(OtherTruncations, RefuseWhatTheyCannotRun) {
  const Scratch scratch;
  scratch.put("u.state", read_file(fs::path(kAttractorState)));
  scratch.put("short.state", "u 0 1 0.5 0\n");
  scratch.put("lower.state", "# a comment\nu -1 0 0.5 0\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--exponents", "5"}, "--exponents"},
      {{"--truncation", "0"}, "--truncation"},
      {{"--truncation", "41"}, "--truncation"},
      {{"--truncation", "5", "--spectra", "local"}, "--spectra local"},
      {{"--truncation", "5", "--exponents", "121"}, "--exponents 121"},
      {{"--truncation", "1"}, "--forcing 2,-1"},
      {{"--truncation", "5", "--state", "u.state"}, "mode (0, 4) of N = 5 is missing"},
      {{"--truncation", "2", "--state", "short.state"}, "mode (0, 2) of N = 2 is missing"},
      {{"--truncation", "2", "--state", "lower.state"}, "line 2: mode (-1, 0) is not of the upper half plane"},
      {{"--truncation", "5", "--spectra", "none", "--exponents", "3"}, "--exponents"},
  };
  for (const auto& [args, named] : cases) {
    const RunResult r = scratch.run(kSimulate, with({"--quiet", "--steps", "8", "--out", "run"}, args));
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(scratch / "run")) << args[0];
  }
}

}  // namespace
