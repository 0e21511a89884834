// State files: a state as text, one record "u k1 k2 re im" per mode.
//
// Lines whose first word begins with '#' and empty lines are comments. A
// state file gives the 24 modes of the upper half plane; records of the lower
// half plane and of mode (0, 0) may be present and are checked but ignored,
// since a real state is rebuilt from its upper half. A file of another
// format that carries a state among records of its own (a driver's
// checkpoint) is read through the forms that name that format's first key.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "solver/complessi.h"
#include "solver/field.h"

namespace ns48 {

// What is wrong with a state file: "PATH line N: what" for a bad record,
// "PATH: what" for the file as a whole.
class StateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The state of a state file: the upper half plane as read, the lower half
// plane its conjugate mirror, every other entry 0. Nothing is rescaled.
// Throws StateFileError when the file cannot be read, is a directory, holds
// a malformed or non-finite number, a mode outside the window, a mode twice,
// misses a mode of the upper half plane, or describes a state whose energy
// or enstrophy is zero or not finite.
// The file is read whole under kRecordFileLimits (solver/records.h): one
// that is no regular file, or longer, is refused.
Field read_state_file(const std::string& path);

// read_state_file(path), except that a file whose first record has the key
// `container` carries a state among records of another format: its records
// other than "u" are skipped. Any other file is read as a state file.
Field read_state_file(const std::string& path, std::string_view container);

// read_state_file of `text`, the content of the file `path`; `container` as
// above, none when empty.
Field read_state_text(const std::string& path, const std::string& text, std::string_view container = {});

// What makes u unusable by the reversible modes and the rescalings, which
// divide by its energy and enstrophy ("the state's energy is zero", "... is
// not finite", "... underflows to zero"); empty when both are finite and
// not zero. read_state_file refuses a state for the same reasons.
std::string unusable_measures(const complex* const* u);

// Writes the 24 upper-half-plane modes of u to `path`, after a one-line
// comment and the lines of `comment` (each as a comment line of its own),
// with the numbers as hex floats so that read_state_file gives back the
// same bits. The file is written under PATH.tmp and renamed into place,
// so `path` holds either its old content or the whole new state; PATH.tmp
// is made afresh (a file or link of that name is removed first), so the
// state is never written through a symbolic link. Throws
// StateFileError "PATH: cannot write: reason" on failure.
void write_state_file(const std::string& path, const complex* const* u, const std::string& comment = {});

}  // namespace ns48
