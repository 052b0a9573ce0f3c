#pragma once
// Query groups of the ranking objectives: the row ranges of a dataset's group
// offsets and the checks the ranking objectives apply to groups and weights.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/meta.hpp"
#include "error/error.hpp"

namespace tarnvelde::objective {

struct RowRange {
  std::size_t start;
  std::size_t end;
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

// The [start, end) ranges of the non-empty groups when the offsets are
// usable (non-empty, first 0, last n, non-decreasing); otherwise all rows as
// one range, and no range when n is 0.
std::vector<RowRange> query_group_ranges(std::size_t n_rows,
                                         std::optional<std::span<const std::uint64_t>> group_ptr);

// Groups present, offsets covering the rows without an empty group, and
// weights (when present) constant within each group.
Status check_query_groups(const data::InfoView& view);

// The ranking objectives model one label column.
Status check_one_ranking_label_column(const data::InfoView& view);

}  // namespace tarnvelde::objective
