#include "solver/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ns48 {
namespace {

std::atomic<FatalHandler> installed_handler{nullptr};

}  // namespace

FatalHandler set_fatal_handler(FatalHandler handler) { return installed_handler.exchange(handler); }

void fatal(const std::string& message, int status) {
  std::fputs(message.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  // Taking the handler out leaves none for a fatal condition inside it.
  if (const FatalHandler handler = installed_handler.exchange(nullptr))
    handler(message.c_str(), status);
  std::exit(status);
}

}  // namespace ns48
