#include "solver/truncated/truncated.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "solver/friction.h"
#include "solver/truncated/kernels.h"

namespace ns48::truncated {
namespace {

int padded(int d) { return (d + detail::kLanes - 1) / detail::kLanes * detail::kLanes; }

// The grid sides FFTW_ESTIMATE plans well, measured side by side on this
// code's four complex-to-real and one real-to-complex transforms (20 and 44
// beat the powers of two around them; 24 runs as slowly as 32, and 30, 36
// and 40 as 48): a fixed list, so that the grid of N never depends on a
// timing.
constexpr int kGridSides[] = {8, 10, 12, 16, 20, 32, 44, 48, 64, 96, 128};

// The smallest listed side >= 3N + 1, on which no product of two window
// modes aliases onto the window.
int grid_for(int n) {
  for (int m : kGridSides)
    if (m >= 3 * n + 1) return m;
  throw std::logic_error("truncated: no grid side for N = " + std::to_string(n));
}

// FFTW's planner is not thread-safe: every plan of this path is made under it.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

// An FFTW allocation of n values of T, freed with the owner.
template <class T>
struct FftwArray {
  explicit FftwArray(size_t n) : p(static_cast<T*>(fftw_malloc(n * sizeof(T)))) {
    if (p == nullptr) throw std::bad_alloc();
    std::memset(static_cast<void*>(p), 0, n * sizeof(T));
  }
  ~FftwArray() { fftw_free(p); }
  FftwArray(const FftwArray&) = delete;
  FftwArray& operator=(const FftwArray&) = delete;
  T* p;
};

}  // namespace

// ---------------------------------------------------------------- geometry

Truncation::Truncation(int n) : n_(n), grid_(0) {
  if (n < 1 || n > kMaxTruncation)
    throw std::invalid_argument("truncation: N = " + std::to_string(n) + " is outside 1 ... " +
                                std::to_string(kMaxTruncation));
  grid_ = grid_for(n);
  std::set<int> norms;
  for (int k1 = 0; k1 <= n; ++k1)
    for (int k2 = -n; k2 <= n; ++k2)
      if (k1 > 0 || k2 > 0) {
        modes_.push_back({k1, k2});
        const int q = k1 * k1 + k2 * k2;
        norm2_.push_back(q);
        norm2_.push_back(q);
        norms.insert(q);
      }
  shell_norms_.assign(norms.begin(), norms.end());
  for (const Mode& m : modes_) {
    const int q = m.k1 * m.k1 + m.k2 * m.k2;
    shell_of_mode_.push_back(static_cast<int>(
        std::lower_bound(shell_norms_.begin(), shell_norms_.end(), q) - shell_norms_.begin()));
  }
}

int Truncation::index(int k1, int k2) const {
  if (k1 < 0 || k1 > n_ || k2 < -n_ || k2 > n_ || (k1 == 0 && k2 <= 0)) return -1;
  return k1 == 0 ? k2 - 1 : n_ + (k1 - 1) * (2 * n_ + 1) + (k2 + n_);
}

std::vector<double> default_forcing(const Truncation& t) {
  if (t.n() < 2) throw std::invalid_argument("default_forcing: mode (2, -1) is outside N = 1");
  std::vector<double> F(static_cast<size_t>(t.dimension()), 0.0);
  F[static_cast<size_t>(2 * t.index(2, -1))] = 0.72;
  return F;
}

// Over the whole window: each stored mode stands for itself and its mirror.
double energy(const Truncation& t, const double* u) {
  double e = 0.0;
  for (int c = 0; c < t.dimension(); ++c) e += u[c] * u[c];
  return 2.0 * e;
}

double enstrophy(const Truncation& t, const double* u) {
  double e = 0.0;
  for (int c = 0; c < t.dimension(); ++c) e += t.norm2()[c] * (u[c] * u[c]);
  return 2.0 * e;
}

std::vector<double> shell_energies(const Truncation& t, const double* u) {
  std::vector<double> E(t.shell_norms().size(), 0.0);
  for (size_t s = 0; s < t.modes().size(); ++s)
    E[t.shell_of_mode()[s]] += 2.0 * (u[2 * s] * u[2 * s] + u[2 * s + 1] * u[2 * s + 1]);
  return E;
}

int qr_orthonormalise(double* W, int k, int d, int ld, double* r) {
  return detail::gram_schmidt(W, k, d, ld, r);
}

// ---------------------------------------------------------------- the solver

// The grids and plans of the transforms, the triad tables of the triad sum
// and of the Jacobian, and the scratch of the step.
struct Solver::Impl {
  Truncation t;
  int D, H, Dp, M, Mh;
  QuadraticTerm method;  // quadratic_term_method(N): what nonlinear_term(u, n) uses

  // Per half-plane mode: where it sits on the spectral grid (row k2 mod M,
  // column k1: the real-to-complex half is along k1), the row of its mirror
  // when k1 = 0, the factors of the four planes and the normalisation.
  struct GridMode {
    int at;         // row * Mh + column
    int mirror_at;  // of (0, -k2) when k1 = 0, else -1
    double factor[4];  // velocity k2/|k|, -k1/|k|; vorticity gradient k1|k|, k2|k|
    double scale;      // 1 / (|k| M^2): the sign of the 48-mode field
  };
  std::vector<GridMode> grid_modes;

  FftwArray<fftw_complex> spectral;  // 4 planes of M x Mh
  FftwArray<double> physical;        // 4 planes of M x M
  FftwArray<double> product;         // M x M
  FftwArray<fftw_complex> spectrum;  // M x Mh
  // The transforms pruned to the window: to the grid, the columns k1 =
  // 0 ... N of the four planes along k2 (the others are 0), then every row
  // complex-to-real; back, every row real-to-complex, then only the columns
  // k1 = 0 ... N along k2.
  fftw_plan columns_to_physical = nullptr;
  fftw_plan rows_to_physical = nullptr;
  fftw_plan rows_to_spectral = nullptr;
  fftw_plan columns_to_spectral = nullptr;

  // The quadratic term and its Jacobian at y couple output mode s with
  // input mode m through y(s - m) (complex-linear in the input) and y(s + m)
  // (conjugate-linear), with the gains 2 G(m, s - m) and 2 G(-m, s + m),
  // each held twice (for the real and the imaginary lane), [m][2 s + lane],
  // and 0 where the partner is outside the window. y is read from a window
  // laid out as the coordinates are, rows of k1 of 2N + 1 entries (k2 from
  // -N to N), with zero rows around it (k1 from -N - 1 to 2N + 1): a shift
  // by a mode is then one offset, and all output modes of an input mode are
  // one run over both partners. A partner past a row's end reads the next
  // row, where the gain is 0.
  std::vector<double> linear_gains, conjugate_gains;
  std::vector<double> padded_window;  // complex entries, re and im interleaved
  std::vector<detail::CouplingRun> runs;  // of the Jacobian, one an input mode
  // Of the triad sum: the blocks of output doubles, each with the input
  // modes that reach it through a gain not 0.
  std::vector<detail::TriadBlock> triad_blocks;
  std::vector<detail::TriadTask> triad_tasks;
  std::vector<double> triad_factors;  // kTriadFactors a mode, linear ones then conjugate ones

  std::vector<double> k1v, k2v, k3v, k4v, y, gradient, qy;
  std::vector<double> JT;                          // D x Dp: JT[c][i] = d f_i / d u_c
  std::vector<double> s, tp, tq, K2, image;        // tangent sets of the step

  explicit Impl(int n)
      : t(n), D(t.dimension()), H(D / 2), Dp(padded(D)), M(t.grid()), Mh(M / 2 + 1),
        method(quadratic_term_method(n)),
        spectral(4 * static_cast<size_t>(M) * Mh), physical(4 * static_cast<size_t>(M) * M),
        product(static_cast<size_t>(M) * M), spectrum(static_cast<size_t>(M) * Mh),
        k1v(D), k2v(D), k3v(D), k4v(D), y(D), gradient(D), qy(D) {
    make_grid_modes();
    make_couplings();
    make_plans();
  }
  ~Impl() {
    std::lock_guard<std::mutex> lock(planner_mutex());
    for (fftw_plan p : plans()) fftw_destroy_plan(p);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::array<fftw_plan, 4> plans() const {
    return {columns_to_physical, rows_to_physical, rows_to_spectral, columns_to_spectral};
  }

  void make_plans() {
    std::lock_guard<std::mutex> lock(planner_mutex());
    const int columns = t.n() + 1, plane = M * Mh;
    const fftw_iodim column = {M, Mh, Mh};
    const fftw_iodim of_planes[2] = {{4, plane, plane}, {columns, 1, 1}}, of_one[1] = {{columns, 1, 1}};
    columns_to_physical = fftw_plan_guru_dft(1, &column, 2, of_planes, spectral.p, spectral.p, FFTW_BACKWARD,
                                             FFTW_ESTIMATE);
    rows_to_physical = fftw_plan_many_dft_c2r(1, &M, 4 * M, spectral.p, nullptr, 1, Mh, physical.p, nullptr, 1, M,
                                              FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    rows_to_spectral = fftw_plan_many_dft_r2c(1, &M, M, product.p, nullptr, 1, M, spectrum.p, nullptr, 1, Mh,
                                              FFTW_ESTIMATE);
    columns_to_spectral = fftw_plan_guru_dft(1, &column, 1, of_one, spectrum.p, spectrum.p, FFTW_FORWARD,
                                             FFTW_ESTIMATE);
    for (fftw_plan p : plans())
      if (p == nullptr) throw std::runtime_error("truncated: FFTW made no plan");
  }

  int row_of(int k2) const { return ((k2 % M) + M) % M; }
  // The double index of mode (k1, k2) of the window in the padded window;
  // linear in k1 and k2, so (k1, k2 + 2N + 1) is (k1 + 1, k2).
  long padded_entry(int k1, int k2) const {
    const int n = t.n();
    return 2 * (static_cast<long>(k1 + n + 1) * (2 * n + 1) + (k2 + n));
  }
  // The shift by mode m in the padded window, in doubles.
  long shift_of(Mode m) const { return padded_entry(m.k1, m.k2) - padded_entry(0, 0); }
  bool in_window(int k1, int k2) const { return std::abs(k1) <= t.n() && std::abs(k2) <= t.n(); }

  void make_grid_modes() {
    const double area = static_cast<double>(M) * M;
    for (const Mode& m : t.modes()) {
      const double k = std::sqrt(static_cast<double>(m.k1 * m.k1 + m.k2 * m.k2));
      GridMode g;
      g.at = row_of(m.k2) * Mh + m.k1;
      g.mirror_at = m.k1 == 0 ? row_of(-m.k2) * Mh : -1;
      g.factor[0] = m.k2 / k;
      g.factor[1] = -m.k1 / k;
      g.factor[2] = m.k1 * k;
      g.factor[3] = m.k2 * k;
      g.scale = 1.0 / (k * area);
      grid_modes.push_back(g);
    }
  }

  // The quadratic term is sum over p + q = k of G(p, q) u(p) u(q),
  // G(p, q) = (p x q) (|q|^2 - |p|^2) / (2 |p| |q| |k|), symmetric in p, q;
  // its derivative along v is sum over p of 2 G(p, k - p) u(k - p) v(p).
  static double twice_G(Mode p, Mode q) {
    const double p2 = p.k1 * p.k1 + p.k2 * p.k2, q2 = q.k1 * q.k1 + q.k2 * q.k2;
    const int k1 = p.k1 + q.k1, k2 = p.k2 + q.k2;
    const double k_2 = k1 * k1 + k2 * k2;
    if (p2 == 0 || q2 == 0 || k_2 == 0) return 0.0;
    const double cross = p.k1 * q.k2 - p.k2 * q.k1;
    return cross * (q2 - p2) / (std::sqrt(p2) * std::sqrt(q2) * std::sqrt(k_2));
  }

  void make_couplings() {
    const int n = t.n();
    padded_window.assign(2 * static_cast<size_t>(3 * n + 3) * (2 * n + 1), 0.0);
    linear_gains.resize(static_cast<size_t>(H) * D);
    conjugate_gains.resize(static_cast<size_t>(H) * D);
    for (int m = 0; m < H; ++m) {
      const Mode in = t.modes()[m];
      for (int s = 0; s < H; ++s) {
        const Mode k = t.modes()[s];
        const Mode minus = {k.k1 - in.k1, k.k2 - in.k2}, plus = {k.k1 + in.k1, k.k2 + in.k2};
        const double linear = in_window(minus.k1, minus.k2) ? twice_G(in, minus) : 0.0;
        const double conjugate = in_window(plus.k1, plus.k2) ? twice_G({-in.k1, -in.k2}, plus) : 0.0;
        for (int lane = 0; lane < 2; ++lane) {
          linear_gains[static_cast<size_t>(m) * D + 2 * s + lane] = linear;
          conjugate_gains[static_cast<size_t>(m) * D + 2 * s + lane] = conjugate;
        }
      }
      const long first = padded_entry(0, 1), shift = shift_of(in);
      runs.push_back({static_cast<long>(2 * m) * Dp, static_cast<long>(m) * D, first - shift, first + shift, D});
    }
    triad_factors.assign(2 * static_cast<size_t>(H) * detail::kTriadFactors, 0.0);
    make_triad_blocks();
  }

  void make_triad_blocks() {
    for (int out = 0; out < D; out += detail::kTriadBlock) {
      const int length = std::min(detail::kTriadBlock, D - out);
      detail::TriadBlock block{out, length / detail::kLanes, static_cast<int>(triad_tasks.size()), 0, 0};
      const Mode first = t.modes()[out / 2];
      block.linear_tasks = add_triad_tasks(linear_gains, out, length, padded_entry(first.k1, first.k2), -1, 0);
      block.conjugate_tasks = add_triad_tasks(conjugate_gains, out, length, padded_entry(first.k1, first.k2), 1, H);
      triad_blocks.push_back(block);
    }
  }

  // The tasks of the input modes whose gains in the block are not all 0;
  // their partner is the block's first mode shifted by direction * m.
  int add_triad_tasks(const std::vector<double>& gains, int out, int length, long first, int direction,
                      int factors) {
    int count = 0;
    for (int m = 0; m < H; ++m) {
      const double* g = &gains[static_cast<size_t>(m) * D + out];
      if (std::all_of(g, g + length, [](double x) { return x == 0.0; })) continue;
      triad_tasks.push_back({static_cast<long>(m) * D + out, first + direction * shift_of(t.modes()[m]),
                             static_cast<long>(factors + m) * detail::kTriadFactors});
      ++count;
    }
    return count;
  }

  // The window of y in the padded window, both half planes; everything
  // else stays 0.
  void fill_window(const double* u) {
    for (int s = 0; s < H; ++s) {
      const Mode m = t.modes()[s];
      const long at = padded_entry(m.k1, m.k2), mirror = padded_entry(-m.k1, -m.k2);
      padded_window[at] = u[2 * s];
      padded_window[at + 1] = u[2 * s + 1];
      padded_window[mirror] = u[2 * s];
      padded_window[mirror + 1] = -u[2 * s + 1];
    }
  }

  void nonlinear_term(const double* u, double* n, QuadraticTerm how) {
    if (how == QuadraticTerm::kTriadSum)
      triad_sum(u, n);
    else
      transforms(u, n);
  }

  // n(s) = 1/2 sum over input modes m of 2 G(m, s - m) u(s - m) u(m) and
  // 2 G(-m, s + m) u(s + m) conj u(m): every pair of window modes with sum
  // s, each ordered pair once.
  void triad_sum(const double* u, double* n) {
    fill_window(u);
    double* linear = triad_factors.data();
    double* conjugate = linear + static_cast<size_t>(H) * detail::kTriadFactors;
    for (int m = 0; m < H; ++m, linear += detail::kTriadFactors, conjugate += detail::kTriadFactors) {
      const double x = 0.5 * u[2 * m], y = 0.5 * u[2 * m + 1];
      linear[0] = conjugate[0] = x;
      for (int lane = 0; lane < detail::kLanes; lane += 2) {
        linear[detail::kLanes + lane] = conjugate[detail::kLanes + lane + 1] = -y;
        linear[detail::kLanes + lane + 1] = conjugate[detail::kLanes + lane] = y;
      }
    }
    detail::triad_sum(n, triad_blocks.data(), static_cast<int>(triad_blocks.size()), triad_tasks.data(),
                      linear_gains.data(), conjugate_gains.data(), padded_window.data(), triad_factors.data());
  }

  // The velocity and the vorticity gradient on the M x M grid, their
  // product back to the window.
  void transforms(const double* u, double* n) {
    std::memset(static_cast<void*>(spectral.p), 0, 4 * sizeof(fftw_complex) * M * Mh);
    for (int s = 0; s < H; ++s) {
      const GridMode& g = grid_modes[s];
      for (int p = 0; p < 4; ++p) {
        // i * factor * u(k); its mirror is the conjugate.
        fftw_complex* plane = spectral.p + static_cast<long>(p) * M * Mh;
        const double re = -g.factor[p] * u[2 * s + 1], im = g.factor[p] * u[2 * s];
        plane[g.at][0] = re;
        plane[g.at][1] = im;
        if (g.mirror_at >= 0) {
          plane[g.mirror_at][0] = re;
          plane[g.mirror_at][1] = -im;
        }
      }
    }
    fftw_execute_dft(columns_to_physical, spectral.p, spectral.p);
    fftw_execute_dft_c2r(rows_to_physical, spectral.p, physical.p);
    const long area = static_cast<long>(M) * M;
    const double* v0 = physical.p;
    const double* v1 = v0 + area;
    const double* g0 = v1 + area;
    const double* g1 = g0 + area;
    for (long j = 0; j < area; ++j) product.p[j] = v0[j] * g0[j] + v1[j] * g1[j];
    fftw_execute_dft_r2c(rows_to_spectral, product.p, spectrum.p);
    fftw_execute_dft(columns_to_spectral, spectrum.p, spectrum.p);
    for (int s = 0; s < H; ++s) {
      const GridMode& g = grid_modes[s];
      n[2 * s] = g.scale * spectrum.p[g.at][0];
      n[2 * s + 1] = g.scale * spectrum.p[g.at][1];
    }
  }
};

namespace {

void check_parameters(int mode, const std::vector<double>& forcing, int D, const Parameters& p) {
  if (mode < 0 || mode > 3)
    throw std::invalid_argument("truncated::Solver: friction mode " + std::to_string(mode) +
                                " is not 0, 1, 2 or 3");
  if (static_cast<int>(forcing.size()) != D)
    throw std::invalid_argument("truncated::Solver: the forcing has " +
                                std::to_string(forcing.size()) + " coordinates, not D = " +
                                std::to_string(D));
  if (!(p.time_step > 0.0) || !(p.viscosity > 0.0) || !(p.enstrophy_target > 0.0) ||
      !(p.energy_target > 0.0))
    throw std::invalid_argument(
        "truncated::Solver: time step, viscosity and targets must be positive");
}

}  // namespace

Solver::Solver(int n, std::vector<double> forcing, int mode, Parameters p)
    : impl_(std::make_unique<Impl>(n)), mode_(mode), parameters_(p), forcing_(std::move(forcing)) {
  check_parameters(mode_, forcing_, impl_->D, parameters_);
}

Solver::~Solver() = default;
Solver::Solver(Solver&&) noexcept = default;
Solver& Solver::operator=(Solver&&) noexcept = default;

const Truncation& Solver::truncation() const { return impl_->t; }
int Solver::padded_dimension() const { return impl_->Dp; }

namespace {

// The numerator and denominator of a reversible coefficient over the upper
// half plane (the whole window's are twice these):
//   enstrophy kind  sum |k|^2 F.u   over  sum |k|^4 u.u
//   energy kind     sum F.u         over  sum |k|^2 u.u
struct Ratio {
  double numerator = 0.0;
  double denominator = 0.0;
};

Ratio coefficient_sums(const std::vector<double>& q, const double* F, const double* u, int D,
                       bool enstrophy) {
  Ratio r;
  for (int c = 0; c < D; ++c) {
    const double forced = F[c] * u[c];
    const double weight = enstrophy ? q[c] * q[c] : q[c];
    r.numerator += enstrophy ? q[c] * forced : forced;
    r.denominator += weight * (u[c] * u[c]);
  }
  return r;
}

}  // namespace

double alfa(const Truncation& t, const double* F, const double* u) {
  const Ratio r = coefficient_sums(t.norm2(), F, u, t.dimension(), true);
  return r.numerator / r.denominator;
}

double alfak(const Truncation& t, const double* F, const double* u) {
  const Ratio r = coefficient_sums(t.norm2(), F, u, t.dimension(), false);
  return r.numerator / r.denominator;
}

double Solver::friction_coefficient(const double* u) const {
  if (mode_ == kConstantEnstrophy) return alfa(impl_->t, forcing_.data(), u);
  if (mode_ == kConstantEnergy) return alfak(impl_->t, forcing_.data(), u);
  return parameters_.viscosity;
}

namespace {

// d a / d u_c of a reversible coefficient a = numerator / denominator.
void coefficient_gradient(const std::vector<double>& q, const double* F, const double* u, int D,
                          bool enstrophy, double a, double* gradient) {
  const double denominator = coefficient_sums(q, F, u, D, enstrophy).denominator;
  for (int c = 0; c < D; ++c) {
    const double weight = enstrophy ? q[c] * q[c] : q[c];
    const double numerator_part = enstrophy ? q[c] * F[c] : F[c];
    gradient[c] = (numerator_part - 2.0 * a * weight * u[c]) / denominator;
  }
}

bool reversible(int mode) { return mode == kConstantEnstrophy || mode == kConstantEnergy; }

}  // namespace

void Solver::nonlinear_term(const double* u, double* n) { impl_->nonlinear_term(u, n, impl_->method); }

void Solver::nonlinear_term(const double* u, double* n, QuadraticTerm method) {
  impl_->nonlinear_term(u, n, method);
}

namespace {

// dudt = (n + F) + u * (|k|^2 * -a), the order of the 48-mode field.
void add_forcing_and_friction(const std::vector<double>& q, const double* F, const double* u,
                              double a, int D, double* dudt) {
  const double minus_a = -a;
  for (int c = 0; c < D; ++c) dudt[c] = (dudt[c] + F[c]) + u[c] * (q[c] * minus_a);
}

}  // namespace

void Solver::vector_field(const double* u, double* dudt) {
  nonlinear_term(u, dudt);
  add_forcing_and_friction(impl_->t.norm2(), forcing_.data(), u, friction_coefficient(u), impl_->D,
                           dudt);
}

namespace {

// JT (D x Dp) <- the transposed Jacobian of the vector field at y, whose
// coefficient is a: the quadratic part from the triad couplings, then
// -a |k|^2 on the diagonal, then the gradient of a reversible coefficient.
void transposed_jacobian(Solver::Impl& im, const double* F, int mode, double a, const double* y) {
  const int D = im.D, Dp = im.Dp;
  // Every entry of the first D columns is written below; the padding
  // columns stay zero from the first call.
  if (im.JT.size() != static_cast<size_t>(D) * Dp) im.JT.assign(static_cast<size_t>(D) * Dp, 0.0);
  im.fill_window(y);
  detail::quadratic_jacobian(im.JT.data(), Dp, im.runs.data(), static_cast<int>(im.runs.size()),
                             im.linear_gains.data(), im.conjugate_gains.data(),
                             im.padded_window.data());
  const std::vector<double>& q = im.t.norm2();
  for (int i = 0; i < D; ++i) im.JT[static_cast<size_t>(i) * Dp + i] -= a * q[i];
  if (!reversible(mode)) return;
  coefficient_gradient(q, F, y, D, mode == kConstantEnstrophy, a, im.gradient.data());
  for (int i = 0; i < D; ++i) im.qy[i] = q[i] * y[i];
  detail::subtract_outer(im.JT.data(), D, Dp, im.gradient.data(), im.qy.data(), D);
}

}  // namespace

void Solver::jacobian(const double* u, double* J) {
  Impl& im = *impl_;
  transposed_jacobian(im, forcing_.data(), mode_, friction_coefficient(u), u);
  for (int i = 0; i < im.D; ++i)
    for (int c = 0; c < im.D; ++c) J[static_cast<size_t>(i) * im.D + c] = im.JT[static_cast<size_t>(c) * im.Dp + i];
}

double Solver::contraction_rate(const double* u) const {
  Impl& im = *impl_;  // its gradient scratch: one Solver serves one thread
  const std::vector<double>& q = im.t.norm2();
  const double a = friction_coefficient(u);
  double trace_q = 0.0;
  for (int c = 0; c < im.D; ++c) trace_q += q[c];
  double sigma = a * trace_q;
  if (!reversible(mode_)) return sigma;
  double* g = im.gradient.data();
  coefficient_gradient(q, forcing_.data(), u, im.D, mode_ == kConstantEnstrophy, a, g);
  for (int c = 0; c < im.D; ++c) sigma += g[c] * (q[c] * u[c]);
  return sigma;
}

namespace {

// The classical step u + h/6 k1 + h/6 (2 (k2 + k3)) + h/6 k4 without the
// rescaling; observe(i, y, a) sees each stage state and its coefficient
// before the stage's field is evaluated.
template <class Observe>
void unrescaled_step(Solver& solver, Solver::Impl& im, double* u, Observe&& observe) {
  const int D = im.D;
  const double h = solver.parameters().time_step, hh = h / 2, h6 = h / 6;
  const double* F = solver.forcing().data();
  const std::vector<double>& q = im.t.norm2();
  auto stage = [&](int i, const double* y, double* k) {
    const double a = solver.friction_coefficient(y);
    observe(i, y, a);
    im.nonlinear_term(y, k, im.method);
    add_forcing_and_friction(q, F, y, a, D, k);
  };
  auto point = [&](double s, const std::vector<double>& k) {
    for (int c = 0; c < D; ++c) im.y[c] = u[c] + s * k[c];
  };
  stage(0, u, im.k1v.data());
  point(hh, im.k1v);
  stage(1, im.y.data(), im.k2v.data());
  point(hh, im.k2v);
  stage(2, im.y.data(), im.k3v.data());
  point(h, im.k3v);
  stage(3, im.y.data(), im.k4v.data());
  for (int c = 0; c < D; ++c)
    u[c] = ((u[c] + h6 * im.k1v[c]) + h6 * (2.0 * (im.k2v[c] + im.k3v[c]))) + h6 * im.k4v[c];
}

void rescale(const Solver& solver, double* u) {
  const Truncation& t = solver.truncation();
  double x = 1.0;
  if (solver.mode() == kConstantEnstrophy)
    x = std::sqrt(solver.parameters().enstrophy_target / enstrophy(t, u));
  else if (solver.mode() == kConstantEnergy)
    x = std::sqrt(solver.parameters().energy_target / energy(t, u));
  else
    return;
  for (int c = 0; c < t.dimension(); ++c) u[c] = x * u[c];
}

}  // namespace

void Solver::step(double* u) {
  unrescaled_step(*this, *impl_, u, [](int, const double*, double) {});
  rescale(*this, u);
}

void Solver::tangent_step_padded(double* u, double* W, int k, int ld) {
  Impl& im = *impl_;
  if (ld != im.Dp) throw std::invalid_argument("truncated::Solver: tangent stride is not padded_dimension()");
  const double h = parameters_.time_step, hh = h / 2, h6 = h / 6;
  const long n = static_cast<long>(k) * ld;
  for (std::vector<double>* v : {&im.s, &im.tp, &im.tq, &im.K2, &im.image})
    if (v->size() != static_cast<size_t>(n)) v->assign(static_cast<size_t>(n), 0.0);
  auto apply = [&](const double* x, double* out) {
    detail::multiply(x, k, ld, im.JT.data(), im.D, out);
  };
  double* s = im.s.data();
  double* tp = im.tp.data();
  double* tq = im.tq.data();
  double* K2 = im.K2.data();
  double* K = im.image.data();
  // W is w throughout: read by the first three stages, replaced by the last.
  unrescaled_step(*this, im, u, [&](int i, const double* y, double a) {
    transposed_jacobian(im, forcing_.data(), mode_, a, y);
    switch (i) {
      case 0:  // K1 = J(u) w; s = w + h/6 K1; t = w + h/2 K1
        apply(W, K);
        detail::add_multiple(s, W, h6, K, n);
        detail::add_multiple(tp, W, hh, K, n);
        break;
      case 1:  // K2 = J(y2) t; t' = w + h/2 K2
        apply(tp, K2);
        detail::add_multiple(tq, W, hh, K2, n);
        break;
      case 2:  // K3 = J(y3) t'; s += h/6 (2 (K2 + K3)); t = w + h K3
        apply(tq, K);
        detail::add_twice_sum(s, s, h6, K2, K, n);
        detail::add_multiple(tp, W, h, K, n);
        break;
      default:  // K4 = J(y4) t; w = s + h/6 K4
        apply(tp, K);
        detail::add_multiple(W, s, h6, K, n);
        break;
    }
  });
  rescale(*this, u);
}

void Solver::tangent_step(double* u, double* W, int k) {
  const int D = impl_->D, ld = impl_->Dp;
  std::vector<double> padded_set(static_cast<size_t>(k) * ld, 0.0);
  for (int r = 0; r < k; ++r)
    std::copy(W + static_cast<long>(r) * D, W + static_cast<long>(r + 1) * D, &padded_set[static_cast<size_t>(r) * ld]);
  tangent_step_padded(u, padded_set.data(), k, ld);
  for (int r = 0; r < k; ++r)
    std::copy(&padded_set[static_cast<size_t>(r) * ld], &padded_set[static_cast<size_t>(r) * ld] + D, W + static_cast<long>(r) * D);
}

// ---------------------------------------------------------------- Lyapunov

Lyapunov::Lyapunov(Solver& solver, int k, int qr_interval)
    : solver_(solver), k_(k), ld_(solver.padded_dimension()), interval_(qr_interval) {
  const int D = solver.dimension();
  if (k < 1 || k > D)
    throw std::invalid_argument("truncated::Lyapunov: " + std::to_string(k) +
                                " exponents asked of D = " + std::to_string(D));
  if (qr_interval < 1) throw std::invalid_argument("truncated::Lyapunov: QR interval below 1");
  // A fixed start: mt19937_64's sequence is the standard's, and the
  // conversion to [-1/2, 1/2) is this code's, so every platform draws it.
  std::mt19937_64 draw(17);
  W_.assign(static_cast<size_t>(k) * ld_, 0.0);
  for (int r = 0; r < k; ++r)
    for (int c = 0; c < D; ++c)
      W_[static_cast<size_t>(r) * ld_ + c] = static_cast<double>(draw() >> 11) * 0x1p-53 - 0.5;
  r_.assign(static_cast<size_t>(k), 0.0);
  sums_.assign(static_cast<size_t>(k), 0.0);
  if (qr_orthonormalise(W_.data(), k, ld_, ld_, r_.data()) >= 0)
    throw std::runtime_error("truncated::Lyapunov: degenerate start");
}

bool Lyapunov::step(double* u) {
  solver_.tangent_step_padded(u, W_.data(), k_, ld_);
  ++steps_;
  if (steps_ % interval_ != 0) return true;
  if ((qr_ ? qr_(W_.data(), k_, ld_, ld_, r_.data()) : qr_orthonormalise(W_.data(), k_, ld_, ld_, r_.data())) >= 0)
    return false;
  for (int j = 0; j < k_; ++j) sums_[j] += std::log(r_[j]);
  counted_steps_ = steps_;
  return true;
}

std::vector<double> Lyapunov::tangent_vectors() const {
  const size_t D = static_cast<size_t>(solver_.dimension());
  std::vector<double> V(static_cast<size_t>(k_) * D);
  for (size_t r = 0; r < static_cast<size_t>(k_); ++r)
    std::copy_n(W_.begin() + static_cast<std::ptrdiff_t>(r * ld_), D, V.begin() + static_cast<std::ptrdiff_t>(r * D));
  return V;
}

void Lyapunov::restore(const std::vector<double>& vectors, long long steps) {
  const size_t D = static_cast<size_t>(solver_.dimension());
  if (vectors.size() != static_cast<size_t>(k_) * D || steps < 0)
    throw std::invalid_argument("truncated::Lyapunov::restore: not the vectors of this set");
  for (size_t r = 0; r < static_cast<size_t>(k_); ++r)
    std::copy_n(vectors.begin() + static_cast<std::ptrdiff_t>(r * D), D, W_.begin() + static_cast<std::ptrdiff_t>(r * ld_));
  steps_ = steps;
  counted_steps_ = steps;
  restored_steps_ = steps;
  std::fill(sums_.begin(), sums_.end(), 0.0);
}

double Lyapunov::time() const {
  return static_cast<double>(counted_steps_ - restored_steps_) * solver_.parameters().time_step;
}

std::vector<double> Lyapunov::exponents() const {
  std::vector<double> x(sums_);
  const double t = time();
  for (double& v : x) v = t > 0.0 ? v / t : 0.0;
  return x;
}

// ---------------------------------------------------------------- scope

namespace {

std::string plan_text(fftw_plan p) {
  char* text = fftw_sprint_plan(p);
  std::string s = text == nullptr ? "" : text;
  std::free(text);
  return s;
}

}  // namespace

namespace {

double plan_flops(fftw_plan p) {
  double add = 0, mul = 0, fma = 0;
  fftw_flops(p, &add, &mul, &fma);
  return add + mul + 2 * fma;
}

// The triad sum: 5 a double of each task's block (the product with the
// gain, two products and two sums), 2 a mode for its factors. The
// transforms: the four planes (2 a mode, 4 planes), the transforms, the
// product (3 a point), the read-out (2 a mode).
double quadratic_flops(const Solver::Impl& im, QuadraticTerm method) {
  if (method == QuadraticTerm::kTriadSum) {
    double f = 2.0 * im.H;
    for (const detail::TriadBlock& b : im.triad_blocks)
      f += (b.linear_tasks + b.conjugate_tasks) * 5.0 * detail::kLanes * b.vectors;
    return f;
  }
  const double area = static_cast<double>(im.M) * im.M;
  double transforms = 0;
  for (fftw_plan p : im.plans()) transforms += plan_flops(p);
  return 8 * im.H + transforms + 3 * area + 2 * im.H;
}

}  // namespace

Flops flops(int n, int k, int qr_interval) {
  const Solver::Impl im(n);
  const double D = im.D, H = im.H;
  // A field: the quadratic term, forcing and friction (4 a coordinate); a
  // step adds the three stage points and the combination.
  const double field = quadratic_flops(im, im.method) + 4 * D;
  const double step = 4 * field + 3 * 2 * D + 8 * D + 4 * 3 * D;
  // A stage: the Jacobian (8 a coupling, D for the diagonal, 2 D^2 for the
  // gradient of a reversible coefficient, counted always), the product
  // (2 D a vector and coordinate) and the combinations (2 D k each).
  const double stage = 8 * H * H + D + 2 * D * D + 2 * D * D * k + 4 * D * k;
  // The QR: 4 D flops a pair of rows, 3 D a row.
  const double qr = (4 * D * (k * (k - 1) / 2.0) + 3 * D * k) / qr_interval;
  return {step, 4 * stage + qr};
}

double quadratic_term_flops(int n, QuadraticTerm method) { return quadratic_flops(Solver::Impl(n), method); }

Scope scope(int n) {
  Solver::Impl im(n);
  if (im.method == QuadraticTerm::kTriadSum)
    return {fftw_version, "none", "none", detail::kernel_instruction_set(), "triad sum"};
  return {fftw_version, plan_text(im.columns_to_physical) + "\n" + plan_text(im.rows_to_physical),
          plan_text(im.rows_to_spectral) + "\n" + plan_text(im.columns_to_spectral),
          detail::kernel_instruction_set(), "transforms on " + std::to_string(im.M) + " x " + std::to_string(im.M)};
}

}  // namespace ns48::truncated
