// The library's one way to end the process on a fatal condition, and the
// hook through which a driver hears of it first.
#pragma once

#include <string>

namespace ns48 {

// Called with the message (without its newline) and the exit status.
using FatalHandler = void (*)(const char* message, int status);

// Installs `handler`, to be called by fatal() after the message is printed
// and before the process exits, so that a driver can save its work and say
// why the run ends; nullptr installs none. Returns the previous handler.
// If the handler ends the process itself, its status stands; if it returns,
// the process exits with the library's status.
FatalHandler set_fatal_handler(FatalHandler handler);

// Prints `message` and a newline on standard output, flushes it, calls the
// fatal handler (once: a fatal condition inside the handler skips it) and
// ends the process with `status`. SNUM, NUMS, mx and Cpow end here.
[[noreturn]] void fatal(const std::string& message, int status);

// As fatal(), but the message goes to standard error: for a setting of the
// process that the library cannot run with (NS48_SIMD), which is a message
// for the person who made it and no output of a computation.
[[noreturn]] void fatal_setting(const std::string& message, int status);

}  // namespace ns48
