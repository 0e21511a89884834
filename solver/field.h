// Fields: mode access by (k1, k2), and an owning field type.
//
// A field is 16 row pointers, each to a row of 16 `complex`; mode
// k = (k1, k2) sits at row k1 + kCentre, column k2 + kCentre.
#pragma once

#include <memory>

#include "solver/complessi.h"
#include "solver/constants.h"

namespace ns48 {

inline constexpr int kCentre = N0 / 2;  // row and column of mode (0, 0)

// The entry of mode (k1, k2) of a field, for -kCentre <= k1, k2 < kCentre.
inline complex& at(complex** u, int k1, int k2) { return u[k1 + kCentre][k2 + kCentre]; }
inline const complex& at(const complex* const* u, int k1, int k2) {
  return u[k1 + kCentre][k2 + kCentre];
}

// An owning field of zeros in the layout the library's functions take:
// pass rows() where they expect a field. Movable, not copyable; a
// moved-from Field holds nothing and may only be assigned to or destroyed.
class Field {
 public:
  // Throws std::bad_alloc when the memory cannot be had.
  Field() : storage_(new Storage()) {
    for (int r = 0; r < N0; ++r) storage_->rows[r] = storage_->entries[r];
  }

  complex& at(int k1, int k2) { return ns48::at(rows(), k1, k2); }
  const complex& at(int k1, int k2) const { return ns48::at(rows(), k1, k2); }

  complex** rows() { return storage_->rows; }
  const complex* const* rows() const { return storage_->rows; }

 private:
  struct Storage {
    complex* rows[N0];
    complex entries[N0][N0];  // value-initialised: all 0 + 0i
  };
  std::unique_ptr<Storage> storage_;
};

}  // namespace ns48
