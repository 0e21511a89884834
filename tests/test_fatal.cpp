#include "solver/fatal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "solver/detail/simd.h"
#include "solver/interface.h"
#include "support/fields.h"
#include "support/simd_setting.h"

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
  ErrorKind kind;
  std::string message;
  int status;
  friend void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }
};

const FatalCase kCases[] = {
    {"SNUM", snum_outside_the_window, ErrorKind::mode_outside_window, "Errore SNUM", 1},
    {"NUMS", nums_past_the_last_mode, ErrorKind::mode_number_too_large, "errore: s>=24", 1},
    {"mx", mx_of_zero_vectors, ErrorKind::zero_length_vector, " 0 !!", 1},
    {"Cpow", cpow_of_zero, ErrorKind::division_by_zero, "errore divisione per 0 in Cpow", 2},
};

class FatalDeathTest : public ::testing::TestWithParam<FatalCase> {};

// By default (FatalAction::exit_process) the message and the status stay
// those of the library; the handler hears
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

// A program that embeds the library and chooses that fatal conditions throw:
// each one comes back as an ns48::Error, prints nothing, calls no handler,
// and the library works on as before.
class Raising : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_action_ = set_fatal_action(FatalAction::throw_error);
    previous_handler_ = set_fatal_handler([](const char*, int) { ++handler_calls; });
    handler_calls = 0;
    testing::fill_real_state(state_, 7);
  }
  void TearDown() override {
    set_fatal_handler(previous_handler_);
    set_fatal_action(previous_action_);
  }

  // `trigger` throws the Error of `kind` with `message` and `status`, and
  // prints nothing on either stream.
  static void expect_error(const std::function<void()>& trigger, ErrorKind kind, const std::string& message,
                           int status) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    try {
      trigger();
      ADD_FAILURE() << "no ns48::Error for '" << message << "'";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), kind) << error_kind_name(e.kind());
      EXPECT_EQ(e.what(), message);
      EXPECT_EQ(e.status(), status);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(handler_calls, 0);
  }

  // The library carries on: a step from the test's state gives the bits it
  // gives in a process that never saw a fatal condition.
  void expect_steps_as_before() {
    Field u;
    testing::copy_field(state_, u);
    rk(u.rows(), forcing().rows(), kConstantEnstrophy);
    Field fresh;
    testing::copy_field(state_, fresh);
    set_fatal_action(FatalAction::exit_process);
    rk(fresh.rows(), forcing().rows(), kConstantEnstrophy);
    set_fatal_action(FatalAction::throw_error);
    EXPECT_EQ(std::memcmp(u.rows()[0], fresh.rows()[0], sizeof(complex) * N0 * N0), 0);
  }

  static const Field& forcing() {
    static const Field F = [] {
      Field f;
      f.at(2, -1) = {0.72, 0.0};
      f.at(-2, 1) = {0.72, 0.0};
      return f;
    }();
    return F;
  }

  static inline int handler_calls = 0;
  Field state_;

 private:
  FatalAction previous_action_{};
  FatalHandler previous_handler_ = nullptr;
};

TEST_F(Raising, EveryFatalConditionOfTheLibraryThrowsAndTheLibraryCarriesOn) {
  for (const FatalCase& c : kCases) {
    SCOPED_TRACE(c.name);
    expect_error(c.trigger, c.kind, c.message, c.status);
    expect_steps_as_before();
  }
}

// A set of vectors that mx or ogs cannot orthonormalise is left as it was.
TEST_F(Raising, ZeroLengthLeavesTheVectorsAsTheyWere) {
  std::vector<double> x(kDim * kDim, 0.0);
  for (int c = 0; c < kDim; ++c) x[c] = x[kDim + c] = 1.0 + c;  // rows 0 and 1 equal
  const std::vector<double> x0 = x;
  std::vector<double> L(kDim);
  expect_error([&] { mx(x.data(), L.data()); }, ErrorKind::zero_length_vector, " 0 !!", 1);
  EXPECT_EQ(x, x0);

  std::vector<double> w(kDim * kDim), M(kDim * kDim, 0.0), Ly(kDim);
  for (int i = 0; i < kDim; ++i) w[i * kDim + i] = 1.0;
  const std::vector<double> w0 = w;
  expect_error([&] { ogs(M.data(), Ly.data(), w.data(), 1); }, ErrorKind::zero_length_vector, " 0 !!", 1);
  EXPECT_EQ(w, w0);
}

// A bad NS48_SIMD is found at the first kernel call, which throws and leaves
// the state as it was; once the setting is mended the next call runs.
TEST_F(Raising, BadVectorWidthSettingThrowsAtTheFirstKernelCall) {
  Field u;
  testing::copy_field(state_, u);
  {
    const testing::SimdSetting bad("avx1024");
    detail::forget_simd();
    const std::string message = "NS48_SIMD=avx1024: not a vector width (this processor runs ";
    try {
      rk(u.rows(), forcing().rows(), kConstantEnstrophy);
      ADD_FAILURE() << "no ns48::Error for NS48_SIMD=avx1024";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::bad_setting);
      EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message);
      EXPECT_EQ(e.status(), 2);
    }
    EXPECT_EQ(std::memcmp(u.rows()[0], state_.rows()[0], sizeof(complex) * N0 * N0), 0);
  }
  detail::forget_simd();
  expect_steps_as_before();
  EXPECT_EQ(detail::simd(), detail::simd_from_environment());
}

TEST(FatalHandler, SettingReturnsThePreviousHandler) {
  EXPECT_EQ(set_fatal_handler(report), nullptr);
  EXPECT_EQ(set_fatal_handler(nullptr), &report);
}

}  // namespace
}  // namespace ns48
