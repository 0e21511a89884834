#include "solver/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/fields.h"
#include "support/scratch.h"

namespace ns48 {
namespace {

using StateFile = testing::InScratchDir;

void write_text(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

bool same_bits(const Field& a, const Field& b) {
  for (int r = 0; r < N0; ++r)
    if (std::memcmp(a.rows()[r], b.rows()[r], N0 * sizeof(complex)) != 0) return false;
  return true;
}

// A state whose parts span the range of doubles: signed zeros, subnormals,
// and magnitudes from 1e-300 to 1e150.
Field awkward_state(std::uint64_t seed) {
  Field u;
  std::mt19937_64 g(seed);
  const double specials[] = {0.0, -0.0, 5e-324, -2.2250738585072009e-308, 1e-300, 1e150};
  int i = 0;
  for_each_upper_half_mode([&](int k1, int k2) {
    const double x = i < 6 ? specials[i] : std::ldexp(testing::uniform(g), int(g() % 200) - 100);
    const complex z{x, testing::uniform(g)};
    u.at(k1, k2) = z;
    u.at(-k1, -k2) = CoCo(z);
    ++i;
  });
  return u;
}

TEST_F(StateFile, RoundTripGivesTheSameBits) {
  for (std::uint64_t seed : {1, 2, 3}) {
    std::vector<Field> states(2);
    testing::fill_real_state(states[0], seed);
    states[1] = awkward_state(seed);
    for (const Field& state : states) {
      write_state_file("state", state.rows());
      EXPECT_TRUE(same_bits(read_state_file("state"), state)) << "seed " << seed;
    }
  }
  const std::string text = testing::read_file("state");
  EXPECT_EQ(text.rfind("# ", 0), 0u) << text;
  EXPECT_NE(text.find("\nu 0 1 0x"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists("state.tmp"));
}

// A caller's comment (a snapshot names its step and time) goes into the
// header, a line at a time, and leaves the state as it was.
TEST_F(StateFile, ACommentIsWrittenAsCommentLines) {
  Field u;
  testing::fill_real_state(u, 5);
  write_state_file("state", u.rows(), "step 81920\nt 10");
  const std::string text = testing::read_file("state");
  EXPECT_NE(text.find("\n# step 81920\n# t 10\nu 0 1 "), std::string::npos) << text;
  EXPECT_TRUE(same_bits(read_state_file("state"), u));
}

// Only the upper half plane is written and read: the lower half comes back
// as its mirror, mode (0, 0) as zero, whatever the state held there.
TEST_F(StateFile, RebuildsTheLowerHalfFromTheUpperHalf) {
  Field u = awkward_state(4);
  Field mirrored = awkward_state(4);
  u.at(-1, 2) = {7.0, 7.0};
  u.at(0, 0) = {3.0, 4.0};
  write_state_file("state", u.rows());
  EXPECT_TRUE(same_bits(read_state_file("state"), mirrored));
}

// A file of another format (a driver's checkpoint, say) holds all 49 window
// modes (the lower half not necessarily the exact mirror) among records of
// its own; named by its first key, it is read as a state, and only then.
TEST_F(StateFile, ReadsAStateInsideAnotherFormat) {
  Field want;
  testing::fill_real_state(want, 5);
  std::string text = "a-checkpoint 1\nstep 81920\n";
  for_each_window_entry([&](int k1, int k2) {
    complex z = want.at(k1, k2);
    if (!in_upper_half(k1, k2)) z.re += 0.5;  // a drifted lower half
    char line[128];
    std::snprintf(line, sizeof line, "u %d %d %a %a\n", k1, k2, z.re, z.im);
    text += line;
  });
  text += "lengths 10 20\nsums 0x1p+0 2 3 4\nblock 0 0\nlsum 0 0.5\nw 0 1 0 0\n";
  text += "fftw 3.3.10 (a record of a later version)\nend\n";
  write_text("state", text);
  EXPECT_TRUE(same_bits(read_state_file("state", "a-checkpoint"), want));
  EXPECT_THROW(read_state_file("state"), StateFileError);
  EXPECT_THROW(read_state_file("state", "another-format"), StateFileError);
}

// The records "u k1 k2 re im" of the first `count` modes of the upper half
// plane, one per line, all with the value (re, im).
std::string records(const char* re = "0.5", const char* im = "-0.25", int count = kModes) {
  std::string text;
  int n = 0;
  for_each_upper_half_mode([&](int k1, int k2) {
    if (n++ < count)
      text += "u " + std::to_string(k1) + " " + std::to_string(k2) + " " + re + " " + im + "\n";
  });
  return text;
}

// The records of a valid state with line `line` (from 1) replaced.
std::string good_records(int line, const std::string& replace) {
  std::string text = records();
  std::size_t begin = 0;
  for (int n = 1; n < line; ++n) begin = text.find('\n', begin) + 1;
  return text.replace(begin, text.find('\n', begin) + 1 - begin, replace);
}

struct BadFile {
  const char* name;
  std::string text;
  std::string message;  // after "state"
};

const BadFile kBadFiles[] = {
    {"not_a_number", good_records(2, "u 0 2 abc 0\n"), " line 2: 'abc' is not a finite number"},
    {"nan", good_records(1, "u 0 1 nan 0\n"), " line 1: 'nan' is not a finite number"},
    {"infinity", good_records(1, "u 0 1 0 -inf\n"), " line 1: '-inf' is not a finite number"},
    {"overflow", good_records(1, "u 0 1 1e999 0\n"), " line 1: '1e999' is not a finite number"},
    {"trailing_junk", good_records(1, "u 0 1 0.5x 0\n"), " line 1: '0.5x' is not a finite number"},
    {"fractional_mode", good_records(1, "u 0.5 1 0 0\n"), " line 1: '0.5' is not an integer"},
    {"short_record", good_records(3, "u 0 3 0.5\n"), " line 3: 'u' needs 4 values: u k1 k2 re im"},
    {"long_record", good_records(3, "u 0 3 0.5 1 2\n"),
     " line 3: 'u' needs 4 values: u k1 k2 re im"},
    {"outside_window", "# comment\n\n" + good_records(1, "u 4 0 1 1\n"),
     " line 3: mode (4,0) lies outside the window |k1|, |k2| <= 3"},
    {"huge_mode", good_records(1, "u 99999999999 0 1 1\n"),
     " line 1: mode (99999999999,0) lies outside the window |k1|, |k2| <= 3"},
    {"duplicate", records() + "u 2 -1 1 1\n",
     " line 25: mode (2,-1) given twice (first on line 13)"},
    {"duplicate_lower_half", records() + "u -1 0 1 1\nu -1 0 1 -1\n",
     " line 26: mode (-1,0) given twice (first on line 25)"},
    {"unknown_record", records() + "w 0 1 2\n",
     " line 25: unknown record 'w' (expected 'u k1 k2 re im')"},
    {"one_missing", good_records(5, "# mode (1,-2) left out\n"), ": mode (1,-2) is missing"},
    {"two_missing", records("1", "0", kModes - 2), ": modes (3,2), (3,3) are missing"},
    {"empty", "", ": gives none of the modes of the upper half plane (records 'u k1 k2 re im')"},
    {"comments_only", "# nothing\n   \n#u 0 1 1 1\n",
     ": gives none of the modes of the upper half plane (records 'u k1 k2 re im')"},
    {"long_line", records() + std::string(70000, 'x') + "\n", " line 25: line too long"},
    {"zero_state", records("0", "-0"), ": the state's energy is zero"},
    {"underflow", records("1e-170", "0"), ": the state's energy underflows to zero"},
    {"energy_overflow", records("1e154", "0"), ": the state's energy is not finite"},
    // E = 2 * 2.5e307 is finite, En = 18 E is not.
    {"enstrophy_overflow", good_records(24, "u 3 3 5e153 0\n"),
     ": the state's enstrophy is not finite"},
};

class BadStateFile : public testing::InScratchDir, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadStateFile, IsRefusedWithItsReason) {
  write_text("state", GetParam().text);
  try {
    read_state_file("state");
    FAIL() << "no error";
  } catch (const StateFileError& e) {
    EXPECT_EQ(std::string(e.what()), "state" + GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(StateFile, BadStateFile, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StateFile, FilesThatCannotBeReadAreNamedWithTheReason) {
  ASSERT_EQ(mkdir("dir", 0755), 0);
  const struct {
    const char* path;
    const char* message;
  } cases[] = {{"absent", "absent: cannot open: No such file or directory"},
               {"dir", "dir: is a directory, not a regular file"}};
  for (const auto& c : cases) {
    try {
      read_state_file(c.path);
      ADD_FAILURE() << c.path << ": no error";
    } catch (const StateFileError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(StateFile, AFailedWriteIsReportedAndKeepsTheOldFile) {
  Field u;
  testing::fill_real_state(u, 6);
  write_state_file("state", u.rows());
  const std::string old = testing::read_file("state");
  ASSERT_EQ(mkdir("state.tmp", 0755), 0);  // blocks the temporary file, also for root
  try {
    write_state_file("state", u.rows());
    FAIL() << "no error";
  } catch (const StateFileError& e) {
    EXPECT_EQ(std::string(e.what()), "state: cannot write: Is a directory");
  }
  EXPECT_EQ(testing::read_file("state"), old);
  EXPECT_THROW(write_state_file("no/such/dir/state", u.rows()), StateFileError);
}

// Links named like the file or its temporary, to a file or dangling, are
// replaced by the new state and never written through.
TEST_F(StateFile, ALinkOfItsNameIsReplacedNotWrittenThrough) {
  Field u;
  testing::fill_real_state(u, 6);
  write_text("outside", "precious\n");
  for (const char* link : {"state", "state.tmp"}) {
    for (const char* target : {"outside", "nowhere"}) {
      SCOPED_TRACE(std::string(link) + " -> " + target);
      std::filesystem::remove(link);
      std::filesystem::create_symlink(target, link);
      write_state_file("state", u.rows());
      EXPECT_EQ(testing::read_file("outside"), "precious\n");
      EXPECT_FALSE(std::filesystem::exists("nowhere"));
      EXPECT_FALSE(std::filesystem::is_symlink("state"));
      EXPECT_TRUE(same_bits(read_state_file("state"), u));
    }
  }
}

}  // namespace
}  // namespace ns48
