#include "observables.h"

#include "text.h"

namespace simulate {

namespace {

constexpr int kLargestNorm = 2 * ns48::N * ns48::N;

// The index in kShellNorms of each |k|^2 = 0 ... 18; -1 for (0, 0).
constexpr std::array<int, kLargestNorm + 1> kShellOfNorm = [] {
  std::array<int, kLargestNorm + 1> shell{};
  shell.fill(-1);
  for (int i = 0; i < kShells; ++i) shell[kShellNorms[i]] = i;
  return shell;
}();

}  // namespace

std::array<double, kShells> shell_energies(const ns48::Field& u) {
  std::array<double, kShells> E{};
  for (int k1 = -ns48::N; k1 <= ns48::N; ++k1)
    for (int k2 = -ns48::N; k2 <= ns48::N; ++k2) {
      const int shell = kShellOfNorm[k1 * k1 + k2 * k2];
      if (shell < 0) continue;  // mode (0, 0)
      const ns48::complex z = u.at(k1, k2);
      E[shell] += z.re * z.re + z.im * z.im;
    }
  return E;
}

StepObservables observe(const ns48::Field& u, const ns48::Field& F, ns48::FrictionMode mode) {
  StepObservables x;
  ns48::EE(u.rows(), &x.scalar[kEnergy], &x.scalar[kEnstrophy]);
  // Each coefficient formed once: the friction of the mode that holds the
  // enstrophy is alfa, of the one that holds the energy alfak, the same
  // function of the same state.
  x.scalar[kAlfa] = ns48::alfa(u.rows(), F.rows());
  x.scalar[kAlfak] = ns48::alfak(u.rows(), F.rows());
  switch (ns48::held_quantity(mode)) {
    case ns48::Held::kEnstrophy: x.scalar[kFriction] = x.scalar[kAlfa]; break;
    case ns48::Held::kEnergy: x.scalar[kFriction] = x.scalar[kAlfak]; break;
    case ns48::Held::kNothing: x.scalar[kFriction] = ns48::friction_coefficient(u.rows(), F.rows(), mode);
  }
  x.scalar[kSigma] = ns48::contraction_rate(u.rows(), F.rows(), mode, x.scalar[kFriction]);
  x.shells = shell_energies(u);
  return x;
}

std::vector<std::string> observables_columns() {
  std::vector<std::string> names = {"t"};
  for (const char* name : kScalarNames) names.push_back(name);
  return names;
}

std::vector<std::string> shells_columns(const Geometry& g) {
  std::vector<std::string> names = {"t"};
  for (int n : g.shell_norms) names.push_back(format("E(%d)", n));
  return names;
}

std::vector<std::string> convergence_columns(const Geometry& g) {
  std::vector<std::string> names = {"t"};
  for (int j = 0; j < g.exponents; ++j) names.push_back(format("lambda_%d", j));
  return names;
}

}  // namespace simulate
