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
#include <vector>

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

// `bin_counts`, when not empty, holds per global bin how many of `rows`
// lie in it: the smaller side is then known before any row is read, and
// one-byte cells are tested and listed in one pass (a count that proves
// wrong is an internal failure).
std::optional<SmallerSide> smaller_side_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                                             const SplitRule& rule, std::uint32_t feature,
                                             std::uint8_t default_left,
                                             std::span<const std::uint32_t> bin_counts = {});

// Per global bin of `binned`, how many of `rows` lie in it (a row with an
// absent cell in none of its feature's bins); empty without the
// feature-major copy. Rows at or past the row count are an index failure.
std::vector<std::uint32_t> rows_per_bin(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows);

namespace detail {

// The same with the eight-lane kernels (where the processor has AVX2) or the
// per-row steps only; both give the same result.
std::optional<SmallerSide> smaller_side_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                                             const SplitRule& rule, std::uint32_t feature,
                                             std::uint8_t default_left, bool lanes,
                                             std::span<const std::uint32_t> bin_counts = {});

}  // namespace detail

}  // namespace tarnvelde::tree::builder
