#include "solver/aux.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "solver/constants.h"

namespace ns48 {
namespace {

constexpr int kRows = 16;

complex& at(complex** u, int k1, int k2) { return u[k1 + 8][k2 + 8]; }
int norm2(int k1, int k2) { return k1 * k1 + k2 * k2; }
double abs2(complex z) { return Cmul(z, CoCo(z)).re; }

// The enstrophy-kind and energy-kind numerators and denominators, one window
// mode at a time, in the order alfa, alfak and EEEN accumulate them.
complex enstrophy_numerator_term(complex** u, complex** F, int k1, int k2) {
  return Cmul(RaC(norm2(k1, k2)), Cmul(at(F, -k1, -k2), at(u, k1, k2)));
}
double enstrophy_denominator_term(complex** u, int k1, int k2) {
  const double m = Cmod(at(u, k1, k2)) * norm2(k1, k2);
  return m * m;
}
complex energy_numerator_term(complex** u, complex** F, int k1, int k2) {
  return Cmul(at(F, -k1, -k2), at(u, k1, k2));
}
double energy_denominator_term(complex** u, int k1, int k2) {
  return Cmod(at(u, k1, k2)) * Cmod(at(u, k1, k2)) * norm2(k1, k2);
}

// Scales the upper half plane by sqrt(Efix / measured) and rebuilds the lower
// half plane as its conjugate mirror.
double rescale_upper_half(complex** u, double Efix, double measured) {
  const double x = std::sqrt(Efix / measured);
  for (int k1 = 0; k1 <= 3; ++k1) {
    for (int k2 = -3; k2 <= 3; ++k2) {
      if (k1 == 0 && k2 <= 0) continue;
      complex& z = at(u, k1, k2);
      z.re = x * z.re;
      z.im = x * z.im;
      at(u, -k1, -k2) = {z.re, -z.im};
    }
  }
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

double alfa(complex** u, complex** F) {
  complex zz = RaC(0.0);
  double s = 0.0;
  for (int k1 = -3; k1 <= 3; ++k1) {
    for (int k2 = -3; k2 <= 3; ++k2) {
      if (k1 == 0 && k2 == 0) continue;
      zz = Cadd(zz, enstrophy_numerator_term(u, F, k1, k2));
      s += enstrophy_denominator_term(u, k1, k2);
    }
  }
  return zz.re / s;
}

double alfak(complex** u, complex** F) {
  complex zz = RaC(0.0);
  double s = 0.0;
  for (int k1 = -3; k1 <= 3; ++k1) {
    for (int k2 = -3; k2 <= 3; ++k2) {
      if (k1 == 0 && k2 == 0) continue;
      zz = Cadd(zz, energy_numerator_term(u, F, k1, k2));
      s += energy_denominator_term(u, k1, k2);
    }
  }
  return zz.re / s;
}

void EE(complex** u, double* E, double* En) {
  *E = 0.0;
  for (int k1 = -3; k1 <= 3; ++k1)
    for (int k2 = -3; k2 <= 3; ++k2) *E += abs2(at(u, k1, k2));
  *En = 0.0;
  for (int k1 = -3; k1 <= 3; ++k1)
    for (int k2 = -3; k2 <= 3; ++k2) *En += norm2(k1, k2) * abs2(at(u, k1, k2));
}

void EEEN(complex** u, complex** F, double* a, double* E, double* En, int ly) {
  *E = 0.0;
  *En = 0.0;
  *a = 0.0;
  const bool enstrophy_kind = ly == 0 || ly == 1;
  const bool energy_kind = ly == 2 || ly == 3;
  if (!enstrophy_kind && !energy_kind) return;
  complex zz = RaC(0.0);
  complex xx = RaC(0.0);
  double E2 = 0.0;
  double E4 = 0.0;
  for (int k1 = -3; k1 <= 3; ++k1) {
    for (int k2 = -3; k2 <= 3; ++k2) {
      if (energy_kind) {
        xx = Cadd(xx, energy_numerator_term(u, F, k1, k2));
        E2 += energy_denominator_term(u, k1, k2);
      } else {
        zz = Cadd(zz, enstrophy_numerator_term(u, F, k1, k2));
        E4 += enstrophy_denominator_term(u, k1, k2);
      }
      const double q = abs2(at(u, k1, k2));
      *E += q;
      *En += q * norm2(k1, k2);
    }
  }
  *a = energy_kind ? xx.re / E2 : zz.re / E4;
}

double riscalaL(complex** u, int ly, double Efix) {
  double E;
  double En;
  EE(u, &E, &En);
  double x = 1.0;
  if (ly == 0 || ly == 1) x = std::sqrt(Efix / En);
  if (ly == 2 || ly == 3) x = std::sqrt(Efix / E);
  for (int k1 = -3; k1 <= 3; ++k1) {
    for (int k2 = -3; k2 <= 3; ++k2) {
      complex& z = at(u, k1, k2);
      if (norm2(k1, k2) != 0) {
        z.re = z.re * x;
        z.im = z.im * x;
      } else {
        z = RaC(0.0);
      }
    }
  }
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

double controllo(complex** u, char c) {
  double x = 0.0;
  for (int k1 = -3; k1 <= 3; ++k1) {
    for (int k2 = -3; k2 <= 3; ++k2) {
      const double z = Cmod(Csub(at(u, k1, k2), CoCo(at(u, -k1, -k2))));
      x += z;
      if (z != 0.0) std::printf("%2d %2d  x=%.14e z=%.14e\n", k1, k2, x, z);
    }
  }
  if (x > 0.0 && c == '1') {
    for (int k1 = 0; k1 <= 3; ++k1)
      for (int k2 = -3; k2 <= 3; ++k2)
        if (k1 > 0 || k2 >= 0) at(u, -k1, -k2) = CoCo(at(u, k1, k2));
  }
  at(u, 0, 0) = RaC(0.0);
  return x;
}

double modulo(complex** F) {
  double f = 0.0;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kRows; ++c) {
      const double m = Cmod(F[r][c]);
      f += m * m;
    }
  }
  return std::sqrt(f);
}

void nsdat(int ly) {
  char nome[128];
  std::snprintf(nome, sizeof nome, "nsdati-%d-%d-%d_%d.%d", N0, K, HH, RR, ly);
  std::FILE* schedadati = std::fopen(nome, "w");
  if (schedadati == nullptr) {
    std::fprintf(stderr, "nsdat: cannot create the parameter sheet %s: %s\n", nome,
                 std::strerror(errno));
    return;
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
  if (std::fclose(schedadati) != 0 || !flushed)
    std::fprintf(stderr, "nsdat: cannot write the parameter sheet %s: %s\n", nome,
                 std::strerror(errno));
}

void JJ_J(double* J1, double* J2, double* J3, int d) {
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
