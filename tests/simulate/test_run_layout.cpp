// The description of the run directory (run_layout.h) drives the claim of a
// directory, the clean-up after an interrupted write and the README: every
// entry, and an entry that only this test adds, is claimed, cleaned and
// documented.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "outputs.h"
#include "run_directory.h"
#include "run_layout.h"
#include "support/scratch.h"

namespace {

using namespace simulate;
using ns48::testing::Scratch;
namespace fs = std::filesystem;

// Makes the entry `f` in `dir`: a directory, or a file of its name (of a
// name with its prefix).
void make_entry(const fs::path& dir, const RunFile& f) {
  if (f.writing == Writing::kDirectory) {
    fs::create_directory(dir / f.name);
  } else {
    std::ofstream(dir / (std::string(f.name) + (f.writing == Writing::kPrefixed ? "x" : ""))) << "x\n";
  }
}

// A run that writes every file: both spectra, snapshots, the covariant
// vectors with snapshots of some.
Options every_file() {
  Options o;
  o.snapshot_every = 1 << 13;
  o.clv.on = true;
  o.clv.vectors = {0, 47};
  return o;
}

class EveryRunFile : public ::testing::TestWithParam<RunFile> {};

TEST_P(EveryRunFile, IsClaimedCleanedAndDocumented) {
  const RunFile& f = GetParam();
  Scratch s;
  const std::string dir = s.work().string();
  make_entry(s.work(), f);
  EXPECT_EQ(holds_a_run(dir), f.writing != Writing::kLock) << "a directory holding " << f.name;
  if (f.writing == Writing::kAtomic || f.writing == Writing::kDirectory) {
    const fs::path leftover = f.writing == Writing::kAtomic ? s.work() / (std::string(f.name) + kTemporarySuffix)
                                                            : s.work() / f.name / "v00-000000000008.state.tmp";
    std::ofstream(leftover) << "half\n";
    remove_leftovers(dir);
    EXPECT_FALSE(fs::exists(leftover)) << leftover;
  }
  if (f.help != nullptr && f.writing != Writing::kPrefixed) {
    EXPECT_NE(readme_text(every_file()).find(f.name), std::string::npos) << f.name << " is not in the README";
  }
}

INSTANTIATE_TEST_SUITE_P(RunLayout, EveryRunFile, ::testing::ValuesIn(kRunFiles),
                         [](const auto& info) {
                           std::string name;
                           for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// A file added to the description is claimed, cleaned and documented with
// no other change.
TEST(RunLayout, AFileAddedToTheDescriptionIsClaimedCleanedAndDocumented) {
  static constexpr RunFile kExtra[] = {{"extra.json", Writing::kAtomic, "a file only this test writes"}};
  Scratch s;
  const std::string dir = s.work().string();
  EXPECT_FALSE(holds_a_run(dir, kExtra));
  s.put("extra.json.tmp", "half");
  remove_leftovers(dir, kExtra);
  EXPECT_FALSE(s.has("extra.json.tmp"));
  s.put("extra.json", "{}");
  EXPECT_TRUE(holds_a_run(dir, kExtra));
  EXPECT_NE(readme_text(Options{}, kExtra).find("extra.json   a file only this test writes."), std::string::npos);
}

// The parameter sheet is named by the mode; the README names the mode's.
TEST(RunLayout, TheReadmeNamesTheParameterSheetOfTheMode) {
  Options o;
  o.mode = ns48::kConstantEnergy;
  EXPECT_NE(readme_text(o).find(ns48::parameter_sheet_name(o.mode) + "  the parameter sheet"), std::string::npos);
}

}  // namespace
