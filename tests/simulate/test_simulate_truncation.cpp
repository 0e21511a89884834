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
  EXPECT_EQ(s["reproducibility"]["quadratic_term"], "triad sum");
  const nlohmann::json& l = s["spectra"]["lyapunov"];
  EXPECT_EQ(l["exponents"].size(), 24u);
  EXPECT_EQ(l["whole"], true);
  const double sigma = s["averages"]["sigma"]["mean"].get<double>();
  EXPECT_NEAR(l["sum"]["mean"].get<double>(), -sigma, 1e-9 * sigma);

  // The final state starts a run of the same N that continues the first, to the bit:
  // 64 steps from it are the last 64 of a run of 128.
  const std::vector<std::string> common = {"--quiet", "--truncation", "2", "--mode", "0", "--spectra", "none",
                                           "--transient-steps", "0", "--block", "64"};
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--steps", "64", "--out", "first"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--steps", "64", "--state", "first/state", "--out", "second"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--steps", "128", "--out", "whole"})).status, 0);
  // The checkpoint's state: the 12 modes of the upper half plane.
  const auto records = [](const std::string& text) {
    std::vector<std::string> r;
    for (const std::string& line : split_lines(text))
      if (line.starts_with("u ")) r.push_back(line);
    return r;
  };
  EXPECT_EQ(records(read_file(scratch / "run" / "state")).size(), 12u);
  EXPECT_EQ(records(read_file(scratch / "second" / "state")), records(read_file(scratch / "whole" / "state")));
}

// The key paths of a JSON document, through its objects.
std::set<std::string> key_paths(const nlohmann::json& j, const std::string& prefix = "") {
  std::set<std::string> paths;
  if (!j.is_object()) return paths;
  for (const auto& [key, value] : j.items()) {
    paths.insert(prefix + key);
    for (const std::string& p : key_paths(value, prefix + key + ".")) paths.insert(p);
  }
  return paths;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A run at N = 5 writes the directory of a 48-mode run of the same options:
// every key of its summary, every file that means something at N (not the
// parameter sheet of the 16-point grid), each named in README and in
// run-format.json, which lists no other; its series averages to <sigma>.
TEST(OtherTruncations, WriteTheRunDirectoryOfA48ModeRun) {
  struct Case {
    std::vector<std::string> args;
    int exponents;  // 0: no spectrum
  };
  const std::vector<Case> cases = {
      {{"--spectra", "none"}, 0},
      {{"--spectra", "lyapunov", "--exponents", "6"}, 6},
      {{"--mode", "0", "--spectra", "lyapunov"}, 120},
  };
  const std::vector<std::string> common = {"--quiet", "--steps", "512", "--transient-steps", "16", "--block", "64",
                                           "--sample", "8", "--checkpoint-every", "0.03125", "--convergence-every",
                                           "0.015625", "--snapshot-every", "0.03125"};
  for (const Case& c : cases) {
    const Scratch scratch;
    const std::string where = c.args[1];
    const std::vector<std::string> args = with(common, c.args);
    std::vector<std::string> forty_eight = args;
    if (c.exponents == 6) forty_eight.resize(forty_eight.size() - 2);  // no --exponents at N = 3
    ASSERT_EQ(scratch.run(kSimulate, with(forty_eight, {"--out", "three"})).status, 0) << where;
    const RunResult r = scratch.run(kSimulate, with(args, {"--truncation", "5", "--out", "five"}));
    ASSERT_EQ(r.status, 0) << where << r.err;
    const fs::path three = scratch / "three", five = scratch / "five";

    const nlohmann::json s3 = read_json(three / "summary.json"), s5 = read_json(five / "summary.json");
    const std::set<std::string> keys5 = key_paths(s5);
    // A sum of some of the exponents means nothing: null, without the keys of an estimate.
    const bool whole = c.exponents == 0 || c.exponents == 120;
    for (const std::string& key : key_paths(s3))
      if (whole || !key.starts_with("spectra.lyapunov.sum")) {
        EXPECT_TRUE(keys5.count(key)) << where << ": " << key;
      }
    EXPECT_EQ(s5["drift"]["equilibrated"].is_boolean(), true) << where;
    EXPECT_EQ(s5["parameters"]["truncation"], 5);

    std::set<std::string> expected = names_in(three);
    expected.erase("nsdati-16-15-13_11." + std::string(c.args[0] == "--mode" ? "0" : "1"));
    EXPECT_EQ(names_in(five), expected) << where;
    std::set<std::string> described;
    const nlohmann::json format = read_json(five / "run-format.json");
    for (const auto& [key, file] : format["files"].items()) described.insert(file["name"].get<std::string>());
    EXPECT_EQ(described, expected) << where;
    const std::string readme = read_file(five / "README");
    for (const std::string& name : expected) EXPECT_NE(readme.find("\n" + name), std::string::npos) << name;
    EXPECT_EQ(readme.find("nsdati"), std::string::npos);

    // 512 counted steps in blocks of 64: the series' mean is <sigma>.
    double total = 0;
    const std::vector<std::string> records = split_lines(read_file(five / "series"));
    ASSERT_EQ(records.size(), 8u) << where;
    for (const std::string& line : records) total += std::stod(line.substr(line.find(' ')));
    const double sigma = s5["averages"]["sigma"]["mean"].get<double>();
    EXPECT_NEAR(total / 8, sigma, 1e-12 * std::fabs(sigma)) << where;
    if (c.exponents == 0) continue;
    const nlohmann::json& l = s5["spectra"]["lyapunov"];
    EXPECT_EQ(l["vectors"], c.exponents);
    EXPECT_EQ(l["whole"], c.exponents == 120);
    EXPECT_EQ(l["sum"].is_null(), c.exponents != 120);
    EXPECT_EQ(split_lines(read_file(five / "convergence.lyapunov"))[0].find("lambda_" + std::to_string(c.exponents - 1)) !=
                  std::string::npos,
              true);
    EXPECT_EQ(split_lines(read_file(five / "spectrum.lyapunov")).size(), static_cast<size_t>(c.exponents));
  }
}

// A run at N = 5 stopped after T steps and resumed to 2T is, file for file
// (wall time aside), the run of 2T in one go: from any step (T not a
// multiple of the QR interval, the block or the sample), with and without
// the Lyapunov vectors.
TEST(OtherTruncations, ResumeToTheBitsOfAnUninterruptedRun) {
  struct Case {
    std::vector<std::string> args;
    int half;  // T, counted steps
  };
  const std::vector<Case> cases = {
      {{"--mode", "3", "--spectra", "none", "--transient-steps", "37", "--snapshot-every", "0.01220703125"}, 301},
      {{"--spectra", "lyapunov", "--exponents", "7", "--transient-steps", "40"}, 256},
      {{"--mode", "0", "--spectra", "lyapunov", "--transient-steps", "5"}, 100},
  };
  for (const Case& c : cases) {
    const Scratch scratch;
    const std::vector<std::string> args =
        with({"--quiet", "--truncation", "5", "--block", "64", "--sample", "16", "--checkpoint-every", "0.0078125",
              "--convergence-every", "0.015625"},
             c.args);
    const std::string whole = std::to_string(2 * c.half);
    ASSERT_EQ(scratch.run(kSimulate, with(args, {"--steps", whole, "--out", "whole"})).status, 0) << c.args[1];
    ASSERT_EQ(scratch.run(kSimulate, with(args, {"--steps", std::to_string(c.half), "--out", "resumed"})).status, 0);
    const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "resumed", "--steps", whole});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_files(comparable_files(scratch / "whole"), comparable_files(scratch / "resumed"))) << c.args[1];
    EXPECT_TRUE(read_json(scratch / "resumed" / "run-format.json")["files"].contains("checkpoint"));
  }
}

// A snapshot is a state file of its N that names its step, and a run
// started from it continues the trajectory to the bit.
TEST(OtherTruncations, SnapshotsStartARunWhereTheTrajectoryWas) {
  const Scratch scratch;
  const std::vector<std::string> common = {"--quiet", "--truncation", "5", "--mode", "0", "--spectra", "none"};
  ASSERT_EQ(scratch.run(kSimulate, with(common, {"--steps", "40", "--snapshot-every", "0.00244140625", "--out",
                                                 "whole"}))
                .status,
            0);
  const fs::path snapshot = scratch / "whole" / "snapshots" / "u-000000000020.state";
  ASSERT_TRUE(fs::exists(snapshot));
  EXPECT_NE(read_file(snapshot).find("\n# step 20\n# t 0.00244140625\n"), std::string::npos) << read_file(snapshot);
  const RunResult r = scratch.run(kSimulate, with(common, {"--steps", "20", "--state", snapshot.string(), "--out",
                                                           "second"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto records = [](const fs::path& p) {
    std::vector<std::string> u;
    for (const std::string& line : split_lines(read_file(p)))
      if (line.starts_with("u ")) u.push_back(line);
    return u;
  };
  EXPECT_EQ(records(scratch / "second" / "state"), records(scratch / "whole" / "state"));
  EXPECT_EQ(records(snapshot).size(), 60u);
}

// A checkpoint changed by hand, or of another run, is refused as at N = 3,
// and leaves the run as it was; the checkpoint serves as a state file.
TEST(OtherTruncations, RefuseATamperedOrForeignCheckpoint) {
  const Scratch scratch;
  const std::vector<std::string> args = {"--quiet", "--truncation", "4", "--spectra", "lyapunov", "--exponents", "3",
                                         "--steps", "64", "--checkpoint-every", "0.00390625"};
  ASSERT_EQ(scratch.run(kSimulate, with(args, {"--out", "run"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, with(args, {"--seed", "2", "--out", "other"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, {"--quiet", "--steps", "64", "--out", "three"}).status, 0);
  const std::string own = read_file(scratch / "run" / "state");
  std::string tampered = own;
  char& digit = tampered[tampered.find("x1.", tampered.find("\nu 0 1 ")) + 3];  // a digit of u(0, 1)
  digit = digit == '0' ? '1' : '0';
  const std::vector<std::pair<std::string, std::string>> cases = {
      {tampered, "does not match its checksum"},
      {read_file(scratch / "other" / "state"), "'--seed 1' where this checkpoint recorded '--seed 2'"},
      {read_file(scratch / "three" / "state"), "where this checkpoint recorded"},
  };
  for (const auto& [text, named] : cases) {
    write_file(scratch / "run" / "state", text);
    const auto before = comparable_files(scratch / "run");
    const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "run", "--steps", "128"});
    EXPECT_EQ(r.status, 2) << named;
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_TRUE(same_files(before, comparable_files(scratch / "run"))) << named;
  }
  write_file(scratch / "run" / "state", own);
  const RunResult r = scratch.run(kSimulate, with(args, {"--state", "run/state", "--out", "from"}));
  EXPECT_EQ(r.status, 0) << r.err;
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

// The default --spectra both asks for the local spectrum too, which no
// truncated run computes: it runs the Lyapunov spectrum and says so, in its
// options (so a resume asks for the same) and its summary.
TEST(OtherTruncations, RunTheDefaultSpectraAsTheLyapunovSpectrum) {
  const Scratch scratch;
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--truncation", "4", "--steps", "64", "--block", "32",
                                              "--checkpoint-every", "0.00390625", "--out", "run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(scratch / "run" / "options").find("\n--spectra lyapunov\n"), std::string::npos);
  const nlohmann::json s = read_json(scratch / "run" / "summary.json");
  EXPECT_EQ(s["parameters"]["spectra"], "lyapunov");
  EXPECT_EQ(s["spectra"].size(), 1u);
  EXPECT_FALSE(fs::exists(scratch / "run" / "convergence.local"));
  EXPECT_EQ(scratch.run(kSimulate, {"--quiet", "--resume", "run", "--steps", "128"}).status, 0);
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
