/*
 * Compares two machine scopes through the member pointers of kScopeFields, so a field added to
 * that table takes part without further code. warn_if_elsewhere takes the names from
 * scope_differences, prints both values of each, and adds the names to the run's scope.
 */
#include "scope.h"

#include <cstdio>

#include "text.h"

namespace simulate {
namespace {

// Works on its own copy; a newline inside a value would break the warning's layout of one line per
// field.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

}  // namespace


std::vector<std::string> scope_differences(const ns48::ReproducibilityScope& a, const ns48::ReproducibilityScope& b) {
  std::vector<std::string> names;
  for (const ScopeField& f : kScopeFields)
    if (f.shapes_bits && a.*f.member != b.*f.member) names.push_back(f.name);
  return names;
}

void warn_if_elsewhere(RunScope& scope, const ns48::ReproducibilityScope& here, const std::string& checkpoint) {
  const std::vector<std::string> differ = scope_differences(scope.start, here);
  if (differ.empty()) return;
  std::string what;
  for (const ScopeField& f : kScopeFields)
    for (const std::string& name : differ)
      if (name == f.name)
        what += format("\n  %s: '%s' there, '%s' here", f.name, one_line(scope.start.*f.member).c_str(),
                       one_line(here.*f.member).c_str());
  std::fprintf(stderr,
               "simulate: warning: the checkpoint %s comes from a machine where the bits of a run depend on "
               "other things than here:%s\n"
               "The continuation is not bit-identical to an uninterrupted run on the original machine. It "
               "continues; summary.json records the difference (reproducibility.differed_on_resume).\n",
               checkpoint.c_str(), what.c_str());
  // scope.start stays as it is, so a later resume is again compared with the first machine. The
  // set keeps a repeated name once.
  scope.differed.insert(differ.begin(), differ.end());
}

}  // namespace simulate
