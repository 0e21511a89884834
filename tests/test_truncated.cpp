// The truncated path: against the 48-mode library at N = 3, and at every
// small N against the physics it must keep (conservation, the held
// quantities, finite differences, Liouville, repeatable bits).
#include "solver/truncated/truncated.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "solver/interface.h"
#include "support/fields.h"

namespace ns48::truncated {
namespace {

using ns48::testing::coords;
using ns48::testing::fill_real_state;
using ns48::testing::set_coords;
using ns48::testing::uniform;
using Vector = std::vector<double>;

constexpr int kModesOfTheTruncatedEquations[] = {0, 1, 2, 3};

// A random state of D coordinates, of energy about D / 3 times scale^2.
Vector random_state(int D, std::uint64_t seed, double scale = 1.0) {
  std::mt19937_64 g(seed);
  Vector u(static_cast<size_t>(D));
  for (double& x : u) x = scale * uniform(g);
  return u;
}

// u scaled onto the enstrophy (energy) the solver's mode holds; u itself in
// the viscous modes.
Vector on_the_held_surface(const Solver& solver, Vector u) {
  const Truncation& t = solver.truncation();
  double x = 1.0;
  if (solver.mode() == kConstantEnstrophy) x = std::sqrt(solver.parameters().enstrophy_target / enstrophy(t, u.data()));
  if (solver.mode() == kConstantEnergy) x = std::sqrt(solver.parameters().energy_target / energy(t, u.data()));
  for (double& c : u) c *= x;
  return u;
}

double max_abs(const Vector& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

double max_difference(const Vector& a, const Vector& b) {
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

double dot(const Vector& a, const Vector& b, const std::vector<double>* weight = nullptr) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += (weight ? (*weight)[i] : 1.0) * a[i] * b[i];
  return s;
}

// ---------------------------------------------------------------- N = 3 against the 48 modes

TEST(TruncatedAtThree, GeometryIsTheLibrarys) {
  const Truncation t(3);
  EXPECT_EQ(t.dimension(), kDim);
  EXPECT_EQ(t.shell_norms(), (std::vector<int>{1, 2, 4, 5, 8, 9, 10, 13, 18}));
  int s = 0;
  for_each_upper_half_mode([&](int k1, int k2) {
    EXPECT_EQ(t.index(k1, k2), s);
    EXPECT_EQ(t.modes()[s].k1, k1);
    EXPECT_EQ(t.modes()[s].k2, k2);
    ++s;
  });
}

// One step of each friction mode within 1e-13 of rk, relative to the state,
// and the vector field within 1e-13 of equazione relative to its size.
TEST(TruncatedAtThree, StepAndFieldAgreeWithTheLibrary) {
  for (int mode : kModesOfTheTruncatedEquations) {
    Field u, F, dudt;
    fill_real_state(u, 5, 3.0);
    F.at(2, -1) = {0.72, 0.0};
    F.at(-2, 1) = {0.72, 0.0};
    if (mode == kConstantEnstrophy) riscala(u.rows(), EN);
    if (mode == kConstantEnergy) riscalak(u.rows(), Ee);
    Solver solver(3, default_forcing(Truncation(3)), mode);

    const auto x = coords(u);
    Vector v(x.begin(), x.end()), field(v.size());
    solver.vector_field(v.data(), field.data());
    equazione(u.rows(), F.rows(), dudt.rows(), mode);
    const auto expected_field = coords(dudt);
    const Vector e(expected_field.begin(), expected_field.end());
    EXPECT_LT(max_difference(field, e), 1e-13 * max_abs(e)) << "mode " << mode;

    solver.step(v.data());
    rk(u.rows(), F.rows(), mode);
    const auto stepped = coords(u);
    const Vector w(stepped.begin(), stepped.end());
    EXPECT_LT(max_difference(v, w), 1e-13 * max_abs(w)) << "mode " << mode;
  }
}

// ---------------------------------------------------------------- every small N

class TruncatedAtN : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(SmallN, TruncatedAtN, ::testing::Values(3, 5, 7),
                         ::testing::PrintToStringParamName());

// The quadratic term moves energy and enstrophy between modes only; its
// Jacobian applied to u gives twice it. Both methods, the triad sum and the
// transforms, at every N: they share nothing but the window.
TEST_P(TruncatedAtN, QuadraticTermConservesAndMatchesItsJacobian) {
  const int n = GetParam();
  Solver solver(n, default_forcing(Truncation(n)), kViscous);
  const int D = solver.dimension();
  const Vector u = random_state(D, 11);
  const std::vector<double>& k2 = solver.truncation().norm2();

  // The viscous Jacobian less its friction is the quadratic part.
  Vector J(static_cast<size_t>(D) * D);
  solver.jacobian(u.data(), J.data());
  for (int i = 0; i < D; ++i) J[static_cast<size_t>(i) * D + i] += solver.parameters().viscosity * k2[i];
  Vector Ju(static_cast<size_t>(D), 0.0);
  for (int i = 0; i < D; ++i)
    for (int c = 0; c < D; ++c) Ju[i] += J[static_cast<size_t>(i) * D + c] * u[c];
  for (double& x : Ju) x /= 2.0;

  for (QuadraticTerm method : {QuadraticTerm::kTriadSum, QuadraticTerm::kTransforms}) {
    SCOPED_TRACE(method == QuadraticTerm::kTriadSum ? "triad sum" : "transforms");
    Vector q(static_cast<size_t>(D));
    solver.nonlinear_term(u.data(), q.data(), method);
    double scale = 0.0, scale_k = 0.0;
    for (int c = 0; c < D; ++c) {
      scale += std::fabs(u[c] * q[c]);
      scale_k += k2[c] * std::fabs(u[c] * q[c]);
    }
    EXPECT_LT(std::fabs(dot(u, q)), 1e-13 * scale) << "energy";
    EXPECT_LT(std::fabs(dot(u, q, &k2)), 1e-13 * scale_k) << "enstrophy";
    EXPECT_LT(max_difference(Ju, q), 1e-12 * max_abs(q));
  }
  Vector q(static_cast<size_t>(D)), by_method(static_cast<size_t>(D));
  solver.nonlinear_term(u.data(), q.data());
  solver.nonlinear_term(u.data(), by_method.data(), quadratic_term_method(n));
  EXPECT_EQ(std::memcmp(q.data(), by_method.data(), q.size() * sizeof(double)), 0)
      << "nonlinear_term(u, n) is the method of the truncation";
}

// Mode 1 holds the enstrophy, mode 3 the energy: the field is tangent to
// their level sets.
TEST_P(TruncatedAtN, ReversibleFieldsHoldTheirQuantity) {
  const int n = GetParam();
  for (int mode : {kConstantEnstrophy, kConstantEnergy}) {
    Solver solver(n, default_forcing(Truncation(n)), mode);
    const int D = solver.dimension();
    const Vector u = random_state(D, 12);
    Vector f(static_cast<size_t>(D));
    solver.vector_field(u.data(), f.data());
    const std::vector<double>& k2 = solver.truncation().norm2();
    const bool enstrophy = mode == kConstantEnstrophy;
    double scale = 0.0;
    for (int c = 0; c < D; ++c) scale += (enstrophy ? k2[c] : 1.0) * std::fabs(u[c] * f[c]);
    EXPECT_LT(std::fabs(dot(u, f, enstrophy ? &k2 : nullptr)), 1e-13 * scale) << "mode " << mode;
  }
}

// The Jacobian against central differences of the vector field, in every
// mode (the reversible ones through the gradient of their coefficient).
TEST_P(TruncatedAtN, JacobianMatchesFiniteDifferences) {
  const int n = GetParam();
  for (int mode : kModesOfTheTruncatedEquations) {
    Solver solver(n, default_forcing(Truncation(n)), mode);
    const int D = solver.dimension();
    const Vector u = random_state(D, 13), w = random_state(D, 14);
    Vector J(static_cast<size_t>(D) * D), Jw(static_cast<size_t>(D), 0.0);
    solver.jacobian(u.data(), J.data());
    for (int i = 0; i < D; ++i)
      for (int c = 0; c < D; ++c) Jw[i] += J[static_cast<size_t>(i) * D + c] * w[c];
    const double eps = 1e-5;
    Vector up(u), um(u), fp(static_cast<size_t>(D)), fm(static_cast<size_t>(D)), fd(static_cast<size_t>(D));
    for (int c = 0; c < D; ++c) {
      up[c] += eps * w[c];
      um[c] -= eps * w[c];
    }
    solver.vector_field(up.data(), fp.data());
    solver.vector_field(um.data(), fm.data());
    for (int c = 0; c < D; ++c) fd[c] = (fp[c] - fm[c]) / (2 * eps);
    EXPECT_LT(max_difference(fd, Jw), 1e-7 * max_abs(Jw)) << "mode " << mode;
  }
}

// The tangent map of the step against central differences of the step.
// In modes 1 and 3 the step ends with the rescaling R(v) = v sqrt(T / Q(v)),
// which the tangent map leaves out; from a state on the held surface R is
// the identity to rounding there and its derivative the projection
// y - v (sum w v y) / (sum w v v), w the weights of Q: the differences are
// compared with the projected image.
TEST_P(TruncatedAtN, TangentStepMatchesFiniteDifferencesOfTheStep) {
  const int n = GetParam();
  for (int mode : kModesOfTheTruncatedEquations) {
    Solver solver(n, default_forcing(Truncation(n)), mode);
    const Truncation& t = solver.truncation();
    const int D = solver.dimension();
    const bool enstrophy = mode == kConstantEnstrophy, held = enstrophy || mode == kConstantEnergy;
    const Vector u = on_the_held_surface(solver, random_state(D, 15, 2.0));
    const Vector w = random_state(D, 16);
    Vector image(w), stepped(u), plain(u);
    solver.tangent_step(stepped.data(), image.data(), 1);
    solver.step(plain.data());
    EXPECT_EQ(std::memcmp(plain.data(), stepped.data(), D * sizeof(double)), 0) << "the state's bits";
    if (held) {
      const std::vector<double>* weight = enstrophy ? &t.norm2() : nullptr;
      const double along = dot(stepped, image, weight) / dot(stepped, stepped, weight);
      for (int c = 0; c < D; ++c) image[c] -= along * stepped[c];
    }
    const double eps = 1e-6;
    Vector up(u), um(u), fd(static_cast<size_t>(D));
    for (int c = 0; c < D; ++c) {
      up[c] += eps * w[c];
      um[c] -= eps * w[c];
    }
    solver.step(up.data());
    solver.step(um.data());
    for (int c = 0; c < D; ++c) fd[c] = (up[c] - um[c]) / (2 * eps);
    EXPECT_LT(max_difference(fd, image), 1e-7 * max_abs(image)) << "mode " << mode;
  }
}

// Liouville: the QR lengths of the whole tangent set multiply to the
// determinant of the steps, exp of minus the integral of sigma; sigma by the
// trapezoid over the states of the run. In the reversible modes sigma
// changes along the run, fast from a random state: the trapezoid and the
// integrator then leave about 1e-6 of it; a missing or wrong term of the
// friction gradient leaves order one.
TEST_P(TruncatedAtN, ExponentsSumToMinusTheMeanContractionRate) {
  const int n = GetParam();
  for (int mode : {kViscous, kConstantEnstrophy, kConstantEnergy}) {
    Solver solver(n, default_forcing(Truncation(n)), mode);
    const int D = solver.dimension();
    Vector u = on_the_held_surface(solver, random_state(D, 17, 2.0));
    Lyapunov lyapunov(solver, D, 8);
    double integral = 0.0;
    for (int step = 0; step < 16; ++step) {
      const double before = solver.contraction_rate(u.data());
      ASSERT_TRUE(lyapunov.step(u.data()));
      integral += solver.parameters().time_step * (before + solver.contraction_rate(u.data())) / 2;
    }
    double sum = 0.0;
    for (double x : lyapunov.exponents()) sum += x;
    const double mean_sigma = integral / lyapunov.time();
    EXPECT_NEAR(sum, -mean_sigma, 1e-5 * std::fabs(mean_sigma)) << "mode " << mode;
  }
}

// A second solver, made after the first (plans made again), gives the same
// bits for the state and the exponents.
TEST_P(TruncatedAtN, RepeatedRunsGiveTheSameBits) {
  const int n = GetParam();
  auto run = [n] {
    Solver solver(n, default_forcing(Truncation(n)), kConstantEnstrophy);
    Vector u = random_state(solver.dimension(), 18, 2.0);
    Lyapunov lyapunov(solver, 5, 4);
    for (int step = 0; step < 12; ++step) EXPECT_TRUE(lyapunov.step(u.data()));
    Vector all = lyapunov.exponents();
    all.insert(all.end(), u.begin(), u.end());
    return all;
  };
  const Vector first = run(), second = run();
  ASSERT_EQ(first.size(), second.size());
  EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(double)), 0);
}

TEST_P(TruncatedAtN, ShellsHoldTheEnergy) {
  const Truncation t(GetParam());
  const Vector u = random_state(t.dimension(), 19);
  double total = 0.0;
  for (double e : shell_energies(t, u.data())) total += e;
  EXPECT_NEAR(total, energy(t, u.data()), 1e-13 * total);
}

TEST(TruncatedInput, RefusesWhatItCannotRun) {
  EXPECT_THROW(Truncation(0), std::invalid_argument);
  EXPECT_THROW(Truncation(kMaxTruncation + 1), std::invalid_argument);
  EXPECT_THROW(default_forcing(Truncation(1)), std::invalid_argument);
  const Vector F = default_forcing(Truncation(3));
  EXPECT_THROW(Solver(3, F, 4), std::invalid_argument);
  EXPECT_THROW(Solver(3, Vector(10), 0), std::invalid_argument);
  Parameters p;
  p.time_step = 0.0;
  EXPECT_THROW(Solver(3, F, 0, p), std::invalid_argument);
  Solver solver(3, F, 0);
  EXPECT_THROW(Lyapunov(solver, 0), std::invalid_argument);
  EXPECT_THROW(Lyapunov(solver, 49), std::invalid_argument);
}

}  // namespace
}  // namespace ns48::truncated
