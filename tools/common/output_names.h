// The names of the files pairing and histogram write. simulate's
// description of the run directory exports them, so that readers build no
// name of their own.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace programs {

// pairing writes its output beside its input, "l" before the file's name.
inline constexpr const char* kPairingPrefix = "l";

// The output of pairing for `input`: DIR/NAME gives DIR/lNAME, NAME gives lNAME.
inline std::string pairing_output(const std::string& input) {
  const size_t slash = input.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  return input.substr(0, name) + kPairingPrefix + input.substr(name);
}

// histogram's two outputs, in the working directory: the histogram (AP) and
// the fluctuation test (AF), named from its arguments.
inline constexpr const char* kHistogramOutput = "AP{ly}-{q0}-{q1}.{tau}_{sub}_{DD}";
inline constexpr const char* kFluctuationOutput = "AF{ly}-{q0}-{q1}.{tau}_{sub}_{DD}";

// `pattern` with each "{name}" replaced by its value.
inline std::string fill_name(std::string pattern, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string field = "{" + name + "}";
    for (size_t at = pattern.find(field); at != std::string::npos; at = pattern.find(field, at + value.size()))
      pattern.replace(at, field.size(), value);
  }
  return pattern;
}

}  // namespace programs
