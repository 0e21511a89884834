// One replica of the truncated path at N = 3, for scripts/validate-truncation,
// which runs the 48-mode library's replicas with simulate (--truncation 3
// runs the library, so this path needs a program of its own).
//
//   validate_truncation MODE STATE TRANSIENT DURATION SPECTRA [FINAL]
//
// Starts from the state file STATE (rescaled onto EN or Ee in modes 1 and 3,
// as simulate does) with the forcing 0.72 on (2, -1), integrates TRANSIENT
// time units, then counts DURATION units: the means of E, En, the friction
// coefficient and sigma over every counted step (as simulate's averages),
// and with SPECTRA "lyapunov" the 48 exponents over the counted time
// (ns48::truncated::Lyapunov, whole spectrum, QR every 8 steps, its vectors
// aligned over the transient). Prints them as one JSON object; with FINAL,
// writes the last state there as a state file (the start of a later
// replica). Exit status 0, 1 when the QR fails, 2 for bad arguments.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "solver/interface.h"
#include "solver/truncated/truncated.h"
#include "support/fields.h"

namespace {

using namespace ns48::truncated;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "validate_truncation: %s\nusage: validate_truncation MODE STATE TRANSIENT DURATION "
               "none|lyapunov [FINAL]\n", why);
  std::exit(2);
}

double time_units(const char* text) {
  char* end = nullptr;
  const double x = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(x >= 0) || !std::isfinite(x)) usage("a time is not a number >= 0");
  return x;
}

long whole_intervals(double units) {
  const long steps = std::lround(units * ns48::HINV);
  return steps - steps % ns48::QR_INTERVAL;
}

std::vector<double> start_state(const char* path, int mode) {
  ns48::Field u = ns48::read_state_file(path);
  if (mode == ns48::kConstantEnstrophy) ns48::riscala(u.rows(), ns48::EN);
  if (mode == ns48::kConstantEnergy) ns48::riscalak(u.rows(), ns48::Ee);
  const auto x = ns48::testing::coords(u);
  return {x.begin(), x.end()};
}

void write_final(const char* path, const std::vector<double>& u) {
  ns48::testing::Coords x{};
  std::copy(u.begin(), u.end(), x.begin());
  ns48::Field field;
  ns48::testing::set_coords(field, x);
  ns48::write_state_file(path, field.rows(), "the last state of a truncated-path replica (validate_truncation)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) usage("wrong number of arguments");
  const int mode = std::atoi(argv[1]);
  if (std::strcmp(argv[1], "0") != 0 && std::strcmp(argv[1], "1") != 0 && std::strcmp(argv[1], "3") != 0)
    usage("MODE is 0, 1 or 3");
  const bool spectra = std::strcmp(argv[5], "lyapunov") == 0;
  if (!spectra && std::strcmp(argv[5], "none") != 0) usage("SPECTRA is none or lyapunov");
  const long transient = whole_intervals(time_units(argv[3])), counted = whole_intervals(time_units(argv[4]));
  if (counted < ns48::QR_INTERVAL) usage("DURATION must hold one QR interval");

  std::vector<double> u = start_state(argv[2], mode);
  Solver solver(3, default_forcing(Truncation(3)), mode);
  const Truncation& t = solver.truncation();
  Lyapunov lyapunov(solver, ns48::kDim, ns48::QR_INTERVAL);
  std::vector<double> aligned(ns48::kDim, 0.0);
  double sums[4] = {0, 0, 0, 0};
  for (long n = 1; n <= transient + counted; ++n) {
    if (spectra && !lyapunov.step(u.data())) {
      std::fprintf(stderr, "validate_truncation: the QR failed at step %ld\n", n);
      return 1;
    }
    if (!spectra) solver.step(u.data());
    if (n == transient) aligned = lyapunov.sums();
    if (n <= transient) continue;
    sums[0] += energy(t, u.data());
    sums[1] += enstrophy(t, u.data());
    sums[2] += solver.friction_coefficient(u.data());
    sums[3] += solver.contraction_rate(u.data());
  }
  const char* const names[4] = {"energy", "enstrophy", "friction", "sigma"};
  std::printf("{");
  for (int i = 0; i < 4; ++i) std::printf("\"%s\": %.17g, ", names[i], sums[i] / static_cast<double>(counted));
  std::printf("\"lyapunov\": ");
  if (!spectra) std::printf("null");
  for (int j = 0; spectra && j < ns48::kDim; ++j)
    std::printf("%s%.17g", j ? ", " : "[",
                (lyapunov.sums()[j] - aligned[j]) / (static_cast<double>(counted) * ns48::kTimeStep));
  std::printf("%s}\n", spectra ? "]" : "");
  if (argc == 7) write_final(argv[6], u);
  return 0;
}
