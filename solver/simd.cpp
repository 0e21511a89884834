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

// The width in use, or kUnchosen until the first kernel call has read
// NS48_SIMD. The setting is checked there, in plain code: a bad one is a
// fatal condition (an exit or a throw) that must not happen inside the
// initialisation of a static, and after a throw the next call reads it again.
constexpr int kUnchosen = -1;
std::atomic<int> width_in_use{kUnchosen};

[[gnu::noinline]] Simd choose_from_environment() {
  int unchosen = kUnchosen;
  width_in_use.compare_exchange_strong(unchosen, static_cast<int>(simd_from_environment()),
                                       std::memory_order_relaxed);
  return static_cast<Simd>(width_in_use.load(std::memory_order_relaxed));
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
      fatal(ErrorKind::bad_setting,
            std::string("NS48_SIMD=") + name + ": this processor cannot run it (it runs " + supported_names() + ")",
            2);
    return w;
  }
  fatal(ErrorKind::bad_setting,
        std::string("NS48_SIMD=") + name + ": not a vector width (this processor runs " + supported_names() + ")",
        2);
}

Simd simd() {
  const int width = width_in_use.load(std::memory_order_relaxed);
  if (width == kUnchosen) [[unlikely]]
    return choose_from_environment();
  return static_cast<Simd>(width);
}

bool use_simd(Simd width) {
  if (!supported(width)) return false;
  width_in_use.store(static_cast<int>(width), std::memory_order_relaxed);
  return true;
}

void forget_simd() { width_in_use.store(kUnchosen, std::memory_order_relaxed); }

}  // namespace ns48::detail
