/*
 * Collects, partly at run time and partly from compile-time macros, the strings by which two runs
 * can be compared.
 */
#include "solver/reproducibility.h"

#include <fftw3.h>

#include "solver/detail/direct_transforms.h"
#include "solver/detail/plan_text.h"
#include "solver/detail/simd.h"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace ns48 {
namespace {

std::string c_library() {
#if defined(__GLIBC__)
  return std::string("glibc ") + gnu_get_libc_version();
#else
  return "unknown";
#endif
}

// The extra level expands the argument first; # alone would quote the macro's name.
#define NS48_STRING(x) NS48_STRING_(x)
#define NS48_STRING_(x) #x

std::string compiler() {
#if defined(__clang__)
  // Tested first because clang defines __GNUC__ as well.
  return "clang " NS48_STRING(__clang_major__) "." NS48_STRING(__clang_minor__) "." NS48_STRING(
      __clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

ReproducibilityScope reproducibility_scope() {
  // Values match the struct's fields by position, so both orders must change together.
  return {fftw_version,
          plan_text(true),
          plan_text(false),
          c_library(),
          detail::simd_name(detail::simd()),
          compiler(),
          detail::transforms_pruned() ? "one-dimensional stages" : "2-D plans"};
}

}  // namespace ns48
