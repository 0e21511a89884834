/*
 * Tests the 16 x 16 complex transforms FFT (sign -1) and TFF (sign +1), held as 256 entries in row
 * order. Results are compared with a brute-force sum within a tolerance, and with a newly made
 * FFTW plan bit for bit. The later tests vary where the grids lie in memory, run several threads
 * at once, and compare the window forms with the full transforms. Neither direction is normalised.
 */
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "solver/detail/direct_transforms.h"
#include "support/fields.h"

namespace ns48 {
namespace {

using Grid = std::vector<complex>;

Grid random_grid(std::uint64_t seed) {
  std::mt19937_64 g(seed);
  Grid v(256);
  for (complex& z : v) z = {testing::uniform(g), testing::uniform(g)};
  return v;
}

// Brute-force DFT: X(m) = sum_j V(j) exp(sign 2 pi i (j.m) / 16).
Grid naive_dft(const Grid& V, int sign) {
  Grid X(256, complex{0.0, 0.0});
  for (int m1 = 0; m1 < 16; ++m1)
    for (int m2 = 0; m2 < 16; ++m2)
      for (int j1 = 0; j1 < 16; ++j1)
        for (int j2 = 0; j2 < 16; ++j2) {
          // Reducing j.m modulo 16 leaves the exponential unchanged and keeps the phase below 2 pi
          // in size, which avoids rounding error from large arguments: 15 * 15 + 15 * 15 = 450
          // becomes 2.
          const double phase = sign * 2.0 * M_PI * ((j1 * m1 + j2 * m2) % 16) / 16.0;
          X[16 * m1 + m2] = Cadd(X[16 * m1 + m2], Cmul(V[16 * j1 + j2], CexpI(phase)));
        }
  return X;
}

void expect_near(const Grid& got, const Grid& want, double tol) {
  for (int i = 0; i < 256; ++i) {
    EXPECT_NEAR(got[i].re, want[i].re, tol) << "element " << i;
    EXPECT_NEAR(got[i].im, want[i].im, tol) << "element " << i;
  }
}

bool same_bits(const Grid& a, const Grid& b) {
  // Stricter than ==: 0.0 and -0.0 differ here, and a NaN equals only a NaN with the same bits.
  return std::memcmp(a.data(), b.data(), 256 * sizeof(complex)) == 0;
}

TEST(Transforms, AgreeWithNaiveDft) {
  Grid V = random_grid(1);
  Grid X(256);
  FFT(V.data(), X.data());
  expect_near(X, naive_dft(V, -1), 1e-12);
  TFF(V.data(), X.data());
  expect_near(X, naive_dft(V, +1), 1e-12);
}

TEST(Transforms, DeltaAndShiftedModes) {
  Grid delta(256, complex{0.0, 0.0});
  delta[0] = {1.0, 0.0};
  Grid X(256);
  for (auto* transform : {&FFT, &TFF}) {
    transform(delta.data(), X.data());
    // A unit at the origin has phase 0 for every output, so all entries must be exactly 1 and the
    // tolerance can be zero.
    expect_near(X, Grid(256, complex{1.0, 0.0}), 0.0);
  }

  // Mode k sits at entry k + 8, so the physical values carry (-1)^(x1 + x2).
  Grid mean(256, complex{0.0, 0.0});
  // Entry 136 is 16 * 8 + 8, the place of mode (0, 0).
  mean[136] = {1.0, 0.0};
  Grid pair(256, complex{0.0, 0.0});
  pair[16 * 9 + 8] = {1.0, 0.0};  // (1, 0)
  pair[16 * 7 + 8] = {1.0, 0.0};  // (-1, 0)
  Grid want_mean(256);
  Grid want_pair(256);
  for (int x1 = 0; x1 < 16; ++x1)
    for (int x2 = 0; x2 < 16; ++x2) {
      const double si = (x1 + x2) % 2 == 0 ? 1.0 : -1.0;
      want_mean[16 * x1 + x2] = {si, 0.0};
      // Entries 9 and 7 in the first index give phases that differ from the shift by plus and
      // minus 2 pi x1 / 16; the sines cancel and the cosines add up.
      want_pair[16 * x1 + x2] = {2.0 * si * std::cos(2.0 * M_PI * x1 / 16.0), 0.0};
    }
  FFT(mean.data(), X.data());
  expect_near(X, want_mean, 1e-15);
  FFT(pair.data(), X.data());
  expect_near(X, want_pair, 1e-14);
}

TEST(Transforms, RoundTripGives256TimesInput) {
  Grid V = random_grid(2);
  Grid X(256);
  Grid back(256);
  FFT(V.data(), X.data());
  TFF(X.data(), back.data());
  // Forward and backward together scale by the number of points, 16 * 16 = 256.
  for (complex& z : V) z = {256.0 * z.re, 256.0 * z.im};
  expect_near(back, V, 1e-12);
}

TEST(Transforms, InPlaceEqualsOutOfPlace) {
  for (auto* transform : {&FFT, &TFF}) {
    Grid V = random_grid(3);
    Grid X(256);
    // The separate output must be computed first, because the next call overwrites V.
    transform(V.data(), X.data());
    transform(V.data(), V.data());
    EXPECT_TRUE(same_bits(V, X));
  }
}

// The reused plan must give exactly what a plan made for this call gives.
Grid freshly_planned(const Grid& V, int sign) {
  auto* in = fftw_alloc_complex(256);
  auto* out = fftw_alloc_complex(256);
  // FFTW_ESTIMATE picks a plan without measuring, so timing cannot change the choice and with it
  // the rounding. The input is filled after planning, since other planner flags may overwrite the
  // arrays.
  fftw_plan p = fftw_plan_dft_2d(16, 16, in, out, sign, FFTW_ESTIMATE);
  for (int i = 0; i < 256; ++i) {
    in[i][0] = V[i].re;
    in[i][1] = V[i].im;
  }
  fftw_execute(p);
  Grid X(256);
  for (int i = 0; i < 256; ++i) X[i] = {out[i][0], out[i][1]};
  fftw_destroy_plan(p);
  fftw_free(in);
  fftw_free(out);
  return X;
}

TEST(Transforms, ReusedPlanEqualsFreshPlanBitForBit) {
  for (std::uint64_t seed = 10; seed < 14; ++seed) {
    Grid V = random_grid(seed);
    Grid X(256);
    FFT(V.data(), X.data());
    EXPECT_TRUE(same_bits(X, freshly_planned(V, FFTW_FORWARD)));
    TFF(V.data(), X.data());
    EXPECT_TRUE(same_bits(X, freshly_planned(V, FFTW_BACKWARD)));
  }
}

// Grids placed at chosen byte offsets from a kGridAlignment boundary.
struct Arena {
  // Room for three grids: the placement cases use an input and an output with small shifts, and
  // the window test adds a stage grid.
  alignas(kGridAlignment) unsigned char bytes[3 * 256 * sizeof(complex)];
  complex* at(std::size_t offset) { return reinterpret_cast<complex*>(bytes + offset); }
};

// The plan runs on the grids themselves only where FFTW allows it; every
// other placement goes through buffers. Both ways give the bits of a freshly
// planned transform and leave a distinct input as it was.
TEST(Transforms, DirectAndBufferedRunsGiveTheSameBits) {
  // With either, the choice is left open and only the resulting bits are checked, as FFTW's
  // alignment needs depend on how it was built.
  enum class Path { direct, buffered, either };
  struct Case {
    const char* name;
    std::size_t in, out;
    Path path;
  };
  constexpr std::size_t g = 256 * sizeof(complex);
  const Case cases[] = {
      {"both aligned", 0, g, Path::direct},
      {"both 16 bytes off", 16, g + 48, Path::either},
      {"input a double off", 8, g, Path::either},
      {"output a double off", 0, g + 8, Path::either},
      {"both a double off", 8, g + 8, Path::either},
      {"in place", 0, 0, Path::buffered},
      {"overlapping", 0, g / 2, Path::buffered},
  };
  auto arena = std::make_unique<Arena>();
  for (const Case& c : cases) {
    for (int sign : {FFTW_FORWARD, FFTW_BACKWARD}) {
      const Grid V = random_grid(30);
      complex* in = arena->at(c.in);
      complex* out = arena->at(c.out);
      // Refilled for each sign, because in the in-place and overlapping cases the previous run has
      // written over the input.
      std::copy(V.begin(), V.end(), in);
      if (c.path != Path::either) {
        EXPECT_EQ(transforms_directly(in, out), c.path == Path::direct) << c.name;
      }
      (sign == FFTW_FORWARD ? FFT : TFF)(in, out);
      EXPECT_TRUE(same_bits(Grid(out, out + 256), freshly_planned(V, sign))) << c.name << " sign " << sign;
      // The input can be compared only if the two ranges are disjoint. For "input a double off"
      // the input ends at g + 8 while the output starts at g, so those 8 shared bytes exclude it.
      if (c.out >= c.in + g || c.in >= c.out + g) {
        EXPECT_TRUE(same_bits(Grid(in, in + 256), V)) << c.name << ": input changed";
      }
    }
  }
}

TEST(Transforms, ThreadsOnDifferentGridsGetSerialResults) {
  constexpr int kThreads = 4;
  // All outputs are sized before any thread starts, so no vector reallocates while the threads
  // hold references. Thread t writes parallel[t] alone.
  std::vector<Grid> inputs, serial, parallel(kThreads, Grid(256));
  for (int t = 0; t < kThreads; ++t) {
    inputs.push_back(random_grid(20 + t));
    serial.emplace_back(256);
    // The reference results are computed on one thread before the others exist.
    FFT(inputs[t].data(), serial[t].data());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Repetition makes it likely that the calls of different threads overlap in time.
      for (int rep = 0; rep < 200; ++rep) FFT(inputs[t].data(), parallel[t].data());
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(same_bits(parallel[t], serial[t]));
}

// The vector field's transforms give FFT's bits on grids zero outside the
// rows 4 ... 11 and TFF's bits on the columns 4 ... 11, whichever way they
// were chosen to run; the scope names the way.
TEST(Transforms, WindowFormsGiveTheBitsOfTheFullTransforms) {
  auto arena = std::make_unique<Arena>();
  complex* in = arena->at(0);
  complex* out = arena->at(256 * sizeof(complex));
  complex* stage = arena->at(2 * 256 * sizeof(complex));
  // The stage is cleared once, ahead of the loop, and then serves all seeds without being cleared
  // again.
  std::fill(stage, stage + 256, RaC(0.0));
  ASSERT_TRUE(transforms_directly(in, out) && transforms_directly(stage, out));
  Grid X(256);
  for (std::uint64_t seed = 40; seed < 48; ++seed) {
    Grid V = random_grid(seed);
    // FFT_window matches FFT only for input that is zero outside rows 4 ... 11, so the same
    // cleared grid goes to both.
    Grid rows = V;
    for (int i = 0; i < 256; ++i)
      if (i / 16 < 4 || i / 16 > 11) rows[i] = RaC(0.0);
    std::copy(rows.begin(), rows.end(), in);
    detail::FFT_window(in, stage, out);
    FFT(rows.data(), X.data());
    EXPECT_TRUE(same_bits(Grid(out, out + 256), X)) << "forward, seed " << seed;

    // The backward form takes a full grid, so the cleared rows are replaced by V. Only 8 entries
    // from column 4 on are compared in each row; the other columns of out are not part of the
    // promise.
    std::copy(V.begin(), V.end(), in);
    detail::TFF_window(in, out);
    TFF(V.data(), X.data());
    for (int i1 = 0; i1 < 16; ++i1)
      EXPECT_EQ(std::memcmp(out + 16 * i1 + 4, X.data() + 16 * i1 + 4, 8 * sizeof(complex)), 0)
          << "backward, seed " << seed << ", row " << i1;
  }
  // The reported scope must name the way that was really chosen, since both ways pass the
  // comparisons above.
  EXPECT_EQ(reproducibility_scope().vector_field_transforms,
            detail::transforms_pruned() ? "one-dimensional stages" : "2-D plans");
}

}  // namespace
}  // namespace ns48
