// End-to-end tests of simulate: links and pipes planted in a run directory are never written through.
#include "simulate_runs.h"

namespace {

using namespace ns48::testing;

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

}  // namespace
