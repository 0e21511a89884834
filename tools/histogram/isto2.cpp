// histogram: the smoothed histogram of a window of a time series divided by
// its mean, and the fluctuation-relation test (ln P(s) - ln P(-s)) / (tau SM)
// for 0 <= s <= 1.5, with error bars and a summary on standard output.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "common/help.h"
#include "common/output.h"
#include "common/output_names.h"
#include "common/input_records.h"
#include "liscia.h"

namespace {

constexpr double err = 1e-14;  // floor of P before logarithms are taken
constexpr double pmin = -1.5;  // the test covers 0 <= s <= -pmin
constexpr double sqrt3 = 1.7320508075688772;

// The most bins a run may ask for. Memory is 8 bytes per record read plus
// at most 24 bytes per bin (about 100 MB at this limit); the smoothing
// takes time proportional to the bins whatever the window.
constexpr int max_bins = 1 << 22;

// The most bytes read: 64 GiB. The longest series simulate writes, 10^9
// counted steps at --block 1, has 10^9 records of at most 50 bytes.
constexpr unsigned long long max_input = 64ULL << 30;

// A printf format: %d is max_bins.
constexpr const char* usage_format =
    "usage: histogram ly q0 q1 DD sub tau nom\n"
    "       histogram --version\n"
    "\n"
    "Reads nt = q1 - q0 records \"label value\" from the start of the file nom\n"
    "(numbered from q0; the label is ignored, the value converted with strtod\n"
    "rules), divides them by their mean SM, counts them in sub bins, smooths the\n"
    "counts over the 2 DD bins j - DD .. j + DD - 1 and writes\n"
    "  AP<ly>-<q0>-<q1>.<tau>_<sub>_<DD>  s  P(s) (largest 1)  error\n"
    "  AF<ly>-<q0>-<q1>.<tau>_<sub>_<DD>  s  (ln P(s) - ln P(-s)) / (tau SM)  error,\n"
    "                                     for the bins with 0 <= s <= 1.5\n"
    "and a summary on standard output. ly, q0, q1, DD, sub and tau are integers\n"
    "(their decimal prefix); sub is at most %d.\n"
    "\n"
    "Exit status: 2 after a complete window; 1 or 255 when the input ended inside\n"
    "or before a record of the window (the missing values count as 0); 1 on a\n"
    "usage or file error, on \"P=0!\" (no usable histogram) and when the input is\n"
    "no series: a token longer than 1 MiB, 1 MiB of white space in a row, or\n"
    "more than 64 GiB read (a device such as /dev/zero, say; the longest series of\n"
    "simulate, 10^9 steps at --block 1, has about 50 GB).\n";

struct Options {
  int ly, q0, q1, DD, sub, tau;
  std::string nom;
};

// The window of the series. Only the values read are stored: the records of
// a short input that were not read are zeros of the analysis, all equal,
// and are kept as a count and their one normalised value.
struct Series {
  std::deque<double> S;    // the values read, in file order; later divided by SM
  long long nt = 0;        // the window's length, read and unread records
  double unread_value = 0.0;
  double SM = 0.0;
  double smin = 0.0, smax = 0.0;
  int o = 2;  // item count of the last record read

  long long unread() const { return std::max(0LL, nt - static_cast<long long>(S.size())); }
};

// Converts a decimal prefix as atoi does (0 when there is none). Returns
// false when the number does not fit an int.
bool parse_int(const char* text, int& value) {
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

// Fills `opt` from argv[1..7]; prints the reason and returns false on failure.
bool parse_options(int argc, char** argv, Options& opt) {
  if (argc < 8) {
    std::printf(" ly q0 q1 DD sub tau nom  ??????\n");
    return false;
  }
  int* const fields[] = {&opt.ly, &opt.q0, &opt.q1, &opt.DD, &opt.sub, &opt.tau};
  for (int i = 0; i < 6; ++i) {
    if (!parse_int(argv[i + 1], *fields[i])) {
      std::printf("argument %d out of range: %s\n", i + 1, argv[i + 1]);
      return false;
    }
  }
  if (opt.sub > max_bins) {
    std::printf("too many bins: sub = %d, at most %d\n", opt.sub, max_bins);
    return false;
  }
  opt.nom = argv[7];
  return true;
}

// Reads the first nt records of the file, whatever q0, numbering them from
// q0. A record that cannot be read is reported and ends the reading; the
// rest of the window stays unread. Returns the sum of the values read.
// Throws programs::InputTooLong when the input is no series.
double read_series(std::FILE* in, const Options& opt, Series& x) {
  std::string a, b;
  programs::ValueCheck check;
  programs::TokenReader tokens(in, max_input);
  double sum = 0.0;
  for (int j = opt.q0; j < opt.q1; ++j) {
    x.o = tokens.read_record(a, b);
    if (x.o != 2) {
      std::printf("errore in j=%d\n", j);
      break;
    }
    x.S.push_back(check.convert(j, b));
    sum += x.S.back();
  }
  check.report("histogram", opt.nom);
  return sum;
}

// Divides the series by its mean and takes its range together with 0. The
// unread zeros become 0 / SM, which is +-0 or NaN: none of them can move a
// range that starts at +0.0, so they are left out of it.
void normalise(Series& x, double sum) {
  x.SM = sum / static_cast<double>(x.nt);
  if (x.nt <= 0) return;
  for (double& s : x.S) s /= x.SM;
  x.unread_value = 0.0 / x.SM;
  for (double s : x.S) {
    if (s < x.smin) x.smin = s;
    if (s > x.smax) x.smax = s;
  }
}

// Bin counts over [smin, smax]; the top of the range goes into the last bin
// and values whose position is not a number are not counted. The counts
// are integers, exact in double, so the unread zeros are added at once.
std::vector<double> count_bins(const Series& x, int sub) {
  std::vector<double> PP(std::max(sub, 0));
  if (sub <= 0) return PP;
  const auto count = [&](double s, double times) {
    const double f = (s - x.smin) / (x.smax - x.smin);
    if (f >= 0 && f <= 1) {
      const int k = std::min(static_cast<int>(f * static_cast<double>(sub)), sub - 1);
      PP[k] += times;
    }
  };
  for (double s : x.S) count(s, 1);
  if (x.unread() > 0) count(x.unread_value, static_cast<double>(x.unread()));
  return PP;
}

// One of the names of output_names.h, from the arguments.
std::string output_name(const char* pattern, const Options& opt) {
  return programs::fill_name(pattern, {{"ly", std::to_string(opt.ly)},
                                       {"q0", std::to_string(opt.q0)},
                                       {"q1", std::to_string(opt.q1)},
                                       {"tau", std::to_string(opt.tau)},
                                       {"sub", std::to_string(opt.sub)},
                                       {"DD", std::to_string(opt.DD)}});
}

// The results of the two output stages that the summary reports.
struct Results {
  double Pmax = 0.0, dd = 0.0, tauSM = 0.0;
  std::vector<double> er;
  int p = 0, numero = 0;
};

// Writes the histogram lines s_i, P_i, er_i; P is already normalised.
void write_histogram(std::FILE* ap, const Series& x, const std::vector<double>& P, Results& r) {
  for (int i = 0; i < static_cast<int>(P.size()); ++i) {
    const double s = i * r.dd + x.smin;
    r.er[i] = (3 * std::sqrt(P[i])) / std::sqrt(r.Pmax);
    std::fprintf(ap, "%+.10e %+.10e %+.10e \n", s, P[i], r.er[i]);
    if (P[i] > -2.5 && P[i] < 6) ++r.p;
  }
}

// Floors every P_k at `err` and writes the test for the bins with s_k in
// [0, -pmin] whose mirror -s_k has a bin; their error replaces er_k. The
// mirror bin never exceeds k, so it has already been floored.
void write_fluctuation(std::FILE* af, const Series& x, std::vector<double>& P, Results& r) {
  for (int k = 0; k < static_cast<int>(P.size()); ++k) {
    const double s = k * r.dd + x.smin;
    if (P[k] < err) P[k] = err;
    if (!(s <= -pmin && s >= 0)) continue;
    const double mirror = (-s - x.smin) / r.dd;
    if (!(mirror > -1.0)) continue;  // -s lies below the histogram
    const int m = static_cast<int>(mirror);
    const double value = (std::log(P[k]) - std::log(P[m])) / r.tauSM;
    r.er[k] = 2 * std::log(sqrt3 / std::sqrt(r.Pmax * P[k]) + 1) / r.tauSM;
    std::fprintf(af, "%+.14e %+.14e %+.14e\n", s, value, r.er[k]);
    ++r.numero;
  }
}

void print_summary(const Options& opt, const Series& x, const Results& r, const std::string& FT) {
  double errmax = 0.0;
  for (double e : r.er) errmax = std::max(errmax, std::fabs(e));
  std::printf("\n%s\n", FT.c_str());
  std::printf("(2D+1)*d/sqrt(tau*s/4)= %.14e   errmax=%.14e\n",
              (r.dd * (2.0 * opt.DD + 1)) / std::sqrt(0.25 * r.tauSM), errmax);
  std::printf("Pmax=%.6e   SM*tau=%.6e\n\n", r.Pmax, r.tauSM);
  std::printf("\n#dati usati p=%d    su    nt=%lld\n", r.p, x.nt);
  std::printf("(smin=%.3f smax=%.3f, numero=%d SM=%.6e)\n", x.smin, x.smax, r.numero, x.SM);
  std::printf("\n%s\n", FT.c_str());
}

// Writes both output files and the summary; returns the exit status.
int analyse(const Options& opt, const Series& x) {
  std::vector<double> P(std::max(opt.sub, 0));
  smooth_counts(count_bins(x, opt.sub).data(), P.data(), opt.sub, opt.DD);

  const std::string nomeu = output_name(programs::kHistogramOutput, opt);
  std::FILE* ap = programs::create_output(nomeu);
  if (ap == nullptr) return 1;
  Results r;
  for (double v : P) r.Pmax = std::max(r.Pmax, v);
  if (opt.sub <= 0 || r.Pmax == 0) {
    std::printf("P=0!\n");
    std::fclose(ap);
    return 1;
  }
  for (double& v : P) v /= r.Pmax;
  r.er.resize(opt.sub);
  r.dd = (x.smax - x.smin) / opt.sub;
  r.tauSM = static_cast<double>(opt.tau) * x.SM;
  write_histogram(ap, x, P, r);
  if (!programs::close_output(ap, nomeu)) return 1;

  const std::string FT = output_name(programs::kFluctuationOutput, opt);
  std::FILE* af = programs::create_output(FT);
  if (af == nullptr) return 1;
  if (opt.tau == 0)
    std::fprintf(stderr, "histogram: tau is 0: the values and errors of %s are infinite or nan\n",
                 FT.c_str());
  write_fluctuation(af, x, P, r);
  if (!programs::close_output(af, FT)) return 1;

  print_summary(opt, x, r, FT);
  return x.o;
}

int run(int argc, char** argv) {
  if (argc > 1 && programs::asks_for_help(argv[1])) {
    std::printf(usage_format, max_bins);
    return 0;
  }
  if (argc > 1 && programs::asks_for_version(argv[1])) {
    programs::print_version("histogram");
    return 0;
  }
  Options opt;
  if (!parse_options(argc, argv, opt)) return 1;
  std::FILE* in = std::fopen(opt.nom.c_str(), "r");
  if (in == nullptr) {
    std::printf("manca %s\n", opt.nom.c_str());
    return 1;
  }
  Series x;
  x.nt = static_cast<long long>(opt.q1) - opt.q0;
  double sum = 0.0;
  try {
    sum = read_series(in, opt, x);
  } catch (const programs::InputTooLong& e) {
    std::fclose(in);
    std::fprintf(stderr, "histogram: %s: %s; it is no series\n", opt.nom.c_str(), e.what());
    return 1;
  }
  std::fclose(in);
  normalise(x, sum);
  return analyse(opt, x);
}

int run_catching(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::printf("out of memory\n");
    return 1;
  }
}

}  // namespace

// histogram ly q0 q1 DD sub tau nom: exit status 2 after a complete run, 1 or
// 255 when the input ended inside or before a record of the window, 1 on a
// usage or file error, on too many bins, on "P=0!" and when standard output
// could not be written; 0 after --help and --version.
int main(int argc, char** argv) {
  return programs::checked_exit("histogram", run_catching(argc, argv));
}
