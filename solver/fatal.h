// The library's fatal conditions: by default they end the process with the
// library's message and status, after a hook through which a driver hears
// of it first; a caller that embeds the library (a Python session, a
// program that must go on) can choose instead that they throw ns48::Error.
#pragma once

#include <stdexcept>
#include <string>

namespace ns48 {

// What went wrong.
enum class ErrorKind : int {
  mode_outside_window,     // SNUM of a mode with |k1| or |k2| > 3
  mode_number_too_large,   // NUMS of a mode number s > 23
  zero_length_vector,      // mx (and ogs through it): a vector of length 0
  division_by_zero,        // Cpow of a zero base with an exponent <= 0
  bad_setting,             // NS48_SIMD names no width this processor runs
};

// "mode_outside_window", ...: the enumerator's name.
const char* error_kind_name(ErrorKind kind);

// A fatal condition, thrown instead of ending the process when the caller
// chose FatalAction::throw_error. what() is the library's message (the one
// the process would have printed, without its newline), status() the exit
// status it would have ended with.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, int status)
      : std::runtime_error(message), kind_(kind), status_(status) {}
  ErrorKind kind() const noexcept { return kind_; }
  int status() const noexcept { return status_; }

 private:
  ErrorKind kind_;
  int status_;
};

// What a fatal condition does, for the whole process.
enum class FatalAction : int {
  exit_process,  // the default: message, fatal handler, exit with the status
  throw_error,   // throw ns48::Error; nothing is printed, no handler is called
};

// Chooses what fatal conditions do from now on; returns the previous choice.
//
// What a throw leaves behind: the library holds no resource across a fatal
// condition (FFTW plans are made once and kept, scratch space is automatic
// or owned), so nothing leaks, and it writes no file then. The arrays a
// function only reads are untouched. Of those it writes, the state and the
// vector sets that it advances in place (u of rk and rk_tangent, W of
// rk_tangent, w of ogs, x of mx) are untouched too: they are written only
// once their new values are whole. What a function writes as its result
// alone (dudt of equazione, J of jacobian and jacob, Ly of ogs, L of mx) is
// undefined after a throw.
FatalAction set_fatal_action(FatalAction action);

// Called with the message (without its newline) and the exit status.
using FatalHandler = void (*)(const char* message, int status);

// Installs `handler`, to be called by fatal() after the message is printed
// and before the process exits, so that a driver can save its work and say
// why the run ends; nullptr installs none. Returns the previous handler.
// If the handler ends the process itself, its status stands; if it returns,
// the process exits with the library's status.
FatalHandler set_fatal_handler(FatalHandler handler);

// Under FatalAction::throw_error throws Error(kind, message, status).
// Otherwise prints `message` and a newline, flushes them, calls the fatal
// handler (once: a fatal condition inside the handler skips it) and ends
// the process with `status`. The message goes to standard output, where
// the programs have always printed the library's fatal messages, except
// for a bad setting of the process (NS48_SIMD), which goes to standard
// error: it is a message for the person who made the setting, not output
// of a computation. SNUM, NUMS, mx, Cpow and the first kernel call under a
// bad NS48_SIMD end here.
[[noreturn]] void fatal(ErrorKind kind, const std::string& message, int status);

}  // namespace ns48
