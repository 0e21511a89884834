// pairing: reads a spectrum of 48 numbers and writes beside it, "l" before
// its file name, the half-sums of the pairs (j, 47 - j), then the first and the second half.
#include <cstdio>
#include <new>
#include <string>

#include "common/help.h"
#include "common/output.h"
#include "common/output_names.h"
#include "common/input_records.h"

namespace {

constexpr int d = 48;

// The most bytes read, 4 MiB: a spectrum file has 48 lines of about 25 bytes.
constexpr unsigned long long max_input = 4 << 20;

constexpr const char* usage_text =
    "usage: pairing <spectrum file>\n"
    "       pairing --version\n"
    "\n"
    "Reads 48 records \"label value\" (white-space-separated tokens taken two at a\n"
    "time; the label is ignored, the value converted with strtod rules) and writes\n"
    "beside it the file named \"l\" followed by its file name (DIR/NAME gives\n"
    "DIR/lNAME), 72 lines \"label value\":\n"
    "  lines  1-24  labels 23..0  (L[j] + L[47-j]) / 2\n"
    "  lines 25-48  labels 0..23  L[i]\n"
    "  lines 49-72  labels 23..0  L[47-j]\n"
    "\n"
    "Exit status: 2 after 48 complete records; 1 or 255 when the input ended\n"
    "inside or before the 48th (its values repeat the last one read); 1 when the\n"
    "input cannot be opened or an output cannot be written, and when the input is\n"
    "no spectrum: a token longer than 1 MiB, 1 MiB of white space in a row, or\n"
    "more than 4 MiB read (a device such as /dev/zero, say); then no output file\n"
    "is left.\n";

void write_line(std::FILE* us, int label, double value) {
  std::fprintf(us, "%4d %+.14e\n", label, value);
}

int run(const char* arg) {
  const std::string in0 = arg;
  const std::string us0 = programs::pairing_output(in0);

  std::FILE* in = std::fopen(in0.c_str(), "r");
  if (in == nullptr) {
    std::printf("Manca %s\n", in0.c_str());
    return 1;
  }
  std::FILE* us = programs::create_output(us0);
  if (us == nullptr) {
    std::fclose(in);
    return 1;
  }
  std::printf("%s %s\n", in0.c_str(), us0.c_str());

  double L[d];
  std::string n, riga;
  programs::ValueCheck check;
  programs::TokenReader tokens(in, max_input);
  int o = 2;
  int complete = 0;
  try {
    for (int j = 0; j < d; ++j) {
      o = tokens.read_record(n, riga);
      if (o == 2) {
        ++complete;
        L[j] = check.convert(j, riga);
      } else {
        L[j] = programs::to_double(riga);  // the last second token read, again
      }
    }
  } catch (const programs::InputTooLong& e) {
    std::fclose(in);
    std::fclose(us);
    std::remove(us0.c_str());
    std::fprintf(stderr, "pairing: %s: %s; it is no spectrum\n", in0.c_str(), e.what());
    return 1;
  }
  std::fclose(in);
  // The values of a short input repeat the last one read; say so on stderr.
  if (complete < d)
    std::fprintf(stderr, "pairing: %s holds %d complete records of %d\n",
                 in0.c_str(), complete, d);
  check.report("pairing", in0);

  for (int j = d / 2 - 1; j >= 0; --j) write_line(us, j, (L[j] + L[d - 1 - j]) / 2);
  for (int i = 0; i < d / 2; ++i) write_line(us, i, L[i]);
  for (int j = d / 2 - 1; j >= 0; --j) write_line(us, j, L[d - 1 - j]);
  return programs::close_output(us, us0) ? o : 1;
}

int run_or_help(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: pairing <spectrum file>\n");
    return 1;
  }
  if (programs::asks_for_help(argv[1])) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (programs::asks_for_version(argv[1])) {
    programs::print_version("pairing");
    return 0;
  }
  try {
    return run(argv[1]);
  } catch (const std::bad_alloc&) {
    std::printf("out of memory reading %s\n", argv[1]);
    return 1;
  }
}

}  // namespace

// pairing <file>: exit status 2 after 48 complete records, 1 or 255 when the
// input ended inside or before the 48th, 1 on a usage or file error and when
// standard output could not be written; 0 after --help and --version.
int main(int argc, char** argv) {
  return programs::checked_exit("pairing", run_or_help(argc, argv));
}
