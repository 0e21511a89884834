/*
 * Two process-wide atomics hold the chosen action and the handler, so one thread may set them
 * while another fails. fatal() reads the action first: a throw leaves the handler installed, while
 * the exit path uses it up.
 */
#include "solver/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ns48 {
namespace {

std::atomic<FatalHandler> installed_handler{nullptr};
std::atomic<FatalAction> chosen_action{FatalAction::exit_process};

}  // namespace

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::mode_outside_window: return "mode_outside_window";
    case ErrorKind::mode_number_too_large: return "mode_number_too_large";
    case ErrorKind::zero_length_vector: return "zero_length_vector";
    case ErrorKind::division_by_zero: return "division_by_zero";
    case ErrorKind::bad_setting: return "bad_setting";
  }
  // Reached only when an int that matches no enumerator was cast to ErrorKind.
  return "unknown";
}

FatalAction set_fatal_action(FatalAction action) { return chosen_action.exchange(action); }

FatalHandler set_fatal_handler(FatalHandler handler) { return installed_handler.exchange(handler); }

void fatal(ErrorKind kind, const std::string& message, int status) {
  if (chosen_action.load() == FatalAction::throw_error) throw Error(kind, message, status);
  std::FILE* stream = kind == ErrorKind::bad_setting ? stderr : stdout;
  std::fputs(message.c_str(), stream);
  std::fputc('\n', stream);
  // Flushed before the handler runs, because a handler that ends the process with abort() or
  // _Exit() could lose buffered text.
  std::fflush(stream);
  // Taking the handler out leaves none for a fatal condition inside it.
  if (const FatalHandler handler = installed_handler.exchange(nullptr))
    handler(message.c_str(), status);
  std::exit(status);
}

}  // namespace ns48
