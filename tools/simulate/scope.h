// What the bits of a run depend on beyond its options, and how a run that
// moved between machines is told from one that did not.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "solver/reproducibility.h"

namespace simulate {

// One part of ns48::ReproducibilityScope, under the name the checkpoint and
// the summary give it, and whether a change of it may change the bits.
struct ScopeField {
  const char* name;
  std::string ns48::ReproducibilityScope::*member;
  bool shapes_bits;
};
// The kernels give the same bits at every vector width, so a resume at
// another width continues the run bit for bit; the width is recorded all
// the same (the FFTW codelets, which may follow the processor, are in the
// plans).
inline constexpr ScopeField kScopeFields[] = {
    {"fftw_version", &ns48::ReproducibilityScope::fftw_version, true},
    {"fftw_forward_plan", &ns48::ReproducibilityScope::fftw_forward_plan, true},
    {"fftw_backward_plan", &ns48::ReproducibilityScope::fftw_backward_plan, true},
    {"libc", &ns48::ReproducibilityScope::libc, true},
    {"simd", &ns48::ReproducibilityScope::simd, false},
    {"compiler", &ns48::ReproducibilityScope::compiler, true},
};

// The scope of the machine a run started on, carried from checkpoint to
// checkpoint, and the names of the parts that differed on any resume since.
struct RunScope {
  ns48::ReproducibilityScope start;
  std::set<std::string> differed;
};

// The names of the parts that shape the bits in which `a` and `b` differ, in
// the order of kScopeFields.
std::vector<std::string> scope_differences(const ns48::ReproducibilityScope& a, const ns48::ReproducibilityScope& b);

// A checkpoint written where the bits depend on other things than `here`
// continues, but not as the run would have continued there: says so on
// standard error, and remembers it in the run's scope.
void warn_if_elsewhere(RunScope& scope, const ns48::ReproducibilityScope& here, const std::string& checkpoint);

}  // namespace simulate
