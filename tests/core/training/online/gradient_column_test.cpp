/*
 * Checks that copies of a GradientColumn act as independent values: a write or a resize through
 * one must not show in the other. Slots are filled with pairs derived from their index, so a lost
 * or misplaced block appears as a wrong number.
 */
#include "training/online/gradient_column.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarnvelde::training::online {
namespace {

using Pair = objective::GradientPair;

// A group is kGroup blocks of kBlock slots.
constexpr std::uint64_t kGroupSlots = GradientColumn::kBlock * GradientColumn::kGroup;
// Two full groups and a partial third.
constexpr std::uint64_t kSlots = 2 * kGroupSlots + 100;

// Slot 7 gives {7, 7.5}; the halves reveal a swap of grad and hess.
Pair pair_of(std::uint64_t slot) { return {static_cast<float>(slot), static_cast<float>(slot) + 0.5f}; }

GradientColumn numbered() {
  std::vector<Pair> pairs(kSlots);
  for (std::uint64_t s = 0; s < kSlots; ++s) pairs[s] = pair_of(s);
  return GradientColumn(pairs);
}

void expect_pair(const GradientColumn& c, std::uint64_t slot, Pair want) {
  EXPECT_EQ(c.at(slot).grad, want.grad) << "slot " << slot;
  EXPECT_EQ(c.at(slot).hess, want.hess) << "slot " << slot;
}

TEST(GradientColumn, ChangeOfACopyStaysInTheCopy) {
  const GradientColumn original = numbered();
  // A slot of the first group, one past a group boundary, the last slot.
  for (const std::uint64_t slot : {GradientColumn::kBlock + 5, kGroupSlots + 1, kSlots - 1}) {
    GradientColumn copy = original;
    copy.at_mut(slot) = {-1.0f, -2.0f};
    expect_pair(copy, slot, {-1.0f, -2.0f});
    expect_pair(original, slot, pair_of(slot));
    // The rest of the copied block and group keeps its pairs.
    expect_pair(copy, slot - 1, pair_of(slot - 1));
    // The smallest slot tested is kBlock + 5, so this subtraction cannot go below 0.
    expect_pair(copy, slot - GradientColumn::kBlock, pair_of(slot - GradientColumn::kBlock));
    EXPECT_EQ(copy.size(), kSlots);
  }
}

TEST(GradientColumn, CopiesGrowApart) {
  GradientColumn original = numbered();
  GradientColumn copy = original;
  // Both grow their shared, partial last group.
  copy.resize(kSlots + 2 * GradientColumn::kBlock);
  original.resize(kSlots + GradientColumn::kBlock);
  EXPECT_EQ(copy.size(), kSlots + 2 * GradientColumn::kBlock);
  EXPECT_EQ(original.size(), kSlots + GradientColumn::kBlock);
  // The copy grew by one block more than the original, and the byte counts must differ by exactly
  // that block.
  EXPECT_EQ(copy.bytes(), original.bytes() + GradientColumn::kBlock * sizeof(Pair));
  copy.at_mut(kSlots + 10) = {3.0f, 4.0f};
  original.at_mut(kSlots + 10) = {5.0f, 6.0f};
  expect_pair(copy, kSlots + 10, {3.0f, 4.0f});
  expect_pair(original, kSlots + 10, {5.0f, 6.0f});
  // Never written since the resize, so it must read as zero.
  expect_pair(copy, kSlots + GradientColumn::kBlock + 7, {0.0f, 0.0f});
  expect_pair(copy, kSlots - 1, pair_of(kSlots - 1));
  expect_pair(original, kSlots - 1, pair_of(kSlots - 1));
}

}  // namespace
}  // namespace tarnvelde::training::online
