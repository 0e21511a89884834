/*
 * Collects the names of the bit-shaping fields that differ, so a change of simd alone gives an
 * empty list.
 */
#include "scope.h"

namespace simulate {

std::vector<std::string> scope_differences(const ns48::ReproducibilityScope& a, const ns48::ReproducibilityScope& b) {
  std::vector<std::string> names;
  for (const ScopeField& f : kScopeFields)
    if (f.shapes_bits && a.*f.member != b.*f.member) names.push_back(f.name);
  return names;
}

}  // namespace simulate
