#include "solver/fatal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "solver/interface.h"

namespace ns48 {
namespace {

// Sends standard output to standard error, which death tests match, so
// that one stream shows the order of the library's message and the handler's.
void stdout_to_stderr() {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

void report(const char* message, int status) {
  std::fprintf(stderr, "handler: '%s' %d\n", message, status);
}

void snum_outside_the_window() {
  int s;
  SNUM(4, 0, &s);
}
void nums_past_the_last_mode() {
  int a, b;
  NUMS(&a, &b, 24);
}
void mx_of_zero_vectors() {
  std::vector<double> x(kDim * kDim), L(kDim);
  mx(x.data(), L.data());
}
void cpow_of_zero() { Cpow({0.0, 0.0}, 0); }

struct FatalCase {
  const char* name;
  void (*trigger)();
  std::string message;
  int status;
  friend void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }
};

const FatalCase kCases[] = {
    {"SNUM", snum_outside_the_window, "Errore SNUM", 1},
    {"NUMS", nums_past_the_last_mode, "errore: s>=24", 1},
    {"mx", mx_of_zero_vectors, " 0 !!", 1},
    {"Cpow", cpow_of_zero, "errore divisione per 0 in Cpow", 2},
};

class FatalDeathTest : public ::testing::TestWithParam<FatalCase> {};

// The message and the status stay those of the library; the handler hears
// both after the message is out and before the process ends.
TEST_P(FatalDeathTest, HandlerRunsBetweenTheMessageAndTheExit) {
  const FatalCase& c = GetParam();
  auto run = [&] {
    stdout_to_stderr();
    set_fatal_handler(report);
    c.trigger();
  };
  EXPECT_EXIT(
      run(), ::testing::ExitedWithCode(c.status),
      "^" + c.message + "\nhandler: '" + c.message + "' " + std::to_string(c.status) + "\n$");
}

INSTANTIATE_TEST_SUITE_P(Library, FatalDeathTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FatalHandlerDeathTest, AHandlerThatExitsKeepsItsOwnStatus) {
  auto run = [] {
    set_fatal_handler([](const char*, int) { std::exit(7); });
    cpow_of_zero();
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(7), "");
}

// A fatal condition inside the handler ends the process without calling
// the handler again.
TEST(FatalHandlerDeathTest, IsNotReenteredFromItself) {
  auto run = [] {
    stdout_to_stderr();
    set_fatal_handler([](const char*, int) {
      std::fputs("saving\n", stderr);
      int s;
      SNUM(9, 9, &s);
    });
    cpow_of_zero();
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
              "^errore divisione per 0 in Cpow\nsaving\nErrore SNUM\n$");
}

TEST(FatalHandler, SettingReturnsThePreviousHandler) {
  EXPECT_EQ(set_fatal_handler(report), nullptr);
  EXPECT_EQ(set_fatal_handler(nullptr), &report);
}

}  // namespace
}  // namespace ns48
