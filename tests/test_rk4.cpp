#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "support/fields.h"

namespace ns48 {
namespace {

using testing::fill_real_state;

TEST(rk, SingleViscousPairFollowsTheFourthOrderFactor) {
  Field u, F;
  u.at(1, 2) = {0.75, -0.5};
  u.at(-1, -2) = {0.75, 0.5};
  const double z = -(1.0 / 2048) * 5.0 / 8192.0;
  const double factor = 1 + z + z * z / 2 + z * z * z / 6 + z * z * z * z / 24;
  rk(u.rows(), F.rows(), 0);
  EXPECT_NEAR(u.at(1, 2).re, 0.75 * factor, 1e-16);
  EXPECT_NEAR(u.at(1, 2).im, -0.5 * factor, 1e-16);
  EXPECT_NEAR(u.at(-1, -2).im, 0.5 * factor, 1e-16);
}

TEST(rk, ReversibleModesStayOnTheirSurface) {
  for (int lyap : {1, 3}) {
    Field u, F;
    fill_real_state(u, 1);
    fill_real_state(F, 2, 0.5);
    rk(u.rows(), F.rows(), lyap);
    double E, En;
    EE(u.rows(), &E, &En);
    if (lyap == 1) {
      EXPECT_NEAR(En, EN, 1e-13 * EN);
    } else {
      EXPECT_NEAR(E, Ee, 1e-13 * Ee);
    }
  }
}

// Each row of the table says what its mode does: a viscous row has the
// viscosity for friction, a reversible row's step lands on its default target
// of the quantity it names, and its friction is the coefficient that holds it.
TEST(FrictionModeTable, EveryRowIsWhatItsModeDoes) {
  for (const FrictionModeRow& row : kFrictionModes) {
    SCOPED_TRACE(row.equation);
    Field u, F;
    fill_real_state(u, 1);
    fill_real_state(F, 2, 0.5);
    const double a = friction_coefficient(u.rows(), F.rows(), row.mode);
    const double a_enstrophy = alfa(u.rows(), F.rows()), a_energy = alfak(u.rows(), F.rows());
    rk(u.rows(), F.rows(), row.mode);
    double E, En;
    EE(u.rows(), &E, &En);
    switch (row.held) {
      case Held::kNothing:
        EXPECT_EQ(a, kViscosity);
        EXPECT_EQ(row.holds, nullptr);
        EXPECT_EQ(row.target_option, nullptr);
        break;
      case Held::kEnstrophy:
        EXPECT_STREQ(row.holds, "enstrophy");
        EXPECT_EQ(a, a_enstrophy);
        EXPECT_NEAR(En, row.default_target, 1e-13 * row.default_target);
        break;
      case Held::kEnergy:
        EXPECT_STREQ(row.holds, "energy");
        EXPECT_EQ(a, a_energy);
        EXPECT_NEAR(E, row.default_target, 1e-13 * row.default_target);
        break;
    }
  }
}

TEST(rk, ReversibleModesRebuildTheLowerHalfAsExactMirror) {
  for (int lyap : {1, 3}) {
    Field u, F;
    fill_real_state(u, 1);
    fill_real_state(F, 2, 0.5);
    u.at(3, 3).re += 1e-3;  // a defect of the reality condition
    u.at(-1, 2).im -= 2e-3;
    rk(u.rows(), F.rows(), lyap);
    for_each_upper_half_mode([&](int k1, int k2) {
      EXPECT_EQ(u.at(-k1, -k2).re, u.at(k1, k2).re);
      EXPECT_EQ(u.at(-k1, -k2).im, -u.at(k1, k2).im);
    });
  }
}

TEST(rk, LeavesForcingMeanAndOutsideEntriesAlone) {
  for (int lyap : {0, 1, 2, 3, 9}) {
    Field u, F, F0;
    fill_real_state(u, 3);
    fill_real_state(F, 4, 0.5);
    fill_real_state(F0, 4, 0.5);
    complex** raw = u.rows();
    raw[0][0] = {1.5, -2.5};
    raw[12][3] = {-0.125, 4.0};
    u.at(0, 0) = {0.25, 0.5};
    rk(u.rows(), F.rows(), lyap);
    for (int r = 0; r < 16; ++r)
      EXPECT_EQ(std::memcmp(F.rows()[r], F0.rows()[r], 16 * sizeof(complex)), 0) << "row " << r;
    EXPECT_EQ(raw[0][0].re, 1.5);
    EXPECT_EQ(raw[0][0].im, -2.5);
    EXPECT_EQ(raw[12][3].re, -0.125);
    EXPECT_EQ(raw[12][3].im, 4.0);
    EXPECT_EQ(u.at(0, 0).re, 0.25);
    EXPECT_EQ(u.at(0, 0).im, 0.5);
  }
}

bool same_window_bits(const Field& a, const Field& b) {
  bool same = true;
  for_each_window_entry([&](int k1, int k2) {
    same = same && std::memcmp(&a.at(k1, k2), &b.at(k1, k2), sizeof(complex)) == 0;
  });
  return same;
}

// The form with an explicit target, given the default target, follows the
// trajectory of the specified form to the last bit; in the viscous modes
// the target is not used.
TEST(rk, DefaultTargetGivesTheBitsOfTheThreeArgumentForm) {
  const struct {
    int lyap;
    double target;
  } cases[] = {{1, EN}, {3, Ee}, {0, 1.0}, {2, 1.0}};
  for (const auto& c : cases) {
    Field u, v, F;
    fill_real_state(u, 12);
    fill_real_state(v, 12);
    F.at(2, -1) = {0.65, 0.1};
    F.at(-2, 1) = {0.65, -0.1};
    for (int n = 0; n < 300; ++n) {
      rk(u.rows(), F.rows(), c.lyap);
      rk(v.rows(), F.rows(), c.lyap, c.target);
    }
    EXPECT_TRUE(same_window_bits(u, v)) << "lyap " << c.lyap;
  }
}

TEST(rk, HoldsAnExplicitTarget) {
  const struct {
    int lyap;
    double target;
  } cases[] = {{1, 100.0}, {3, 40.0}};
  for (const auto& c : cases) {
    Field u, F;
    fill_real_state(u, 13);
    F.at(2, -1) = {0.65, 0.0};
    F.at(-2, 1) = {0.65, 0.0};
    for (int n = 0; n < 300; ++n) {
      rk(u.rows(), F.rows(), c.lyap, c.target);
      double E, En;
      EE(u.rows(), &E, &En);
      ASSERT_NEAR(c.lyap == 1 ? En : E, c.target, 1e-13 * c.target)
          << "lyap " << c.lyap << " step " << n;
    }
  }
}

// Energy budget of the viscous equation: the quadratic term conserves energy,
// so dE/dt = 2 Re sum conj(u) F - 2 * 2^-11 * En.
double energy_rate(const Field& u, const Field& F) {
  double power = 0.0;
  for_each_window_entry(
      [&](int k1, int k2) { power += Cmul(CoCo(u.at(k1, k2)), F.at(k1, k2)).re; });
  double E, En;
  EE(u.rows(), &E, &En);
  return 2.0 * power - En / 1024.0;
}

TEST(rk, ViscousTrajectoryKeepsRealityAndFollowsTheEnergyBudget) {
  Field u, F;
  fill_real_state(u, 5);
  F.at(2, -1) = {0.65, 0.2};
  F.at(-2, 1) = {0.65, -0.2};
  double E0, En;
  EE(u.rows(), &E0, &En);
  double integral = 0.0;
  double rate = energy_rate(u, F);
  constexpr int kSteps = 400;
  for (int n = 0; n < kSteps; ++n) {
    rk(u.rows(), F.rows(), 0);
    const double next = energy_rate(u, F);
    integral += 0.5 * (rate + next) / 8192.0;  // trapezoid rule over one step
    rate = next;
  }
  double E;
  EE(u.rows(), &E, &En);
  // The trapezoid rule itself is good to a few parts in 1e8 here.
  EXPECT_NEAR(E - E0, integral, 1e-6 * std::fabs(integral));
  for_each_upper_half_mode([&](int k1, int k2) {
    EXPECT_NEAR(u.at(-k1, -k2).re, u.at(k1, k2).re, 1e-13);
    EXPECT_NEAR(u.at(-k1, -k2).im, -u.at(k1, k2).im, 1e-13);
  });
}

}  // namespace
}  // namespace ns48

namespace ns48 {
namespace {

// FNV-1a over the bytes of the mode window.
std::uint64_t window_hash(const Field& u) {
  std::uint64_t hash = 1469598103934665603ull;
  for_each_window_entry([&](int k1, int k2) {
    unsigned char bytes[sizeof(complex)];
    std::memcpy(bytes, &u.at(k1, k2), sizeof bytes);
    for (unsigned char b : bytes) hash = (hash ^ b) * 1099511628211ull;
  });
  return hash;
}

// The FFTW plans the hashes below were pinned with: FFTW 3.3.10 (Debian
// 12, built with SSE2 and AVX) on an x86-64 machine with AVX. A planner that
// picks other codelets (another SIMD level, another architecture, another
// FFTW release) gives transforms that differ in the last bits.
constexpr char kPinnedForwardPlan[] =
    "(dft-rank>=2/1\n"
    "  (dft-direct-16-x16 \"n1fv_16_avx\")\n"
    "  (dft-direct-16-x16 \"n1fv_16_avx\"))";
constexpr char kPinnedBackwardPlan[] =
    "(dft-rank>=2/1\n"
    "  (dft-direct-16-x16 \"n1bv_16_avx\")\n"
    "  (dft-direct-16-x16 \"n1bv_16_avx\"))";

// Trajectories are reproducible to the last bit: the same on every build
// (optimised, debug, sanitized, GCC or Clang) and after any refactoring that
// keeps the order of the operations, wherever FFTW plans the transforms as
// it did where the hashes were pinned. Elsewhere the test says so and why,
// since new runs there are not bit-comparable with runs made here.
TEST(rk, TrajectoryBitsAreFixed) {
  const ReproducibilityScope here = reproducibility_scope();
  if (here.fftw_forward_plan != kPinnedForwardPlan ||
      here.fftw_backward_plan != kPinnedBackwardPlan) {
    FAIL() << "The trajectory hashes were pinned for the FFTW plans\n"
           << "forward:\n" << kPinnedForwardPlan << "\nbackward:\n" << kPinnedBackwardPlan
           << "\nbut " << here.fftw_version << " plans here\nforward:\n" << here.fftw_forward_plan
           << "\nbackward:\n" << here.fftw_backward_plan
           << "\nOther codelets round differently, so trajectories computed here differ in the "
              "last bits from those computed where the hashes were pinned. Pin the hashes and "
              "plans of this machine to test it; do not compare stored runs bit for bit across "
              "the two.";
  }
  struct Case { int lyap; std::uint64_t hash; };
  const Case cases[] = {
      {0, 0xf0f379d70fe87ebfull}, {1, 0xfd3c78a5dbec52b3ull}, {3, 0xb482a90a266ccbf3ull}};
  for (const Case& c : cases) {
    Field u, F;
    testing::fill_real_state(u, 11);
    F.at(2, -1) = {0.65, 0.0};
    F.at(-2, 1) = {0.65, 0.0};
    for (int n = 0; n < 64; ++n) rk(u.rows(), F.rows(), c.lyap);
    EXPECT_EQ(window_hash(u), c.hash)
        << "lyap " << c.lyap << std::hex << " hash 0x" << window_hash(u)
        << ": the plans are those the hashes were pinned for, so the arithmetic changed";
  }
}

}  // namespace
}  // namespace ns48
