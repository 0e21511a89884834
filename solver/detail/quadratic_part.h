// The quadratic part of the Jacobian as jacobian forms it. Internal to the
// library: drivers use the functions of J3.h and jacobian.h.
#pragma once

#include "solver/complessi.h"

namespace ns48::detail {

// J(i, j) <- J(i, j) - JN(i, j) for the entries that NTR forms, JN summed as
// NTR sums it into a cleared block, bit for bit; the other entries are left
// as they are (J - 0 would be J). grid: the 16 x 16 field in one row-major
// block, which NTR reads from its rows; J: the 48 rows of the block.
void subtract_quadratic_part(const complex* grid, double** J);

}  // namespace ns48::detail
