#include "solver/detail/simd.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "solver/fatal.h"

namespace ns48::detail {
namespace {

constexpr Simd kWidths[] = {Simd::baseline, Simd::avx2, Simd::avx512, Simd::avx512_on_avx2};

bool supported(Simd width) {
#if NS48_SIMD_X86
  __builtin_cpu_init();
  switch (width) {
    case Simd::avx512: return __builtin_cpu_supports("avx512f");
    case Simd::avx2:
    case Simd::avx512_on_avx2: return __builtin_cpu_supports("avx2");
    case Simd::baseline: return true;
  }
  return false;
#else
  return width == Simd::baseline;
#endif
}

std::string supported_names() {
  std::string names;
  for (Simd w : supported_simd()) names += std::string(names.empty() ? "" : ", ") + simd_name(w);
  return names;
}

std::atomic<Simd>& width_in_use() {
  static std::atomic<Simd> width{simd_from_environment()};
  return width;
}

}  // namespace

const char* simd_name(Simd width) {
  switch (width) {
    case Simd::avx512: return "avx512";
    case Simd::avx2: return "avx2";
    case Simd::avx512_on_avx2: return "avx512_on_avx2";
    case Simd::baseline: break;
  }
#if NS48_SIMD_X86
  return "sse2";
#elif defined(__ARM_NEON)
  return "neon";
#else
  return "generic";
#endif
}

std::vector<Simd> supported_simd() {
  std::vector<Simd> widths;
  for (Simd w : kWidths)
    if (supported(w)) widths.push_back(w);
  return widths;
}

Simd widest_simd() {
  for (Simd w : {Simd::avx512, Simd::avx2})
    if (supported(w)) return w;
  return Simd::baseline;
}

Simd simd_from_environment() {
  const char* name = std::getenv("NS48_SIMD");
  if (name == nullptr || *name == '\0') return widest_simd();
  for (Simd w : kWidths) {
    if (std::string(name) != simd_name(w)) continue;
    if (!supported(w))
      fatal_setting(std::string("NS48_SIMD=") + name + ": this processor cannot run it (it runs " +
                supported_names() + ")",
            2);
    return w;
  }
  fatal_setting(std::string("NS48_SIMD=") + name + ": not a vector width (this processor runs " +
            supported_names() + ")",
        2);
}

Simd simd() { return width_in_use().load(std::memory_order_relaxed); }

bool use_simd(Simd width) {
  if (!supported(width)) return false;
  width_in_use().store(width, std::memory_order_relaxed);
  return true;
}

}  // namespace ns48::detail
