/*
 * Checks the vector field that equazione writes into dudt from a state u, a force F and a friction
 * mode lyap. Each test fills Field objects, calls equazione through their row pointers and
 * compares modes by wave number. The expected values come from hand-worked triads, from a direct
 * sum over mode pairs, or from a call with lyap 7, where no friction acts, so that the quadratic,
 * friction and force terms can be judged apart.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/fields.h"

namespace ns48 {
namespace {

using testing::fill_real_state;

double norm(int k1, int k2) { return std::sqrt(static_cast<double>(norm2(k1, k2))); }

// Direct Galerkin sum of the quadratic term over all pairs q + r = k.
complex galerkin(const Field& u, int k1, int k2) {
  complex sum{0.0, 0.0};
  for_each_window_mode([&](int q1, int q2) {
    const int r1 = k1 - q1, r2 = k2 - q2;
    if ((r1 == 0 && r2 == 0) || !in_window(r1, r2)) return;
    // The factor is antisymmetric in q and r except for |r|/|q|, so pairs of equal length cancel
    // when both orders are summed, and parallel pairs give zero.
    const double c = (q1 * r2 - q2 * r1) * norm(r1, r2) / norm(q1, q2);
    sum = Cadd(sum, Cmul(RaC(c), Cmul(u.at(q1, q2), u.at(r1, r2))));
  });
  return Cmul(RaC(1.0 / norm(k1, k2)), sum);
}

TEST(equazione, WorkedTriadWithExactZeros) {
  Field u, F, dudt;
  u.at(1, 0) = u.at(-1, 0) = u.at(0, 2) = u.at(0, -2) = {1.0, 0.0};
  equazione(u.rows(), F.rows(), dudt.rows(), 7);
  // For k = (1, 2), q = (1, 0) with r = (0, 2) gives 2 * 2/1 = 4 and the swapped order gives -2 *
  // 1/2 = -1. The sum 3 divided by |k| = sqrt(5) is c. Turning (0, 2) into (0, -2) flips the sign.
  const double c = 3.0 / std::sqrt(5.0);
  for (int k1 = -8; k1 < 8; ++k1)
    for (int k2 = -8; k2 < 8; ++k2) {
      const complex z = dudt.at(k1, k2);
      double want = 0.0;
      if ((k1 == 1 && k2 == 2) || (k1 == -1 && k2 == -2)) want = c;
      if ((k1 == 1 && k2 == -2) || (k1 == -1 && k2 == 2)) want = -c;
      if (want == 0.0) {
        EXPECT_EQ(z.re, 0.0) << k1 << " " << k2;
      } else {
        EXPECT_NEAR(z.re, want, 1e-14) << k1 << " " << k2;
      }
      EXPECT_EQ(z.im, 0.0) << k1 << " " << k2;
    }

  Field viscous;
  equazione(u.rows(), F.rows(), viscous.rows(), 0);
  // No two of the four filled modes add up to another of them, so only friction is left here:
  // -2^-11 |k|^2, with |k|^2 = 1 for (1, 0) and 4 for (0, 2).
  EXPECT_DOUBLE_EQ(viscous.at(1, 0).re, -0.00048828125);
  EXPECT_DOUBLE_EQ(viscous.at(-1, 0).re, -0.00048828125);
  EXPECT_DOUBLE_EQ(viscous.at(0, 2).re, -0.001953125);
  EXPECT_DOUBLE_EQ(viscous.at(0, -2).re, -0.001953125);
}

TEST(equazione, ClearsEverythingOutsideTheWindowModes) {
  Field u, F, dudt;
  fill_real_state(u, 1);
  // Non-zero values everywhere make an entry that equazione fails to write show up below.
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) dudt.rows()[r][c] = {1.0 + r, -1.0 - c};
  equazione(u.rows(), F.rows(), dudt.rows(), 1);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      // Mode k is stored at index k + 8, so components -3 ... 3 are indices 5 ... 11, and (8, 8)
      // is the zero mode, which must be cleared too.
      const bool window_mode = r >= 5 && r <= 11 && c >= 5 && c <= 11 && !(r == 8 && c == 8);
      if (!window_mode) {
        EXPECT_EQ(Cmod(dudt.rows()[r][c]), 0.0) << r << " " << c;
      }
    }
}

TEST(equazione, FrictionModes) {
  Field u, F;
  fill_real_state(u, 2);
  fill_real_state(F, 3, 0.1);
  Field frictionless;
  equazione(u.rows(), F.rows(), frictionless.rows(), 7);
  struct Case { int lyap; double a; };
  const Case cases[] = {{0, 1.0 / 2048},
                        {2, 1.0 / 2048},
                        {1, alfa(u.rows(), F.rows())},
                        {3, alfak(u.rows(), F.rows())},
                        {5, 0.0},
                        {-1, 0.0}};
  for (const Case& c : cases) {
    EXPECT_EQ(friction_coefficient(u.rows(), F.rows(), c.lyap), c.a) << "lyap " << c.lyap;
    Field dudt;
    equazione(u.rows(), F.rows(), dudt.rows(), c.lyap);
    for_each_window_mode([&](int k1, int k2) {
      const double k2sq = k1 * k1 + k2 * k2;
      // Friction is linear in u once its coefficient is known, so adding -a |k|^2 u to the
      // frictionless field must reproduce every mode of lyap.
      const complex want = Cadd(frictionless.at(k1, k2), Cmul(RaC(-c.a * k2sq), u.at(k1, k2)));
      EXPECT_NEAR(dudt.at(k1, k2).re, want.re, 1e-14) << "lyap " << c.lyap;
      EXPECT_NEAR(dudt.at(k1, k2).im, want.im, 1e-14) << "lyap " << c.lyap;
    });
  }
  Field mode0, mode2;
  equazione(u.rows(), F.rows(), mode0.rows(), 0);
  equazione(u.rows(), F.rows(), mode2.rows(), 2);
  for_each_window_mode([&](int k1, int k2) {
    EXPECT_EQ(mode0.at(k1, k2).re, mode2.at(k1, k2).re);
    EXPECT_EQ(mode0.at(k1, k2).im, mode2.at(k1, k2).im);
  });
}

class RandomRealState : public ::testing::TestWithParam<int> {};

TEST_P(RandomRealState, QuadraticTermIsTheGalerkinSum) {
  Field u, F, dudt;
  fill_real_state(u, 100 + GetParam());
  equazione(u.rows(), F.rows(), dudt.rows(), 7);
  for_each_window_mode([&](int k1, int k2) {
    const complex want = galerkin(u, k1, k2);
    EXPECT_NEAR(dudt.at(k1, k2).re, want.re, 1e-13) << k1 << " " << k2;
    EXPECT_NEAR(dudt.at(k1, k2).im, want.im, 1e-13) << k1 << " " << k2;
  });
}

TEST_P(RandomRealState, KeepsRealityAndTheInvariantsOfEachMode) {
  Field u, F;
  fill_real_state(u, 200 + GetParam());
  fill_real_state(F, 300 + GetParam(), 0.3);
  // Modes 1 and 3 compute their coefficient from u and F so that one quadratic quantity stays
  // constant: the sum of |k|^2 |u|^2 for 1, the sum of |u|^2 for 3. Mode 0 is checked for reality
  // alone.
  for (int lyap : {0, 1, 3}) {
    Field dudt;
    equazione(u.rows(), F.rows(), dudt.rows(), lyap);
    double dE = 0.0, dEn = 0.0, scale = 0.0;
    for_each_window_mode([&](int k1, int k2) {
      const complex z = dudt.at(k1, k2), m = dudt.at(-k1, -k2);
      EXPECT_NEAR(z.re, m.re, 1e-14);
      EXPECT_NEAR(z.im, -m.im, 1e-14);
      const double w = k1 * k1 + k2 * k2;
      // Re(conj(u) du/dt) is half the rate of change of |u|^2 in this mode.
      const double p = Cmul(CoCo(u.at(k1, k2)), z).re;
      dE += p;
      dEn += w * p;
      // The tolerance follows the size of the summed terms. As |k|^2 is at least 1, this weighted
      // sum also bounds the terms of dE.
      scale += w * Cmod(u.at(k1, k2)) * Cmod(z);
    });
    if (lyap == 1) {
      EXPECT_NEAR(dEn, 0.0, 1e-14 * scale);
    }
    if (lyap == 3) {
      EXPECT_NEAR(dE, 0.0, 1e-14 * scale);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomRealState, ::testing::Range(0, 4));

TEST(equazione, SinglePairHasNoNonlinearInteraction) {
  Field u, F, dudt;
  // The modes are parallel and their sums are (0, 0) or (4, -2) and its opposite, so no quadratic
  // term arises. What remains is F - a |k|^2 u with |k|^2 = 5.
  u.at(2, -1) = {0.6, -0.8};
  u.at(-2, 1) = {0.6, 0.8};
  F.at(2, -1) = {0.5, 0.25};
  F.at(-2, 1) = {0.5, -0.25};
  equazione(u.rows(), F.rows(), dudt.rows(), 1);
  const double a = alfa(u.rows(), F.rows());
  const complex want = Cadd(F.at(2, -1), Cmul(RaC(-5.0 * a), u.at(2, -1)));
  EXPECT_NEAR(dudt.at(2, -1).re, want.re, 1e-15);
  EXPECT_NEAR(dudt.at(2, -1).im, want.im, 1e-15);
}

TEST(equazione, ZeroState) {
  Field u, F;
  F.at(1, 1) = {0.5, -0.5};
  F.at(-1, -1) = {0.5, 0.5};
  for (int lyap : {0, 2}) {
    Field dudt;
    equazione(u.rows(), F.rows(), dudt.rows(), lyap);
    EXPECT_EQ(dudt.at(1, 1).re, 0.5);
    EXPECT_EQ(dudt.at(1, 1).im, -0.5);
  }
  for (int lyap : {1, 3}) {
    Field dudt;
    equazione(u.rows(), F.rows(), dudt.rows(), lyap);
    // With a zero state the coefficients of modes 1 and 3 are undefined, and the NaN reaches every
    // mode, including those without force.
    for_each_window_mode([&](int k1, int k2) { EXPECT_TRUE(std::isnan(dudt.at(k1, k2).re)); });
  }
}

TEST(Massimo, ZeroStateAndLargestViscousRate) {
  Field u, F;
  EXPECT_EQ(Massimo(u.rows(), F.rows(), 0), 0.0);
  // Two pairs without a triad between them: the rates are 2^-11 |k|^2.
  u.at(1, 0) = u.at(-1, 0) = {1.0, 0.0};
  // The rate is relative to the amplitude: at (3, 3), |du/dt| is 18/2048 * 0.5 = 9/2048, and
  // dividing by 0.5 gives 18/2048, above the 1/2048 of (1, 0).
  u.at(3, 3) = u.at(-3, -3) = {0.5, 0.0};
  EXPECT_DOUBLE_EQ(Massimo(u.rows(), F.rows(), 0), 18.0 / 2048.0);
}

}  // namespace
}  // namespace ns48
