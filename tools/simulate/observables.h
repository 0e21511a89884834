// What a run measures on the state after each step.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "solver/friction_modes.h"
#include "solver/interface.h"

namespace simulate {

inline constexpr int kDim = ns48::kDim;  // real coordinates, tangent vectors, exponents

// The observables of one state, in the order of the columns of observables.
enum Scalar : int {
  kEnergy,     // sum |u(k)|^2 over the 48 modes
  kEnstrophy,  // sum |k|^2 |u(k)|^2
  kFriction,   // the coefficient of -|k|^2 u(k) the step applies: 2^-11 in modes 0 and 2
  kAlfa,       // the constant-enstrophy coefficient of the state, in every mode
  kAlfak,      // the constant-energy coefficient of the state, in every mode
  kSigma,      // the contraction rate -trace J of the vector field at the state (contraction_rate)
  kScalars
};
inline constexpr const char* kScalarNames[kScalars] = {"energy", "enstrophy", "friction", "alfa", "alfak", "sigma"};

// The observable that `mode` holds fixed: kEnstrophy, kEnergy, or kScalars
// when it holds none.
constexpr int held_scalar(ns48::FrictionMode mode) {
  switch (ns48::held_quantity(mode)) {
    case ns48::Held::kEnstrophy: return kEnstrophy;
    case ns48::Held::kEnergy: return kEnergy;
    case ns48::Held::kNothing: break;
  }
  return kScalars;
}

// The shells |k|^2 = n of the 48 modes, in ascending order.
inline constexpr std::array<int, 9> kShellNorms = {1, 2, 4, 5, 8, 9, 10, 13, 18};
inline constexpr int kShells = static_cast<int>(kShellNorms.size());

// What the files of a run hold that follows its truncation N: the modes of
// the window (as many as the real coordinates, D), the shells, and the
// exponents of its spectra. The default is the 48-mode run's.
struct Geometry {
  int truncation = ns48::N;
  int dimension = kDim;
  std::vector<int> shell_norms{kShellNorms.begin(), kShellNorms.end()};
  int exponents = kDim;  // the Lyapunov exponents computed: D, or the K of --exponents
  bool whole() const { return exponents == dimension; }
};

// The column names of each table, in order; the first line of the table
// is "# " followed by them.
std::vector<std::string> observables_columns();
std::vector<std::string> shells_columns(const Geometry& g = {});
std::vector<std::string> convergence_columns(const Geometry& g = {});

struct StepObservables {
  std::array<double, kScalars> scalar{};
  std::array<double, kShells> shells{};   // the energy of each shell of kShellNorms
};

// Every observable of u with the forcing F in friction mode `mode`.
StepObservables observe(const ns48::Field& u, const ns48::Field& F, ns48::FrictionMode mode);

// The energy sum |u(k)|^2 of each shell, both modes of each conjugate pair
// counted as EE counts them, so that the shells add up to its energy.
std::array<double, kShells> shell_energies(const ns48::Field& u);

}  // namespace simulate
