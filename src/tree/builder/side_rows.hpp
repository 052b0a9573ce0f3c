#pragma once
// One side of a numeric split's rows, for a node whose children's rows are
// read only to build the smaller child's histogram (every split after this
// one is final and no leaf keeps its rows): the smaller side's rows (the
// left one on a tie), in input order, exactly as partition_rows lists that
// side, and how many rows go to each side. The larger side is never
// written. A split by categories, a node without the feature-major copy, or
// global bin ids are left to partition_rows (nothing is returned).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "data/ghist.hpp"
#include "tree/builder/row_list.hpp"
#include "tree/builder/split.hpp"

namespace tarnvelde::tree::builder {

struct SmallerSide {
  RowList rows;           // the smaller side's rows
  std::size_t left = 0;   // rows going left
  std::size_t right = 0;  // rows going right
  bool left_listed() const noexcept { return left <= right; }
};

std::optional<SmallerSide> smaller_side_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                                             const SplitRule& rule, std::uint32_t feature,
                                             std::uint8_t default_left);

namespace detail {

// The same with the eight-lane kernels (where the processor has AVX2) or the
// per-row steps only; both give the same result.
std::optional<SmallerSide> smaller_side_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                                             const SplitRule& rule, std::uint32_t feature,
                                             std::uint8_t default_left, bool lanes);

}  // namespace detail

}  // namespace tarnvelde::tree::builder
