// pairing: reads a spectrum of 48 numbers and writes "l<input>" with the
// half-sums of the pairs (j, 47 - j), then the first and the second half.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr int d = 48;

// Reads one white-space-delimited token into `token`. Returns false, leaving
// `token` untouched, when the input ends (or fails) before a token starts.
// Any byte that is not white space, NUL included, belongs to the token.
bool read_token(std::FILE* in, std::string& token) {
  int c;
  do {
    c = std::getc(in);
  } while (c != EOF && std::isspace(c));
  if (c == EOF) return false;
  token.clear();
  do {
    token.push_back(static_cast<char>(c));
    c = std::getc(in);
  } while (c != EOF && !std::isspace(c));
  return true;
}

// Reads a record of two tokens as the scan format "%s %s" does: returns 2,
// 1 when the input ended after the first token, -1 when it ended before it.
// A token that was not read keeps its previous value.
int read_record(std::FILE* in, std::string& first, std::string& second) {
  if (!read_token(in, first)) return -1;
  if (!read_token(in, second)) return 1;
  return 2;
}

// strtod of the token; an embedded NUL ends the number as it ends a C string.
double to_double(const std::string& token) {
  return std::strtod(token.c_str(), nullptr);
}

void write_line(std::FILE* us, int label, double value) {
  std::fprintf(us, "%4d %+.14e\n", label, value);
}

int run(const char* arg) {
  const std::string in0 = arg;
  const std::string us0 = "l" + in0;

  std::FILE* in = std::fopen(in0.c_str(), "r");
  if (in == nullptr) {
    std::printf("Manca %s\n", in0.c_str());
    return 1;
  }
  std::FILE* us = std::fopen(us0.c_str(), "w");
  if (us == nullptr) {
    std::printf("cannot create %s: %s\n", us0.c_str(), std::strerror(errno));
    std::fclose(in);
    return 1;
  }
  std::printf("%s %s\n", in0.c_str(), us0.c_str());

  double L[d];
  std::string n, riga;
  int o = 2;
  int complete = 0;
  for (int j = 0; j < d; ++j) {
    o = read_record(in, n, riga);
    if (o == 2) ++complete;
    L[j] = to_double(riga);
  }
  // The values of a short input repeat the last one read; say so on stderr.
  if (complete < d)
    std::fprintf(stderr, "pairing: %s holds %d complete records of %d\n",
                 in0.c_str(), complete, d);

  for (int j = d / 2 - 1; j >= 0; --j) write_line(us, j, (L[j] + L[d - 1 - j]) / 2);
  for (int i = 0; i < d / 2; ++i) write_line(us, i, L[i]);
  for (int j = d / 2 - 1; j >= 0; --j) write_line(us, j, L[d - 1 - j]);

  std::fclose(in);
  // A write that failed (a full disk, say) must not end as a success.
  const bool written = std::fflush(us) == 0 && !std::ferror(us);
  if (std::fclose(us) != 0 || !written) {
    std::printf("cannot write %s: %s\n", us0.c_str(), std::strerror(errno));
    return 1;
  }
  return o;
}

}  // namespace

// pairing <file>: exit status 2 after 48 complete records, 1 or 255 when the
// input ended inside or before the 48th, 1 on a usage or file error.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: pairing <spectrum file>\n");
    return 1;
  }
  try {
    return run(argv[1]);
  } catch (const std::bad_alloc&) {
    std::printf("out of memory reading %s\n", argv[1]);
    return 1;
  }
}
