// What the bits of a trajectory depend on beyond the source code.
//
// Every sum of the library is taken in a fixed order and no operation is
// contracted or reassociated, so on IEEE double arithmetic without excess
// precision (x86-64, AArch64) every compiler and optimisation level gives
// the same bits. What can still change them: the FFTW
// release and the codelets its planner picks for the 16 x 16 transforms
// (they depend on the SIMD extensions of the machine and of the FFTW build),
// and the C library, whose rand() draws the random start of the tangent
// vectors. Two runs are bit-comparable when these agree.
//
// The truncated path (solver/truncated/truncated.h) has arithmetic of its
// own and a scope of its own, truncated::scope(N): its bits are the same on
// every repetition (FFTW_ESTIMATE plans, fixed sums, no fused
// multiply-adds, no threads) and at every vector width of its kernels; they
// depend on the FFTW release and the codelets FFTW_ESTIMATE picks for its
// M x M grids, which follow the SIMD level of the machine and of the FFTW
// build: the path's only dependence on the instruction set.
#pragma once

#include <string>

namespace ns48 {

struct ReproducibilityScope {
  std::string fftw_version;        // FFTW's own version string
  std::string fftw_forward_plan;   // fftw_sprint_plan of the plan FFT runs
  std::string fftw_backward_plan;  // fftw_sprint_plan of the plan TFF runs
  std::string libc;                // the C library and its version
  std::string simd;                // the vector width of the library's own kernels (NS48_SIMD)
  std::string compiler;            // the compiler that built the library
  // How the vector field runs its transforms: "one-dimensional stages"
  // skipping the work on zeros and on values never read, when they give the
  // 2-D plans' bits, else "2-D plans". Either way the bits are those of the
  // plans above, so this does not shape them.
  std::string vector_field_transforms;
};

// The scope of this process. Makes the transforms' plans if no transform
// has run yet.
ReproducibilityScope reproducibility_scope();

}  // namespace ns48
