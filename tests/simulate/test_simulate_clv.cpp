// End-to-end tests of simulate --clv: the covariant Lyapunov vectors of a
// window of the run.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "simulate_runs.h"

namespace {

using namespace ns48::testing;

std::string format_agreeing(int n) { return "agree within 0.5 deg on " + std::to_string(n) + " of 48 vectors"; }

// The files of the pass, by their paths in the run directory: clv.json,
// the spectrum and the snapshots of the vectors.
std::map<std::string, std::string> pass_files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const char* name : {"clv.json", "spectrum.lyapunov", "state"})
    if (fs::exists(dir / name)) files[name] = read_file(dir / name);
  if (fs::exists(dir / "clv"))
    for (const auto& e : fs::directory_iterator(dir / "clv")) files["clv/" + e.path().filename().string()] = read_file(e.path());
  return files;
}

// A short pass: forward 1/8, window 1/4, backward 1/8 time units, a point
// every 1/32, with snapshots of two vectors at every other point.
const std::vector<std::string> kShortPass = {"--quiet", "--spectra", "lyapunov", "--duration", "0.5", "--clv",
                                             "--clv-forward", "0.125", "--clv-backward", "0.125", "--clv-every",
                                             "0.03125", "--clv-vectors", "0,47", "--clv-snapshot-every", "0.0625"};

// One run, shared by the tests of its outputs: mode 1, the counted time
// starting with the window of 3/4 time unit.
class ClvRun : public RunOnce<ClvRun> {
 public:
  static std::vector<std::string> arguments() {
    return {"--quiet", "--spectra", "lyapunov", "--transient", "0.125", "--duration", "0.875", "--clv",
            "--clv-forward", "0.125", "--clv-backward", "0.125", "--clv-every", "0.03125"};
  }
};

// The growth of vector j over the window and exponent j over the counted
// time are two estimates of one exponent.
TEST_F(ClvRun, GrowthRatesAreTheLyapunovExponents) {
  const nlohmann::json clv = read_json(dir() / "clv.json");
  const nlohmann::json lyapunov = read_json(dir() / "summary.json")["spectra"]["lyapunov"];
  EXPECT_EQ(clv["window"]["start"].get<double>(), 0.125);
  EXPECT_EQ(clv["window"]["end"].get<double>(), 0.875);
  EXPECT_EQ(clv["window"]["points"].get<int>(), 24);
  for (int j = 0; j < ns48::kDim; ++j) {
    const double rate = clv["growth_rates"]["rates"][j], error = clv["growth_rates"]["errors"][j];
    const double exponent = lyapunov["exponents"][j], exponent_error = lyapunov["errors"][j];
    EXPECT_LT(std::fabs(rate - exponent), 4 * std::hypot(error, exponent_error)) << "vector " << j;
  }
}

TEST_F(ClvRun, AnglesAndTheirHistogramsDescribeThePoints) {
  const nlohmann::json clv = read_json(dir() / "clv.json");
  const auto check = [](const nlohmann::json& a, const std::string& what) {
    long long count = 0;
    for (long long n : a["histogram"]) count += n;
    EXPECT_EQ(count, 24) << what;
    EXPECT_LE(0.0, a["smallest"].get<double>()) << what;
    EXPECT_LE(a["smallest"].get<double>(), a["mean"].get<double>()) << what;
    EXPECT_LE(a["mean"].get<double>(), a["largest"].get<double>()) << what;
    EXPECT_LE(a["largest"].get<double>(), 90.0) << what;
  };
  ASSERT_EQ(clv["pair_angles"].size(), 24u);
  for (const nlohmann::json& p : clv["pair_angles"]) {
    EXPECT_EQ(p["j"].get<int>() + p["partner"].get<int>(), 47);
    check(p, "pair " + p["j"].dump());
  }
  const nlohmann::json& s = clv["subspaces"];
  EXPECT_EQ(s["unstable"].get<int>() + s["stable"].get<int>() + s["neutral"].get<int>(), 48);
  EXPECT_GT(s["unstable"].get<int>(), 0);
  EXPECT_GT(s["stable"].get<int>(), 0);
  check(clv["hyperbolicity_angle"], "hyperbolicity angle");
}

TEST_F(ClvRun, FactorFilesAreRemovedAndTheReadmeNamesTheOutputs) {
  EXPECT_FALSE(fs::exists(dir() / "clv.factors"));
  EXPECT_FALSE(fs::exists(dir() / "clv.bases"));
  const std::string readme = read_file(dir() / "README");
  EXPECT_NE(readme.find("clv.json"), std::string::npos);
  EXPECT_NE(readme.find("removed when the pass is done"), std::string::npos);
  EXPECT_NE(read_file(dir() / "options").find("--clv-window 0.75\n"), std::string::npos);
}

// Kept factor files hold one packed triangle per point of the pass; the
// snapshots are unit vectors in the state-file format.
TEST(Clv, KeptFactorsAndSnapshotsOfVectors) {
  const Scratch scratch;
  const RunResult r = scratch.run(kSimulate, with(kShortPass, {"--clv-keep-factors", "--out", "run"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path dir = scratch / "run";
  // (1/4 + 1/8) * 32 factors; the sets of 8 points, every other.
  EXPECT_EQ(fs::file_size(dir / "clv.factors"), ns48::kRecordHeaderBytes + 12 * ns48::record_bytes(ns48::kPackedUpper));
  EXPECT_EQ(fs::file_size(dir / "clv.bases"), ns48::kRecordHeaderBytes + 4 * ns48::record_bytes(ns48::kDim * ns48::kDim));
  for (long long step : {1024, 1536, 2048, 2560})
    for (int j : {0, 47}) {
      char name[64];
      std::snprintf(name, sizeof name, "v%02d-%012lld.state", j, step);
      ASSERT_TRUE(fs::exists(dir / "clv" / name)) << name;
      const ns48::Field v = ns48::read_state_file((dir / "clv" / name).string());
      EXPECT_NEAR(ns48::modulo(v.rows()), std::sqrt(2.0), 1e-12) << name;  // both halves of the plane
    }
}

// A stop in the backward pass leaves the checkpoint of the last step and the
// factor files, but no clv.json: the resume runs the pass again.
TEST(Clv, ResumeInTheBackwardPassGivesTheSameBits) {
  const Scratch scratch;
  ASSERT_EQ(scratch.run(kSimulate, with(kShortPass, {"--clv-keep-factors", "--out", "run"})).status, 0);
  const auto whole = pass_files(scratch / "run");
  fs::remove(scratch / "run" / "clv.json");
  fs::remove_all(scratch / "run" / "clv");
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pass_files(scratch / "run"), whole);
}

// The step of the checkpoint in `dir`, 0 when there is none yet.
long long checkpoint_step(const fs::path& dir) {
  if (!fs::exists(dir / "state")) return 0;
  const std::string text = read_file(dir / "state");
  const size_t at = text.find("\nstep ");
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + 6));
}

// A kill in the forward pass leaves factors written after the checkpoint;
// the resume cuts them back and continues to the bits of an uninterrupted run.
TEST(Clv, ResumeAfterAKillInTheForwardPassGivesTheSameBits) {
  const Scratch scratch;
  const std::vector<std::string> run = {"--quiet", "--spectra", "lyapunov", "--duration", "1", "--clv",
                                        "--clv-forward", "0.25", "--clv-backward", "0.25", "--clv-vectors", "3",
                                        "--clv-snapshot-every", "0.125", "--checkpoint-every", "0.0625"};
  ASSERT_EQ(scratch.run(kSimulate, with(run, {"--out", "whole"})).status, 0);
  {
    Child child(kSimulate, with(run, {"--out", "cut"}), scratch.work());
    while (checkpoint_step(scratch / "cut") < 3 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    child.signal(SIGKILL);
    ASSERT_EQ(child.wait().signal, SIGKILL);
  }
  ASSERT_FALSE(fs::exists(scratch / "cut" / "clv.json"));
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "cut"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pass_files(scratch / "cut"), pass_files(scratch / "whole"));
  EXPECT_FALSE(fs::exists(scratch / "cut" / "clv.factors"));
}

// The forward pass is the Lyapunov spectrum's own: the run's other files
// have the bits of the run without --clv.
TEST(Clv, LeavesTheRestOfTheRunAsItWas) {
  const Scratch scratch;
  const std::vector<std::string> run = {"--quiet", "--spectra", "lyapunov", "--duration", "0.5"};
  ASSERT_EQ(scratch.run(kSimulate, with(kShortPass, {"--out", "clv"})).status, 0);
  ASSERT_EQ(scratch.run(kSimulate, with(run, {"--out", "plain"})).status, 0);
  for (const char* name : {"spectrum.lyapunov", "convergence.lyapunov", "series", "observables"})
    EXPECT_EQ(read_file(scratch / "clv" / name), read_file(scratch / "plain" / name)) << name;
}

// A write of clv.json cut short leaves clv.json.tmp, which a resume removes.
TEST(Clv, AResumeRemovesAHalfWrittenSummaryOfThePass) {
  const Scratch scratch;
  ASSERT_EQ(scratch.run(kSimulate, with(kShortPass, {"--out", "run"})).status, 0);
  scratch.put("run/clv.json.tmp", "{\"half");
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(scratch.has("run/clv.json.tmp"));
  EXPECT_TRUE(scratch.has("run/clv.json"));
}

// A directory that holds any file of the pass holds a run: --out refuses it
// and leaves the file alone.
TEST(Clv, OutRefusesADirectoryHoldingAFileOfThePass) {
  for (const char* name : {"clv.json", "clv.factors", "clv.bases", "clv"}) {
    SCOPED_TRACE(name);
    const Scratch scratch;
    fs::create_directory(scratch / "old");
    if (std::string(name) == "clv")
      fs::create_directory(scratch / "old" / name);
    else
      scratch.put(std::string("old/") + name, "stale");
    const RunResult r = scratch.run(kSimulate, with(kShortPass, {"--out", "old"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("already holds a run"), std::string::npos) << r.err;
    EXPECT_FALSE(scratch.has("old/options"));
  }
}

// The two backward starts and the splits of the hyperbolicity angle say
// what they claim; the growth rates are flagged by the exponents' rule.
TEST_F(ClvRun, StartsAgreementSplitsAndReliabilityAreConsistent) {
  const nlohmann::json clv = read_json(dir() / "clv.json");
  const nlohmann::json& a = clv["start_agreement"];
  EXPECT_EQ(clv["complete"], true);
  EXPECT_EQ(a["starts"].get<int>(), 2);
  int agreeing = 0;
  for (int j = 0; j < ns48::kDim; ++j) {
    const double mean = a["mean"][j], largest = a["largest"][j];
    EXPECT_LE(0.0, mean);
    EXPECT_LE(mean, largest + 1e-12) << "vector " << j;
    EXPECT_EQ(a["agrees"][j].get<bool>(), largest < a["threshold"].get<double>()) << "vector " << j;
    agreeing += a["agrees"][j].get<bool>() ? 1 : 0;
  }
  EXPECT_EQ(a["agreeing"].get<int>(), agreeing);
  EXPECT_EQ(a["largest"][0].get<double>(), 0.0);  // vector 0 is the first Gram-Schmidt vector, from any start
  const nlohmann::json& splits = clv["hyperbolicity_without_band"]["splits"];
  ASSERT_EQ(splits.size(), 3u);
  for (size_t i = 0; i < splits.size(); ++i) {
    EXPECT_EQ(splits[i]["unstable"].get<int>() + splits[i]["stable"].get<int>(), ns48::kDim);
    if (i > 0) {
      EXPECT_EQ(splits[i]["unstable"].get<int>(), splits[i - 1]["unstable"].get<int>() + 1);
    }
  }
  // Moving the split by one vector, or leaving the band out, changes the
  // subspaces: no two of the four means coincide.
  std::vector<double> means = {clv["hyperbolicity_angle"]["mean"].get<double>()};
  for (const nlohmann::json& x : splits) means.push_back(x["mean"]);
  std::sort(means.begin(), means.end());
  EXPECT_EQ(std::adjacent_find(means.begin(), means.end()), means.end());
  const nlohmann::json lyapunov = read_json(dir() / "summary.json")["spectra"]["lyapunov"];
  EXPECT_EQ(clv["growth_rates"]["reliable"], lyapunov["reliable"]);  // this short run: none
  const std::string out = result_->out;
  EXPECT_NE(out.find("growth rate of vector 0"), std::string::npos) << out;
  EXPECT_NE(out.find(format_agreeing(agreeing)), std::string::npos) << out;
  EXPECT_NE(out.find("hyperbolicity angle, no band"), std::string::npos) << out;
}

// The physics of the convergence: after a backward transient of 15 time
// units the vectors of the best separated exponents, the outermost, come
// out the same from both starts, while those of the exponents packed near
// zero still differ between them.
TEST(Clv, TwoStartsAgreeWhereTheExponentsAreWellSeparated) {
  const Scratch scratch;
  const RunResult r = scratch.run(kSimulate, {"--quiet", "--mode", "1", "--spectra", "lyapunov", "--duration", "16",
                                              "--clv", "--clv-forward", "0.5", "--clv-backward", "15", "--out", "run"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json a = read_json(scratch / "run" / "clv.json")["start_agreement"];
  for (int j : {1, 2, 46, 47}) EXPECT_TRUE(a["agrees"][j].get<bool>()) << "vector " << j << ": " << a["largest"][j];
  int middle_disagreeing = 0;
  for (int j = 12; j < 36; ++j) middle_disagreeing += a["agrees"][j].get<bool>() ? 0 : 1;
  EXPECT_GE(middle_disagreeing, 12);
}

// A run of kShortPass whose steps are done and whose factors are kept,
// its clv.json removed: a resume does the backward pass again.
struct DonePass {
  Scratch scratch;
  std::map<std::string, std::string> whole;
  DonePass() {
    EXPECT_EQ(scratch.run(kSimulate, with(kShortPass, {"--clv-keep-factors", "--out", "run"})).status, 0);
    whole = pass_files(dir());
  }
  fs::path dir() const { return scratch / "run"; }
  RunResult resume() const { return scratch.run(kSimulate, {"--quiet", "--resume", "run"}); }
};

// A clv.json that is no finished pass of this run is never taken for one:
// the resume does the pass again, to the bits of the run's own.
TEST(Clv, ClvJsonThatIsNoFinishedPassIsDoneAgain) {
  std::string other_run;
  {
    const Scratch scratch;
    ASSERT_EQ(scratch.run(kSimulate, with(kShortPass, {"--seed", "2", "--out", "run"})).status, 0);
    other_run = read_file(scratch / "run" / "clv.json");
  }
  const DonePass pass;
  std::string unfinished = pass.whole.at("clv.json");
  unfinished.replace(unfinished.find("\"complete\": true"), 16, "\"complete\": false");
  const std::pair<const char*, std::string> cases[] = {
      {"garbage", "garbage\n"}, {"empty", ""}, {"of another run", other_run}, {"not complete", unfinished},
      {"of another version", "{\"format\": \"ns48-clv\", \"version\": 1}"}};
  for (const auto& [what, text] : cases) {
    write_file(pass.dir() / "clv.json", text);
    const RunResult r = pass.resume();
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(pass_files(pass.dir()), pass.whole) << what;
  }
  // Without the factors (removed when the pass was done) the pass cannot be
  // done again: refused, the file left as it is.
  {
    const Scratch scratch;
    ASSERT_EQ(scratch.run(kSimulate, with(kShortPass, {"--out", "run"})).status, 0);
    const std::string finished = read_file(scratch / "run" / "clv.json");
    ASSERT_EQ(scratch.run(kSimulate, {"--quiet", "--resume", "run"}).status, 0);  // its own: taken as done
    EXPECT_EQ(read_file(scratch / "run" / "clv.json"), finished);
    write_file(scratch / "run" / "clv.json", "garbage\n");
    const RunResult r = scratch.run(kSimulate, {"--quiet", "--resume", "run"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("is no finished pass of this run"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(scratch / "run" / "clv.json"), "garbage\n");
    EXPECT_FALSE(fs::exists(scratch / "run" / "clv.factors"));
  }
  // A directory that holds a clv.json, and nothing else of a run, holds a
  // run: a new run refuses it and leaves the file.
  const Scratch scratch;
  fs::create_directory(scratch / "run");
  write_file(scratch / "run" / "clv.json", "garbage\n");
  const RunResult r = scratch.run(kSimulate, with(kShortPass, {"--clv-keep-factors", "--out", "run"}));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("already holds a run (clv.json)"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(scratch / "run" / "clv.json"), "garbage\n");
}

// A factor changed on disk is refused when the pass reads it, naming the
// file and the record, and no clv.json is written.
TEST(Clv, ResumeWithATamperedFactorRecordIsRefused) {
  const DonePass pass;
  fs::remove(pass.dir() / "clv.json");
  {
    std::fstream f(pass.dir() / "clv.factors", std::ios::in | std::ios::out | std::ios::binary);
    // The most significant byte of record 5's first double, R(0, 0) of its factor.
    f.seekp(static_cast<std::streamoff>(ns48::kRecordHeaderBytes + 5 * ns48::record_bytes(ns48::kPackedUpper) + 7));
    f.put('\x41');
  }
  const RunResult r = pass.resume();
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("clv.factors: record 5 fails its check"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(pass.dir() / "clv.json"));
}

// Links and files of other kinds in place of the pass's files, in a new run
// and on a resume: refused with status 2, nothing written through a link,
// the link's target untouched.
struct PlantedFile {
  const char* name;
  bool resume;     // planted in a done run whose clv.json is removed, else in a new run's directory
  const char* at;  // the name in the run directory
  enum { kLinkToFile, kLinkToDirectory, kFifo, kDirectory } kind;
  const char* message;
};

void PrintTo(const PlantedFile& c, std::ostream* os) { *os << c.name; }

class ClvPlantedFile : public ::testing::TestWithParam<PlantedFile> {};

TEST_P(ClvPlantedFile, IsRefusedAndTheTargetKept) {
  const PlantedFile& c = GetParam();
  const DonePass pass;
  const Scratch fresh;
  const fs::path dir = c.resume ? pass.dir() : fresh / "run";
  const fs::path victim = (c.resume ? pass.scratch : fresh) / "victim";
  if (c.resume) {
    fs::remove(dir / "clv.json");
    fs::remove_all(dir / c.at);
  } else {
    fs::create_directory(dir);
  }
  if (c.kind == PlantedFile::kLinkToDirectory) {
    fs::create_directory(victim);
    fs::create_directory_symlink(victim, dir / c.at);
  } else {
    write_file(victim, "precious");
    if (c.kind == PlantedFile::kLinkToFile) fs::create_symlink(victim, dir / c.at);
    if (c.kind == PlantedFile::kFifo) {
      ASSERT_EQ(::mkfifo((dir / c.at).c_str(), 0644), 0);
    }
    if (c.kind == PlantedFile::kDirectory) fs::create_directory(dir / c.at);
  }
  const RunResult r = c.resume ? pass.resume()
                               : fresh.run(kSimulate, with(kShortPass, {"--clv-keep-factors", "--out", "run"}));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.at), std::string::npos) << r.err;
  if (c.kind == PlantedFile::kLinkToDirectory)
    EXPECT_TRUE(fs::is_empty(victim));
  else
    EXPECT_EQ(read_file(victim), "precious");
  if (std::string(c.at) != "clv.json") {
    EXPECT_FALSE(fs::exists(dir / "clv.json"));
  }
}

const PlantedFile kPlantedFiles[] = {
    {"FactorsLinkedInANewRun", false, "clv.factors", PlantedFile::kLinkToFile, "already holds a run"},
    {"BasesLinkedInANewRun", false, "clv.bases", PlantedFile::kLinkToFile, "already holds a run"},
    {"SummaryLinkedInANewRun", false, "clv.json", PlantedFile::kLinkToFile, "already holds a run"},
    {"SummaryTemporaryLinked", false, "clv.json.tmp", PlantedFile::kLinkToFile, "is a symbolic link"},
    {"VectorDirectoryLinked", false, "clv", PlantedFile::kLinkToDirectory, "already holds a run"},
    {"FactorsAFifo", false, "clv.factors", PlantedFile::kFifo, "already holds a run"},
    {"SummaryAFifo", false, "clv.json", PlantedFile::kFifo, "already holds a run"},
    {"FactorsADirectory", false, "clv.factors", PlantedFile::kDirectory, "already holds a run"},
    {"FactorsLinkedOnResume", true, "clv.factors", PlantedFile::kLinkToFile, "is a symbolic link"},
    {"BasesLinkedOnResume", true, "clv.bases", PlantedFile::kLinkToFile, "is a symbolic link"},
    {"FactorsAFifoOnResume", true, "clv.factors", PlantedFile::kFifo, "is not a regular file"},
    {"VectorDirectoryLinkedOnResume", true, "clv", PlantedFile::kLinkToDirectory, "is a symbolic link"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClvPlantedFile, ::testing::ValuesIn(kPlantedFiles),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadClv {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const BadClv& c, std::ostream* os) { *os << c.name; }

class ClvRefusal : public ::testing::TestWithParam<BadClv> {};

TEST_P(ClvRefusal, ExitsWithStatus2AndWritesNothing) {
  const Scratch scratch;
  const BadClv& c = GetParam();
  const RunResult r = scratch.run(kSimulate, with(c.args, {"--quiet", "--out", "run"}));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(scratch / "run"));
}

const BadClv kBadClv[] = {
    {"WithoutTheLyapunovSpectrum", {"--clv", "--spectra", "local"}, "--clv needs the Lyapunov spectrum"},
    {"WindowLongerThanTheRun", {"--clv", "--duration", "50", "--clv-window", "20"}, "do not fit into the run"},
    {"NoRoomForAWindow", {"--clv", "--duration", "30"}, "leaves no window after the transients"},
    {"NegativeForwardTransient", {"--clv", "--clv-forward", "-1"}, "must not be negative"},
    {"NegativeBackwardTransient", {"--clv", "--clv-backward", "-0.5"}, "must not be negative"},
    {"OptionWithoutClv", {"--clv-keep-factors"}, "need --clv"},
    {"PointsBetweenQrs", {"--clv", "--clv-every", "0.00048828125"}, "not a whole number of QR intervals"},
    {"TransientBetweenPoints", {"--clv", "--duration", "50", "--clv-forward", "1.01"}, "not a whole number of points"},
    {"NoSuchVector", {"--clv", "--clv-vectors", "2,48"}, "numbered 0 ... 47"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClvRefusal, ::testing::ValuesIn(kBadClv),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
