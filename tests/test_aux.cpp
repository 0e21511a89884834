/*
 * Checks the helper routines of a solver that works on 16 by 16 complex fields: energy sums,
 * friction coefficients, rescaling, the mirror check, the norm, the parameter sheet and a small
 * matrix product. Most tests build a field by hand or from a seed, pass its rows to a routine that
 * returns numbers or changes the field in place, then read the entries back or measure them with
 * EE. Exact comparisons are used where the inputs are exact in binary or values must survive
 * untouched, and tolerances elsewhere. Tests that write sheets run in a scratch directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fields.h"
#include "support/scratch.h"

namespace ns48 {
namespace {

using testing::fill_real_state;

// Requires u(-k) to be the exact conjugate of u(k), with no tolerance, so the two halves must be
// copies and not separately rounded results.
void expect_mirror(const Field& u) {
  for_each_upper_half_mode([&](int k1, int k2) {
    EXPECT_EQ(u.at(-k1, -k2).re, u.at(k1, k2).re) << k1 << " " << k2;
    EXPECT_EQ(u.at(-k1, -k2).im, -u.at(k1, k2).im) << k1 << " " << k2;
  });
}

// Fills the entries outside the mode window with non-zero junk.
void fill_outside_window(Field& u) {
  // The window is rows and columns 5 to 11. The junk depends on its position, e.g. row 0, column
  // 15 holds (0.5, -15.25), so moved entries show as well as cleared ones.
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c)
      if (r < 5 || r > 11 || c < 5 || c > 11) u.rows()[r][c] = {r + 0.5, -c - 0.25};
}

// Recomputes the formula of fill_outside_window, which must have run on the same field first. The
// values are exact in binary, hence the exact comparison.
void expect_outside_window_kept(const Field& u) {
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c)
      if (r < 5 || r > 11 || c < 5 || c > 11) {
        EXPECT_EQ(u.rows()[r][c].re, r + 0.5);
        EXPECT_EQ(u.rows()[r][c].im, -c - 0.25);
      }
}

TEST(Fields, AllocatedZeroAndCleared) {
  Field u;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) EXPECT_EQ(Cmod(u.rows()[r][c]), 0.0);
  fill_real_state(u, 1);
  // Junk beyond the window makes the modulo check below prove that zero clears the whole array,
  // since modulo counts those entries too.
  fill_outside_window(u);
  zero(u.rows());
  double E, En;
  EE(u.rows(), &E, &En);
  EXPECT_EQ(E, 0.0);
  EXPECT_EQ(modulo(u.rows()), 0.0);
}

TEST(EE, SinglePair) {
  Field u;
  u.at(1, 2) = u.at(-1, -2) = {1.0, 0.0};
  double E, En;
  EE(u.rows(), &E, &En);
  // Two entries of modulus 1 give E = 1 + 1 = 2. Each has k1^2 + k2^2 = 5, which weights En to 5 +
  // 5 = 10.
  EXPECT_EQ(E, 2.0);
  EXPECT_EQ(En, 10.0);
}

TEST(FrictionCoefficients, WorkedExampleAndSinglePair) {
  Field u, F;
  u.at(1, 0) = u.at(-1, 0) = u.at(1, 1) = u.at(-1, -1) = {1.0, 0.0};
  F.at(1, 0) = F.at(-1, 0) = {1.0, 0.0};
  // With k^2 = 1 and 2 for the two pairs, alfa is 2 / (2 * 1 + 2 * 4) = 0.2, its denominator
  // weighted by k^4. alfak weights by k^2 instead: 2 / (2 * 1 + 2 * 2) = 1/3.
  EXPECT_DOUBLE_EQ(alfa(u.rows(), F.rows()), 0.2);
  EXPECT_DOUBLE_EQ(alfak(u.rows(), F.rows()), 1.0 / 3.0);

  // With a single pair, one factor k^2 = 5 cancels and both coefficients agree at 0.34 / 2.5 =
  // 0.136. The (1, 0) entries still in F add nothing, because v is zero there.
  Field v;
  v.at(2, -1) = {0.3, 0.4};
  v.at(-2, 1) = {0.3, -0.4};
  F.at(2, -1) = {0.7, -0.1};
  F.at(-2, 1) = {0.7, 0.1};
  EXPECT_DOUBLE_EQ(alfa(v.rows(), F.rows()), alfak(v.rows(), F.rows()));
}

// Both coefficients divide by a sum over u, so a zero state yields 0 / 0. A caller that may hold
// such a state has to test for NaN itself.
TEST(FrictionCoefficients, ZeroStateGivesNaN) {
  Field u, F;
  F.at(1, 0) = {1.0, 0.0};
  EXPECT_TRUE(std::isnan(alfa(u.rows(), F.rows())));
  EXPECT_TRUE(std::isnan(alfak(u.rows(), F.rows())));
}

TEST(EEEN, MatchesEEAndFrictionCoefficients) {
  Field u, F;
  fill_real_state(u, 2);
  fill_real_state(F, 3, 0.2);
  double E0, En0;
  EE(u.rows(), &E0, &En0);
  // Pairs each ly with the coefficient it selects: 0 and 1 take alfa, 2 and 3 take alfak. E and En
  // must not depend on ly.
  struct Case { int ly; double a; };
  const Case cases[] = {{0, alfa(u.rows(), F.rows())},
                        {1, alfa(u.rows(), F.rows())},
                        {2, alfak(u.rows(), F.rows())},
                        {3, alfak(u.rows(), F.rows())}};
  for (const Case& c : cases) {
    double a, E, En;
    EEEN(u.rows(), F.rows(), &a, &E, &En, c.ly);
    EXPECT_EQ(E, E0) << "ly " << c.ly;
    EXPECT_EQ(En, En0) << "ly " << c.ly;
    EXPECT_DOUBLE_EQ(a, c.a) << "ly " << c.ly;
  }
  for (int ly : {5, -1}) {
    // Starting from 1 shows that EEEN writes zeros for these ly values instead of leaving its
    // outputs alone.
    double a = 1, E = 1, En = 1;
    EEEN(u.rows(), F.rows(), &a, &E, &En, ly);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(E, 0.0);
    EXPECT_EQ(En, 0.0);
  }
}

TEST(riscala, RebuildsLowerHalfAsExactMirror) {
  Field u;
  fill_real_state(u, 4);
  std::mt19937_64 g(5);
  for_each_upper_half_mode([&](int k1, int k2) {
    u.at(-k1, -k2) = {testing::uniform(g), testing::uniform(g)};  // arbitrary lower half
  });
  // A mean with an imaginary part is not its own conjugate, so this shows that riscala neither
  // scales nor symmetrises it, unlike riscalaL, which clears it.
  u.at(0, 0) = {0.25, -0.75};
  fill_outside_window(u);
  riscala(u.rows(), EN);
  expect_mirror(u);
  EXPECT_EQ(u.at(0, 0).re, 0.25);
  EXPECT_EQ(u.at(0, 0).im, -0.75);
  expect_outside_window_kept(u);
}

TEST(riscala, ReachesTargetsOnRealStates) {
  Field u;
  fill_real_state(u, 6);
  double E, En;
  riscala(u.rows(), EN);
  EE(u.rows(), &E, &En);
  EXPECT_NEAR(En, EN, 1e-12 * EN);
  // riscala aims at En and riscalak at E. The second scaling moves En off its target again, so
  // each result is measured right after its own call.
  riscalak(u.rows(), Ee);
  EE(u.rows(), &E, &En);
  EXPECT_NEAR(E, Ee, 1e-12 * Ee);
}

TEST(riscalak, HalvesWhenEnergyIsFourTimesTarget) {
  Field u;
  u.at(0, 1) = u.at(0, -1) = {1.0, 1.0};
  u.at(0, -1).im = -1.0;  // E = 4
  // Energy is quadratic in the field, so the factor is sqrt(1 / 4) = 0.5, exact in binary.
  EXPECT_EQ(riscalak(u.rows(), 1.0), 0.5);
  EXPECT_EQ(u.at(0, 1).re, 0.5);
  EXPECT_EQ(u.at(0, 1).im, 0.5);
  EXPECT_EQ(u.at(0, -1).im, -0.5);
}

TEST(riscalaL, FactorPerModeAndMeanCleared) {
  Field u;
  fill_real_state(u, 7);
  fill_outside_window(u);
  // The same seed gives a second copy of the state to compare with, as riscalaL works in place.
  Field before;
  fill_real_state(before, 7);
  u.at(0, 0) = {3.0, 4.0};
  // For ly 7 the factor is 1 and the modes keep their bits, yet the mean is still cleared.
  EXPECT_EQ(riscalaL(u.rows(), 7, 2.0), 1.0);
  for_each_upper_half_mode([&](int k1, int k2) {
    EXPECT_EQ(u.at(k1, k2).re, before.at(k1, k2).re);
    EXPECT_EQ(u.at(-k1, -k2).im, before.at(-k1, -k2).im);
  });
  EXPECT_EQ(Cmod(u.at(0, 0)), 0.0);
  expect_outside_window_kept(u);

  // The previous call cleared the mean, so it is set again to show that a scaling ly clears it
  // too. Here ly 1 targets En and ly 2 targets E.
  u.at(0, 0) = {3.0, 4.0};
  riscalaL(u.rows(), 1, EN);
  double E, En;
  EE(u.rows(), &E, &En);
  EXPECT_EQ(Cmod(u.at(0, 0)), 0.0);
  EXPECT_NEAR(En, EN, 1e-12 * EN);
  riscalaL(u.rows(), 2, Ee);
  EE(u.rows(), &E, &En);
  EXPECT_NEAR(E, Ee, 1e-12 * Ee);
}

TEST(controllo, SingleDefectPrintsBothMembersAndRepairsOnOne) {
  for (char c : {'1', '0', 'x'}) {
    Field u;
    u.at(1, 2) = {1.0, 1.0};
    ::testing::internal::CaptureStdout();
    const double x = controllo(u.rows(), c);
    const std::string out = ::testing::internal::GetCapturedStdout();
    char want[256];
    // In each line z is the defect of that mode and x the running sum. The missing mirror of (1,
    // 1) gives sqrt(2), counted once from either member, so the return value is 2 * sqrt(2). The
    // second line still shows the defect under '1', so the repair must not hide it from the second
    // member.
    std::snprintf(want, sizeof want, "%2d %2d  x=%.14e z=%.14e\n%2d %2d  x=%.14e z=%.14e\n", -1, -2,
                  std::sqrt(2.0), std::sqrt(2.0), 1, 2, 2 * std::sqrt(2.0), std::sqrt(2.0));
    EXPECT_EQ(out, want);
    EXPECT_DOUBLE_EQ(x, 2 * std::sqrt(2.0));
    const complex mirror = u.at(-1, -2);
    if (c == '1') {
      EXPECT_EQ(mirror.re, 1.0);
      EXPECT_EQ(mirror.im, -1.0);
    } else {
      EXPECT_EQ(Cmod(mirror), 0.0);
    }
  }
}

TEST(controllo, RealStateSilentAndMeanAlwaysCleared) {
  Field u;
  fill_real_state(u, 8);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(controllo(u.rows(), '1'), 0.0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  u.at(0, 0) = {0.0, 0.5};
  ::testing::internal::CaptureStdout();
  // The mean is its own mirror, so it is reported once, with defect |0.5i - (-0.5i)| = 1. It is
  // cleared even under '0', which repairs no other mode.
  EXPECT_EQ(controllo(u.rows(), '0'), 1.0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, " 0  0  x=1.00000000000000e+00 z=1.00000000000000e+00\n");
  EXPECT_EQ(Cmod(u.at(0, 0)), 0.0);
}

// The form for drivers finds the same defect and makes the same repair, and
// writes the lines of the standard form to its stream or nowhere.
TEST(controllo, QuietAndStreamFormsMatchThePrintingForm) {
  // Builds the same defects afresh for each form, since controllo alters its argument: one real
  // part, one imaginary part and the mean.
  auto defective = [] {
    Field u;
    fill_real_state(u, 9);
    u.at(-1, 2).re += 0.25;
    u.at(3, -3).im = 7.0;
    u.at(0, 0) = {0.0, 0.5};
    return u;
  };
  for (char c : {'1', '0'}) {
    Field printed = defective(), quiet = defective(), streamed = defective();
    ::testing::internal::CaptureStdout();
    const double x = controllo(printed.rows(), c);
    const std::string lines = ::testing::internal::GetCapturedStdout();
    // Without any lines the comparison with the stream form would prove nothing.
    ASSERT_FALSE(lines.empty());

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(controllo(quiet.rows(), c, nullptr), x);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    std::FILE* report = std::tmpfile();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(controllo(streamed.rows(), c, report), x);
    // Moves back to the start, which is also required between writing to and reading from the same
    // stream.
    std::rewind(report);
    std::string reported;
    for (int ch; (ch = std::fgetc(report)) != EOF;) reported += static_cast<char>(ch);
    std::fclose(report);
    EXPECT_EQ(reported, lines);

    for (int r = 0; r < 16; ++r)
      for (int col = 0; col < 16; ++col) {
        // Comparing bytes also tells 0.0 from -0.0, which EXPECT_EQ would treat as equal.
        EXPECT_EQ(std::memcmp(&quiet.rows()[r][col], &printed.rows()[r][col], sizeof(complex)), 0);
        EXPECT_EQ(std::memcmp(&streamed.rows()[r][col], &printed.rows()[r][col], sizeof(complex)),
                  0);
      }
  }
}

TEST(modulo, CountsEveryEntry) {
  Field F;
  // This entry lies outside the mode window. The norm is sqrt(9 + 16) = 5, then sqrt(25 + 144) =
  // 13 with the second entry.
  F.rows()[0][15] = {3.0, 4.0};
  EXPECT_EQ(modulo(F.rows()), 5.0);
  F.at(1, 1) = {0.0, 12.0};
  EXPECT_EQ(modulo(F.rows()), 13.0);
}

// The expected sheet, compared byte for byte, so spacing and number formats count. ly appears only
// in the file name, after the values of N0, K, HH and RR.
constexpr char kSheet[] =
    "#define N0           16\n"
    "#define K            15\n"
    "#define HH           13\n"
    "#define RR           11\n"
    "#define RR           1.100000e+01\n"
    "#define EN           (1.53842935230725e+02)\n"
    "#define Ee           (8.74478282254528e+01)\n"
    "\n//////////////\n\n"
    "#define KH           (6)\n"
    "#define KKH          (9)\n"
    "#define N            ((N0/4)-1)\n"
    "#define SRAND        17\n"
    "#define Err          2.000000e-13\n"
    "\n//////////////\n\n"
    "#define rey          pow(2,rR)\n"
    "#define HINV         ((int) pow(2,HH))\n";

using nsdat_test = testing::InScratchDir;

TEST_F(nsdat_test, WritesTheSheetAndReplacesAnOlderOne) {
  {
    // The old file is longer than the sheet, so a write that did not truncate would leave a tail
    // of x.
    std::ofstream old("nsdati-16-15-13_11.1");
    old << std::string(4000, 'x');
  }
  nsdat(1);
  EXPECT_EQ(testing::read_file("nsdati-16-15-13_11.1"), kSheet);
  nsdat(1);
  EXPECT_EQ(testing::read_file("nsdati-16-15-13_11.1"), kSheet);
  nsdat(-1);
  EXPECT_EQ(testing::read_file("nsdati-16-15-13_11.-1"), kSheet);
}

TEST_F(nsdat_test, ReportsASheetThatCannotBeCreated) {
  // A directory in the way stops the open also when running as root.
  ASSERT_EQ(mkdir("nsdati-16-15-13_11.3", 0755), 0);
  ::testing::internal::CaptureStderr();
  nsdat(3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("nsdati-16-15-13_11.3"), std::string::npos) << err;
  EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
}

// The directory form writes the sheet of the current-directory form, byte
// for byte, into the directory it is given and nowhere else.
TEST_F(nsdat_test, WritesTheSameSheetIntoAGivenDirectory) {
  ASSERT_EQ(mkdir("run", 0755), 0);
  for (int ly : {0, 1, 3, -1}) {
    nsdat(ly);
    const std::string name = "nsdati-16-15-13_11." + std::to_string(ly);
    const std::string here = testing::read_file(name);
    // Removing the first sheet lets the last check of the loop detect a stray copy in the current
    // directory.
    ASSERT_EQ(std::remove(name.c_str()), 0);
    EXPECT_TRUE(nsdat(ly, "run")) << ly;
    EXPECT_EQ(testing::read_file("run/" + name), here) << ly;
    EXPECT_FALSE(std::filesystem::exists(name)) << ly;
  }
}

TEST_F(nsdat_test, TheDirectoryFormReportsASheetThatCannotBeCreated) {
  ::testing::internal::CaptureStderr();
  // The directory form returns false on failure besides reporting the path and the system's
  // reason, and it does not create the directory.
  EXPECT_FALSE(nsdat(3, "no-such-directory"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no-such-directory/nsdati-16-15-13_11.3"), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
}

TEST(JJ_J, ProductInPlaceAndIdentity) {
  constexpr int d = 3;
  double A[d * d] = {1, 2, 0, -1, 3, 1, 0.5, 0, 2};
  double B[d * d] = {2, 0, 1, 1, 1, 0, -1, 4, 3};
  double want[d * d];
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j) {
      // The reference product is formed before A is overwritten, e.g. want[0] = 1 * 2 + 2 * 1 + 0
      // * -1 = 4. These small values make every sum exact.
      want[i * d + j] = 0;
      for (int c = 0; c < d; ++c) want[i * d + j] += A[i * d + c] * B[c * d + j];
    }
  double I[d * d] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double copy[d * d];
  JJ_J(A, I, copy, d);
  for (int i = 0; i < d * d; ++i) EXPECT_EQ(copy[i], A[i]);
  // The output is also the left factor, so JJ_J must not read entries of A it has already
  // replaced.
  JJ_J(A, B, A, d);
  for (int i = 0; i < d * d; ++i) EXPECT_EQ(A[i], want[i]) << i;
}

}  // namespace
}  // namespace ns48
