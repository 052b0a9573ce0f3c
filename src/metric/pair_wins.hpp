#pragma once
// The rank statistic behind the exact auc, counted without sorting the
// elements. Over packed words (value << 1 | class, class 1 a positive) it is
// the sum over (negative, positive) pairs of 2 when the positive's value is
// the greater and 1 when the two are equal: twice the Mann-Whitney count,
// which is twice the positives' rank sum less pos (pos + 1).
//
// The elements are split into buckets by the top bits of their value (one
// counting and one scattering pass, per chunk on the pool for long inputs),
// with each bucket's negatives placed before its positives. Pairs across
// buckets are counted from the bucket counts alone; pairs inside a bucket by
// comparing its negatives with its positives while they are in cache, or by
// splitting a large bucket again. Every count is an exact integer, so the
// result does not depend on the split or on the worker count.

#include <cstddef>
#include <cstdint>

namespace tarnvelde::metric {

// u32 slots of the counting tables twice_pair_wins needs for n words.
std::size_t pair_wins_table_slots(std::size_t n, bool parallel) noexcept;

// The statistic over words[0..n) (n < 2^32), every word in [least, greatest]
// and the value bits (word >> 1) spanning greatest / 2 - least / 2. Scatters
// into scratch[0..n) and then uses words[] as its scratch, so both are
// overwritten; `table` holds pair_wins_table_slots(n, parallel) slots. With
// `parallel`, the passes run per chunk on the pool.
std::uint64_t twice_pair_wins(std::uint32_t* words, std::uint32_t* scratch, std::size_t n, std::uint32_t least,
                              std::uint32_t greatest, std::uint32_t* table, bool parallel);

// The same sum over two explicit lists: negatives' words neg[0..nn) and
// positives' words pos[0..np), every word below 2^31. Exposed for the tests.
std::uint64_t pair_wins_of_lists(const std::uint32_t* neg, std::size_t nn, const std::uint32_t* pos,
                                 std::size_t np) noexcept;

}  // namespace tarnvelde::metric
