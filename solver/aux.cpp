#include "solver/aux.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "solver/constants.h"
#include "solver/interface.h"
#include "solver/friction.h"
#include "solver/detail/window.h"

namespace ns48 {
namespace {

constexpr int kRows = N0;

double abs2(complex z) { return Cmul(z, CoCo(z)).re; }

// The numerator and the denominator of a friction coefficient of one kind,
// taking the terms of one mode at a time in the order of the traversal:
//   enstrophy kind  sum |k|^2 F(-k) u(k)  over  sum (|u(k)| |k|^2)^2
//   energy kind     sum F(-k) u(k)        over  sum |u(k)| |u(k)| |k|^2
class CoefficientSums {
 public:
  explicit CoefficientSums(bool enstrophy) : enstrophy_(enstrophy) {}

  void add(const complex* const* u, const complex* const* F, int k1, int k2) {
    const complex forced = Cmul(at(F, -k1, -k2), at(u, k1, k2));
    const double m = Cmod(at(u, k1, k2));
    if (enstrophy_) {
      numerator_ = Cadd(numerator_, Cmul(RaC(norm2(k1, k2)), forced));
      const double mk = m * norm2(k1, k2);
      denominator_ += mk * mk;
    } else {
      numerator_ = Cadd(numerator_, forced);
      denominator_ += m * m * norm2(k1, k2);
    }
  }
  // Unguarded: the zero state gives NaN.
  double value() const { return numerator_.re / denominator_; }

 private:
  bool enstrophy_;
  complex numerator_ = RaC(0.0);
  double denominator_ = 0.0;
};

double coefficient_over_window_modes(const complex* const* u, const complex* const* F,
                                     bool enstrophy) {
  CoefficientSums sums(enstrophy);
  for_each_window_mode([&](int k1, int k2) { sums.add(u, F, k1, k2); });
  return sums.value();
}

// Scales the upper half plane by sqrt(Efix / measured) and rebuilds the lower
// half plane as its conjugate mirror.
double rescale_upper_half(complex** u, double Efix, double measured) {
  const double x = std::sqrt(Efix / measured);
  for_each_upper_half_mode([&](int k1, int k2) {
    complex& z = at(u, k1, k2);
    z.re = x * z.re;
    z.im = x * z.im;
    at(u, -k1, -k2) = {z.re, -z.im};
  });
  return x;
}

}  // namespace

complex** alloc_field() {
  auto** w = static_cast<complex**>(std::calloc(kRows, sizeof(complex*)));
  if (w == nullptr) return nullptr;
  for (int r = 0; r < kRows; ++r) {
    w[r] = static_cast<complex*>(std::calloc(kRows, sizeof(complex)));
    if (w[r] == nullptr) {
      free_field(w);
      return nullptr;
    }
  }
  return w;
}

void free_field(complex** w) {
  if (w == nullptr) return;
  for (int r = 0; r < kRows; ++r) std::free(w[r]);
  std::free(w);
}

void zero(complex** w) {
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kRows; ++c) w[r][c] = RaC(0.0);
}

void Zero(complex* w) {
  for (int i = 0; i < kRows * kRows; ++i) w[i] = RaC(0.0);
}

double alfa(const complex* const* u, const complex* const* F) {
  return coefficient_over_window_modes(u, F, true);
}

double alfak(const complex* const* u, const complex* const* F) {
  return coefficient_over_window_modes(u, F, false);
}

void EE(const complex* const* u, double* E, double* En) {
  *E = 0.0;
  for_each_window_entry([&](int k1, int k2) { *E += abs2(at(u, k1, k2)); });
  *En = 0.0;
  for_each_window_entry([&](int k1, int k2) { *En += norm2(k1, k2) * abs2(at(u, k1, k2)); });
}

void EEEN(const complex* const* u, const complex* const* F, double* a, double* E, double* En,
          int ly) {
  *E = 0.0;
  *En = 0.0;
  *a = 0.0;
  if (!enstrophy_kind(ly) && !energy_kind(ly)) return;
  CoefficientSums sums(enstrophy_kind(ly));
  for_each_window_entry([&](int k1, int k2) {
    sums.add(u, F, k1, k2);
    const double q = abs2(at(u, k1, k2));
    *E += q;
    *En += q * norm2(k1, k2);
  });
  *a = sums.value();
}

double riscalaL(complex** u, int ly, double Efix) {
  double E;
  double En;
  EE(u, &E, &En);
  double x = 1.0;
  if (enstrophy_kind(ly)) x = std::sqrt(Efix / En);
  if (energy_kind(ly)) x = std::sqrt(Efix / E);
  for_each_window_entry([&](int k1, int k2) {
    complex& z = at(u, k1, k2);
    if (norm2(k1, k2) != 0) {
      z.re = z.re * x;
      z.im = z.im * x;
    } else {
      z = RaC(0.0);
    }
  });
  return x;
}

double riscala(complex** u, double Efix) {
  double E;
  double En;
  EE(u, &E, &En);
  return rescale_upper_half(u, Efix, En);
}

double riscalak(complex** u, double Efix) {
  double E;
  double En;
  EE(u, &E, &En);
  return rescale_upper_half(u, Efix, E);
}

double controllo(complex** u, char c) { return controllo(u, c, stdout); }

double controllo(complex** u, char c, std::FILE* report) {
  double x = 0.0;
  for_each_window_entry([&](int k1, int k2) {
    const double z = Cmod(Csub(at(u, k1, k2), CoCo(at(u, -k1, -k2))));
    x += z;
    if (z != 0.0 && report != nullptr)
      std::fprintf(report, "%2d %2d  x=%.14e z=%.14e\n", k1, k2, x, z);
  });
  // The repair mirrors the upper half plane; the mirror of (0, 0) onto
  // itself is overwritten by the clearing below.
  if (x > 0.0 && c == '1')
    for_each_upper_half_mode([&](int k1, int k2) { at(u, -k1, -k2) = CoCo(at(u, k1, k2)); });
  at(u, 0, 0) = RaC(0.0);
  return x;
}

double modulo(const complex* const* F) {
  double f = 0.0;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kRows; ++c) {
      const double m = Cmod(F[r][c]);
      f += m * m;
    }
  }
  return std::sqrt(f);
}

std::string parameter_sheet_name(int ly) {
  char nome[128];
  std::snprintf(nome, sizeof nome, "nsdati-%d-%d-%d_%d.%d", N0, K, HH, RR, ly);
  return nome;
}

namespace {

// Writes the sheet of mode ly at `path`, the sheet's name within `dir`, or
// the bare name when `dir` is empty; true when the whole sheet was written.
bool write_parameter_sheet(int ly, const std::string& dir) {
  const std::string nome = parameter_sheet_name(ly);
  const std::string path = dir.empty() ? nome : dir + "/" + nome;
  std::FILE* schedadati = std::fopen(path.c_str(), "w");
  if (schedadati == nullptr) {
    std::fprintf(stderr, "nsdat: cannot create the parameter sheet %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  static constexpr char separator[] = "\n//////////////\n\n";
  std::fprintf(schedadati, "#define N0           %d\n", N0);
  std::fprintf(schedadati, "#define K            %d\n", K);
  std::fprintf(schedadati, "#define HH           %d\n", HH);
  std::fprintf(schedadati, "#define RR           %d\n", RR);
  std::fprintf(schedadati, "#define RR           %.6e\n", static_cast<double>(RR));
  std::fprintf(schedadati, "#define EN           (%.14e)\n", EN);
  std::fprintf(schedadati, "#define Ee           (%.14e)\n", Ee);
  std::fputs(separator, schedadati);
  std::fprintf(schedadati, "#define KH           (%d)\n", KH);
  std::fprintf(schedadati, "#define KKH          (%d)\n", KKH);
  std::fputs("#define N            ((N0/4)-1)\n", schedadati);
  std::fprintf(schedadati, "#define SRAND        %d\n", SRAND);
  std::fprintf(schedadati, "#define Err          %e\n", Err);
  std::fputs(separator, schedadati);
  std::fputs("#define rey          pow(2,rR)\n", schedadati);
  std::fputs("#define HINV         ((int) pow(2,HH))\n", schedadati);
  // A failed write shows up at the flush or the close: say so, since the
  // sheet is the record of the run's constants.
  const bool flushed = std::fflush(schedadati) == 0;
  const bool written = std::fclose(schedadati) == 0 && flushed;
  if (!written)
    std::fprintf(stderr, "nsdat: cannot write the parameter sheet %s: %s\n", path.c_str(),
                 std::strerror(errno));
  return written;
}

}  // namespace

void nsdat(int ly) { write_parameter_sheet(ly, {}); }

bool nsdat(int ly, const std::string& dir) { return write_parameter_sheet(ly, dir); }

void JJ_J(const double* J1, const double* J2, double* J3, int d) {
  const size_t n = static_cast<size_t>(d);
  auto* Jtmp = static_cast<double*>(std::calloc(n * n, sizeof(double)));
  for (size_t k = 0; k < n; ++k) {
    for (size_t c2 = 0; c2 < n; ++c2) {
      double sum = 0.0;
      for (size_t c = 0; c < n; ++c) sum += J1[k * n + c] * J2[c * n + c2];
      Jtmp[k * n + c2] = sum;
    }
  }
  // The product is complete before J3 is written, so J3 may be J1 or J2.
  std::memcpy(J3, Jtmp, n * n * sizeof(double));
  std::free(Jtmp);
}

}  // namespace ns48
