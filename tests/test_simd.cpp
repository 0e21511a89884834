#include "solver/detail/simd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/fields.h"
#include "support/simd_setting.h"
#include "tangent_support.h"

namespace ns48 {
namespace {

using detail::Simd;
using testing::Block;
using testing::fill_real_state;
using testing::random_block;

// All the doubles an operation produces, compared byte by byte.
using Bits = std::vector<double>;

void append(Bits& out, const double* x, int n) { out.insert(out.end(), x, x + n); }

void append(Bits& out, const Field& u) {
  for (int r = 0; r < N0; ++r) append(out, &u.rows()[r][0].re, 2 * N0);
}

// A state and a forcing of the default kind: the attractor's neighbourhood
// is not needed, only finite fields that every mode integrates for a while.
struct Flow {
  Field u, F;
  explicit Flow(std::uint64_t seed) {
    fill_real_state(u, seed);
    riscala(u.rows(), EN);
    F.at(2, -1) = F.at(-2, 1) = {0.72, 0.0};
  }
};

Bits ogs_from_a_set() {
  const Block M = random_block(1);
  Block w = random_block(2), Ly(kDim);
  Bits out{ogs(M.data(), Ly.data(), w.data(), 1)};
  append(out, w.data(), kDim * kDim);
  append(out, Ly.data(), kDim);
  return out;
}

// The largest entry skips NaN and takes |-inf|; -0 counts as 0.
Bits ogs_largest_of_special_entries() {
  Block M = random_block(3), w = random_block(4), Ly(kDim);
  M[7] = std::nan("");
  M[100] = -0.0;
  M[2000] = -1e300;
  return {ogs(M.data(), Ly.data(), w.data(), 1)};
}

Bits mx_of_a_set() {
  Block x = random_block(5), L(kDim);
  mx(x.data(), L.data());
  Bits out = x;
  append(out, L.data(), kDim);
  return out;
}

Bits qr_of_a_set() {
  Block W = random_block(6), r(kDim);
  Bits out{static_cast<double>(qr_orthonormalise(W.data(), r.data()))};
  append(out, W.data(), kDim * kDim);
  append(out, r.data(), kDim);
  return out;
}

// The state, the tangent set and the lengths after 2 QR intervals, every mode.
Bits tangent_steps() {
  Bits out;
  for (int lyap : {0, 1, 2, 3}) {
    Flow f(7);
    Block W = random_block(8), r(kDim);
    for (int n = 1; n <= 2 * QR_INTERVAL; ++n) {
      rk_tangent(f.u.rows(), f.F.rows(), lyap, lyap == 3 ? Ee : EN, W.data());
      if (n % QR_INTERVAL == 0) out.push_back(qr_orthonormalise(W.data(), r.data()));
    }
    append(out, f.u);
    append(out, W.data(), kDim * kDim);
    append(out, r.data(), kDim);
  }
  return out;
}

// The local tangent step as a driver takes it, every mode.
Bits local_tangent_steps() {
  Bits out;
  for (int lyap : {0, 1, 2, 3}) {
    Flow f(9);
    Block J1(kDim * kDim), w = random_block(10), Ly(kDim);
    mx(w.data(), Ly.data());
    for (int n = 0; n < 4; ++n) {
      rk(f.u.rows(), f.F.rows(), lyap);
      jacob(f.u.rows(), f.F.rows(), J1.data(), lyap);
      out.push_back(ogs(J1.data(), Ly.data(), w.data(), 1));
      append(out, Ly.data(), kDim);
    }
    append(out, f.u);
    append(out, J1.data(), kDim * kDim);
    append(out, w.data(), kDim * kDim);
  }
  return out;
}

Bits vector_field_and_jacobian() {
  Bits out;
  for (int lyap : {0, 1, 2, 3, 5}) {
    Flow f(11);
    Field dudt;
    equazione(f.u.rows(), f.F.rows(), dudt.rows(), lyap);
    append(out, dudt);
    Block J(kDim * kDim);
    jacobian(f.u.rows(), f.F.rows(), J.data(), lyap);
    append(out, J.data(), kDim * kDim);
    out.push_back(contraction_rate(f.u.rows(), f.F.rows(), lyap));
  }
  return out;
}

struct Operation {
  const char* name;
  Bits (*run)();
  friend void PrintTo(const Operation& o, std::ostream* os) { *os << o.name; }
};

const Operation kOperations[] = {
    {"ogs", ogs_from_a_set},
    {"ogs_largest_entry", ogs_largest_of_special_entries},
    {"mx", mx_of_a_set},
    {"qr_orthonormalise", qr_of_a_set},
    {"rk_tangent", tangent_steps},
    {"rk_jacob_ogs", local_tangent_steps},
    {"equazione_jacobian", vector_field_and_jacobian},
};

// Switches the kernels to a width for one test and back afterwards.
class AtWidth : public ::testing::TestWithParam<std::tuple<Simd, Operation>> {
 protected:
  void SetUp() override {
    width_ = std::get<0>(GetParam());
    if (!detail::use_simd(width_)) {
      GTEST_SKIP() << detail::simd_name(width_)
                   << ": this processor cannot run it, so its kernels are compiled but not tested";
    }
  }
  void TearDown() override { detail::use_simd(previous_); }

  // The bits of the operation at the baseline width and at the width under test.
  std::pair<Bits, Bits> both() const {
    const Operation& op = std::get<1>(GetParam());
    detail::use_simd(Simd::baseline);
    Bits baseline = op.run();
    detail::use_simd(width_);
    EXPECT_EQ(reproducibility_scope().simd, detail::simd_name(width_));
    return {baseline, op.run()};
  }

  Simd width_ = Simd::baseline;
  const Simd previous_ = detail::simd();
};

// Every width keeps each sum in its order: the same bits as the baseline.
TEST_P(AtWidth, GivesTheBitsOfTheBaseline) {
  const auto [baseline, wide] = both();
  ASSERT_EQ(wide.size(), baseline.size());
  for (std::size_t i = 0; i < baseline.size(); ++i) {
    ASSERT_EQ(std::memcmp(&wide[i], &baseline[i], sizeof(double)), 0)
        << std::setprecision(17) << "value " << i << ": " << wide[i] << " against " << baseline[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, AtWidth,
                         ::testing::Combine(::testing::Values(Simd::avx2, Simd::avx512,
                                                              Simd::avx512_on_avx2),
                                            ::testing::ValuesIn(kOperations)),
                         [](const auto& info) {
                           return std::string(detail::simd_name(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------- choosing a width

bool runs(Simd width) {
  const std::vector<Simd> widths = detail::supported_simd();
  return std::find(widths.begin(), widths.end(), width) != widths.end();
}

TEST(SimdWidths, BaselineFirstAndTheWidthInUseAmongThem) {
  const std::vector<Simd> widths = detail::supported_simd();
  ASSERT_FALSE(widths.empty());
  EXPECT_EQ(widths.front(), Simd::baseline);
  EXPECT_TRUE(runs(detail::simd()));
  EXPECT_TRUE(runs(detail::widest_simd()));
  EXPECT_NE(detail::widest_simd(), Simd::avx512_on_avx2);
  EXPECT_EQ(reproducibility_scope().simd, detail::simd_name(detail::simd()));
}

// Discards standard output: a refused setting is told on standard error,
// which death tests match, and nothing of it may go to standard output.
void discard_stdout() {
  std::fflush(stdout);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
}

// The width NS48_SIMD = value asks for (nullptr: unset).
Simd from_environment(const char* value) {
  const testing::SimdSetting setting(value);
  return detail::simd_from_environment();
}

TEST(SimdEnvironment, NamesAWidthOrLeavesTheWidest) {
  const Simd widest = detail::widest_simd();
  EXPECT_EQ(from_environment(nullptr), widest);
  EXPECT_EQ(from_environment(""), widest);
  for (Simd w : detail::supported_simd()) EXPECT_EQ(from_environment(detail::simd_name(w)), w);
}

TEST(SimdEnvironmentDeathTest, UnknownNameEndsWithStatus2) {
  EXPECT_EXIT((discard_stdout(), from_environment("avx1024")), ::testing::ExitedWithCode(2),
              "NS48_SIMD=avx1024: not a vector width \\(this processor runs ");
}

// The setting is read at the first kernel call of the process, in plain
// code (no static is being initialised then): a bad one ends the process
// there with its message on standard error.
TEST(SimdEnvironmentDeathTest, BadSettingEndsTheProcessAtTheFirstKernelCall) {
  auto first_step = [] {
    discard_stdout();
    const testing::SimdSetting setting("avx1024");
    detail::forget_simd();
    Flow flow(1);
    rk(flow.u.rows(), flow.F.rows(), kConstantEnstrophy);
  };
  EXPECT_EXIT(first_step(), ::testing::ExitedWithCode(2),
              "^NS48_SIMD=avx1024: not a vector width \\(this processor runs [a-z0-9_, ]*\\)\n$");
}

TEST(SimdEnvironmentDeathTest, WidthTheProcessorCannotRunEndsWithStatus2) {
  if (runs(Simd::avx512)) GTEST_SKIP() << "this processor runs every width";
  EXPECT_EXIT((discard_stdout(), from_environment("avx512")), ::testing::ExitedWithCode(2),
              "NS48_SIMD=avx512: this processor cannot run it \\(it runs ");
}

}  // namespace
}  // namespace ns48

namespace ns48::detail {
void PrintTo(Simd width, std::ostream* os) { *os << simd_name(width); }
}  // namespace ns48::detail
