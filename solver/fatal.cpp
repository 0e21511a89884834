#include "solver/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ns48 {
namespace {

std::atomic<FatalHandler> installed_handler{nullptr};

[[noreturn]] void end_process(std::FILE* stream, const std::string& message, int status) {
  std::fputs(message.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  // Taking the handler out leaves none for a fatal condition inside it.
  if (const FatalHandler handler = installed_handler.exchange(nullptr))
    handler(message.c_str(), status);
  std::exit(status);
}

}  // namespace

FatalHandler set_fatal_handler(FatalHandler handler) { return installed_handler.exchange(handler); }

void fatal(const std::string& message, int status) { end_process(stdout, message, status); }

void fatal_setting(const std::string& message, int status) { end_process(stderr, message, status); }

}  // namespace ns48
