// NS48_SIMD set (or unset) for a while and restored afterwards: for the
// tests of how the kernels' width is chosen and of programs run at a width.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace ns48::testing {

class SimdSetting {
 public:
  // value: the setting, or nullptr for none.
  explicit SimdSetting(const char* value) { set(value); }
  ~SimdSetting() { set(saved_ ? saved_->c_str() : nullptr); }
  SimdSetting(const SimdSetting&) = delete;
  SimdSetting& operator=(const SimdSetting&) = delete;

 private:
  static void set(const char* value) {
    if (value == nullptr)
      ::unsetenv("NS48_SIMD");
    else
      ::setenv("NS48_SIMD", value, 1);
  }
  static std::optional<std::string> current() {
    const char* value = std::getenv("NS48_SIMD");
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  const std::optional<std::string> saved_ = current();
};

}  // namespace ns48::testing
