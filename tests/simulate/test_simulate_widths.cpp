// End-to-end tests of simulate: every vector width of the kernels writes the same run.
#include "simulate_runs.h"

namespace {

using namespace ns48::testing;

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

}  // namespace
