// The ways a run of simulate can fail, each with its exit status. The
// statuses are listed for the user in one place, the end of --help.
#pragma once

#include <stdexcept>

namespace simulate {

enum ExitStatus : int {
  kDone = 0,
  kSystemFailure = 1,  // a failed write, memory or the file system
  kBadInput = 2,       // bad options, or a bad state, options or checkpoint file
  kNonFinite = 3,      // the state became non-finite; the last checkpoint is kept
  kBusy = 4,           // another simulate holds the run directory
  kDegenerate = 5,     // the Lyapunov vectors degenerated; a checkpoint of that step is written
};

// A bad command line, options, state or checkpoint file.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An output file cannot be written.
struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The state or a sum over the run is no longer a finite number.
struct NonFiniteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A Lyapunov vector has a zero or non-finite length in the QR.
struct DegenerateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The run directory is locked by another process.
struct BusyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace simulate
