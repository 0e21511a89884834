/*
 * Pins down how a Field owns and exposes its 16 x 16 complex entries: move-only, const down to the
 * entries, zero at construction, and reachable by signed mode or by raw row.
 */
#include "solver/field.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "support/fields.h"

namespace ns48 {
namespace {

static_assert(!std::is_copy_constructible_v<Field> && !std::is_copy_assignable_v<Field>);
static_assert(std::is_nothrow_move_constructible_v<Field> &&
              std::is_nothrow_move_assignable_v<Field>);
static_assert(std::is_same_v<decltype(std::declval<const Field&>().at(0, 0)), const complex&>);
static_assert(std::is_same_v<decltype(std::declval<const Field&>().rows()), const complex* const*>);

TEST(Field, ZeroFilledInTheLayoutOfTheLibrary) {
  Field u;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      EXPECT_EQ(u.rows()[r][c].re, 0.0) << r << " " << c;
      EXPECT_EQ(u.rows()[r][c].im, 0.0) << r << " " << c;
    }
  for (int k1 = -8; k1 < 8; ++k1)
    for (int k2 = -8; k2 < 8; ++k2) {
      // Modes run from -8 to 7 and are shifted by 8, so at(2, -1) is rows()[10][7]. Equal
      // addresses show that both name the same entry.
      EXPECT_EQ(&u.at(k1, k2), &u.rows()[k1 + 8][k2 + 8]) << k1 << " " << k2;
      EXPECT_EQ(&at(u.rows(), k1, k2), &u.rows()[k1 + 8][k2 + 8]) << k1 << " " << k2;
    }
}

TEST(Field, MovesTakeTheEntriesAlong) {
  Field u;
  testing::fill_real_state(u, 1);
  // Kept to show that both moves hand over the row table itself, so pointers taken earlier still
  // lead to the entries.
  const complex* const* rows = u.rows();
  const complex z = u.at(2, -1);

  Field moved(std::move(u));
  EXPECT_EQ(moved.rows(), rows);
  EXPECT_EQ(moved.at(2, -1).re, z.re);

  Field assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.rows(), rows);
  EXPECT_EQ(assigned.at(2, -1).im, z.im);
}

}  // namespace
}  // namespace ns48
