// The same equations at any truncation |k1|, |k2| <= N: the vector field,
// the viscous and both reversible frictions, the Runge-Kutta step with its
// rescaling, its exact tangent map, the QR step and the Lyapunov spectrum,
// energies and the energy spectrum by shells.
//
// A path beside the 48-mode library, not a form of it: it keeps its own
// order of operations (the quadratic term as a direct triad sum up to
// N = 7 and as pruned real-to-complex transforms on an M x M grid,
// M >= 3N + 1, beyond; one table of triad gains for that sum and the
// Jacobian; blocked products), so at N = 3 it agrees with rk to rounding,
// not to the bit.
// Its bits are the same on every repetition (FFTW_ESTIMATE plans, every sum
// in a fixed order, no threads); truncated::scope() names what they depend
// on. docs/truncation.md gives the method and its cost.
//
// A state is D = (2N + 1)^2 - 1 real coordinates: coordinate 2s is
// Re u(k_s), 2s + 1 is Im u(k_s), the modes k_s of the upper half plane
// (k1 > 0, or k1 = 0 and k2 > 0) in mode-number order, k1 outer from 0 to N,
// k2 inner from -N to N. At N = 3 these are the 48 coordinates of J3.h. The
// lower half plane is the conjugate mirror and is never stored.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "solver/constants.h"

namespace ns48::truncated {

inline constexpr int kMaxTruncation = 40;  // D = 6560: beyond it a tangent set of D vectors is 340 MB

struct Mode {
  int k1;
  int k2;
};

// The geometry of one truncation: modes, coordinates, grid and shells.
class Truncation {
 public:
  // Throws std::invalid_argument unless 1 <= n <= kMaxTruncation.
  explicit Truncation(int n);

  int n() const { return n_; }
  int dimension() const { return 2 * static_cast<int>(modes_.size()); }
  // The side M of the transform grid: the smallest side >= 3N + 1 of a fixed
  // list FFTW plans well (10, 16, 20, 32, 44, 48, 64, ...), on which no
  // product of two window modes aliases onto the window.
  int grid() const { return grid_; }
  // The modes of the upper half plane, in coordinate order.
  const std::vector<Mode>& modes() const { return modes_; }
  // The index s of mode (k1, k2) of the upper half plane, or -1.
  int index(int k1, int k2) const;
  // |k|^2 of each coordinate (both of a mode's coordinates hold it).
  const std::vector<double>& norm2() const { return norm2_; }
  // The shells: the distinct |k|^2 of the window, ascending (at N = 3:
  // 1, 2, 4, 5, 8, 9, 10, 13, 18).
  const std::vector<int>& shell_norms() const { return shell_norms_; }
  // The shell of each mode, an index into shell_norms().
  const std::vector<int>& shell_of_mode() const { return shell_of_mode_; }

 private:
  int n_;
  int grid_;
  std::vector<Mode> modes_;
  std::vector<double> norm2_;
  std::vector<int> shell_norms_;
  std::vector<int> shell_of_mode_;
};

// How the quadratic term is computed: a direct sum over the triads of the
// window, or the pseudospectral product on the M x M grid.
enum class QuadraticTerm { kTriadSum, kTransforms };

// The largest truncation whose quadratic term is the triad sum. A fixed rule,
// never a timing: the bits of a run do not depend on the machine's speed.
inline constexpr int kLargestTriadSumTruncation = 7;

// The method of truncation n: the triad sum up to kLargestTriadSumTruncation,
// where it is the faster (docs/truncation.md measures both), the transforms
// beyond.
inline QuadraticTerm quadratic_term_method(int n) {
  return n <= kLargestTriadSumTruncation ? QuadraticTerm::kTriadSum : QuadraticTerm::kTransforms;
}

// The parameters of the equations; the defaults are the 48-mode library's.
struct Parameters {
  double viscosity = kViscosity;       // the friction of modes 0 and 2
  double time_step = kTimeStep;        // h of the step
  double enstrophy_target = EN;        // held in mode 1
  double energy_target = Ee;           // held in mode 3
};

// The forcing the programs default to: 0.72 on mode (2, -1) (its mirror
// (-2, 1) implied), D coordinates. Throws std::invalid_argument below N = 2.
std::vector<double> default_forcing(const Truncation& t);

// Energy sum |u(k)|^2 and enstrophy sum |k|^2 |u(k)|^2 over the whole
// window, both half planes, as EE takes them.
double energy(const Truncation& t, const double* u);
double enstrophy(const Truncation& t, const double* u);
// The energy of each shell of t.shell_norms(), over the whole window.
std::vector<double> shell_energies(const Truncation& t, const double* u);

// The reversible friction coefficients of state u with forcing F (D
// coordinates): alfa, which holds the enstrophy, and alfak, the energy.
double alfa(const Truncation& t, const double* F, const double* u);
double alfak(const Truncation& t, const double* F, const double* u);

// Modified Gram-Schmidt without pivoting of the k rows of W (stride ld >= d,
// d entries each), in row order: r[j] is the length of row j once its
// components along rows 0 ... j-1 are removed. Returns -1, or the first row
// whose length is zero or not finite; W is then partly orthonormalised and
// of no further use.
int qr_orthonormalise(double* W, int k, int d, int ld, double* r);

// The equations of one friction mode (0 to 3 as in friction.h) at one
// truncation, with a forcing and parameters. Holds its grids, plans and
// triad tables; one Solver is used by one thread at a time.
class Solver {
 public:
  // forcing: D coordinates. Throws std::invalid_argument for a mode outside
  // 0 ... 3, a forcing of another size, a step or viscosity not positive.
  Solver(int n, std::vector<double> forcing, int mode, Parameters p = {});
  ~Solver();
  Solver(Solver&&) noexcept;
  Solver& operator=(Solver&&) noexcept;

  const Truncation& truncation() const;
  int dimension() const { return truncation().dimension(); }
  int mode() const { return mode_; }
  const Parameters& parameters() const { return parameters_; }
  const std::vector<double>& forcing() const { return forcing_; }

  // The coefficient a of the friction -a |k|^2 u(k): the viscosity in modes 0
  // and 2; the ratio of alfa (mode 1) or alfak (mode 3).
  double friction_coefficient(const double* u) const;
  // The quadratic term alone by the method of the truncation, and by either
  // method (they agree to rounding), and the whole vector field du/dt.
  void nonlinear_term(const double* u, double* n);
  void nonlinear_term(const double* u, double* n, QuadraticTerm method);
  void vector_field(const double* u, double* dudt);
  // The Jacobian of the vector field at u, row-major: J[i * D + c] = d f_i / d u_c.
  void jacobian(const double* u, double* J);
  // sigma = -trace J, the phase-space contraction rate.
  double contraction_rate(const double* u) const;

  // One Runge-Kutta step, then in mode 1 (3) the rescaling onto the held
  // enstrophy (energy).
  void step(double* u);
  // The same step, to the bit, advancing the k rows of W (k x D, row-major)
  // by the exact linearisation of the unrescaled step (the rescaling only
  // corrects the drift off the held surface: see tangent.h).
  void tangent_step(double* u, double* W, int k);

  // For the Lyapunov class: the tangent step on a padded set (stride ld).
  void tangent_step_padded(double* u, double* W, int k, int ld);
  int padded_dimension() const;

  // Internal: the grids, plans, tables and scratch (truncated.cpp).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int mode_;
  Parameters parameters_;
  std::vector<double> forcing_;
};

// Benettin's method on the k largest exponents (k = D for the whole
// spectrum): k tangent vectors from a fixed pseudo-random start, advanced
// with each step, re-orthonormalised every qr_interval steps; cost per step
// about 8 D^2 k flops for the products and 2 D k^2 / qr_interval for the QR.
class Lyapunov {
 public:
  // Throws std::invalid_argument unless 1 <= k <= D and qr_interval >= 1.
  Lyapunov(Solver& solver, int k, int qr_interval = 8);

  // One step of the state and of the tangent vectors; false when a QR found a
  // vector of zero or non-finite length (the sums are then left as they were).
  bool step(double* u);
  int vectors() const { return k_; }
  // The exponents so far: the sums of log r over the time of the completed QRs.
  std::vector<double> exponents() const;
  // The time covered by the sums.
  double time() const;
  // The sums of log r so far, vector by vector.
  const std::vector<double>& sums() const { return sums_; }
  // The lengths r of the vectors at the last QR.
  const std::vector<double>& lengths() const { return r_; }
  // The tangent vectors, row by row (k rows of D numbers), and the steps
  // taken: what a checkpoint keeps so that restore continues to the same bits.
  std::vector<double> tangent_vectors() const;
  long long steps() const { return steps_; }
  // Continues from tangent_vectors() after `steps` steps; the sums and
  // their time start again from there. Throws std::invalid_argument unless k D numbers are given.
  void restore(const std::vector<double>& vectors, long long steps);

  // The QR a step ends with every qr_interval steps: by default
  // qr_orthonormalise(W, k, ld, ld, r), over the padded rows (stride ld,
  // zero beyond the D coordinates). A caller that needs more of a QR
  // (the covariant vectors keep its whole factor) gives its own, which must
  // leave W and r, and return, as qr_orthonormalise does.
  using Orthonormalise = std::function<int(double* W, int k, int d, int ld, double* r)>;
  void set_orthonormalise(Orthonormalise qr) { qr_ = std::move(qr); }

 private:
  Solver& solver_;
  int k_;
  int ld_;
  int interval_;
  long long steps_ = 0;
  long long counted_steps_ = 0;
  long long restored_steps_ = 0;  // where the sums start: 0, or the steps of a restore
  std::vector<double> W_;
  std::vector<double> r_;
  std::vector<double> sums_;
  Orthonormalise qr_;
};

// The floating-point operations of the method, counted from FFTW's plans
// (fftw_flops) and the loops around them: one step without spectra, and the
// tangent step of k vectors with a QR every qr_interval steps beside it.
struct Flops {
  double step;
  double tangent;  // the tangent step alone, QR included, the state's step excluded
};
Flops flops(int n, int k, int qr_interval = 8);
// The operations of one quadratic term of truncation n by either method
// (those of the triad sum include its products with a gain of 0 at the
// edges of its blocks).
double quadratic_term_flops(int n, QuadraticTerm method);

// What the bits of this path depend on: the method of the quadratic term,
// the FFTW version and, where the method is the transforms, the plans it
// makes for the grid of truncation n, and the kernels' instruction set.
struct Scope {
  std::string fftw_version;
  std::string forward_plan;   // to the grid: the column plan, a newline, the row plan; or "none"
  std::string backward_plan;  // back: the row plan, a newline, the column plan; or "none"
  std::string kernels;        // the instruction set of the blocked products
  std::string quadratic_term;  // "triad sum" or "transforms on M x M"
};
Scope scope(int n);

}  // namespace ns48::truncated
