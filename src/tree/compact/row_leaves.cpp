// predict_row_leaves: the leaf of every tree of a forest prefix for one row
// of a loaded RowBlock.

#include <cstddef>
#include <cstdint>
#include <span>

#include "error/internal.hpp"
#include "tree/compact/kernels.hpp"
#include "tree/compact/walk.hpp"

namespace tarnvelde::tree::compact {

// Takes trees 0 to count - 1 of the forest and leaves entries of `out` from `count` onward
// untouched. An Owned block works only for its tail rows: after a load of 20 rows, i may be 16 to
// 19, because dense_row fails for rows 0 to 15.
void predict_row_leaves(const CompactForest& forest, const RowBlock& block, std::size_t i,
                        std::span<std::uint32_t> out, std::size_t count) {
  const std::span<const std::uint32_t> node_ids(forest.node_ids);
  auto leaf_id = [&](std::uint32_t leaf) {
    error::check_index(leaf, node_ids.size());
    return node_ids[leaf];
  };

  if (block.form() == RowBlock::Form::Wide) {
    TARNVELDE_ASSERT(count <= forest.trees.size(),
                     "assertion failed: trees.end <= self.trees.len()");
    // Checking the largest index once covers every out[t] below; the guard keeps count - 1 from
    // wrapping when count is 0.
    if (count > 0) error::check_index(count - 1, out.size());
    for (std::size_t t = 0; t < count; ++t) {
      const std::uint32_t leaf =
          walk_tree(forest, t, [&](std::uint32_t f) { return block.wide_value(i, f); });
      out[t] = leaf_id(leaf);
    }
    return;
  }

  // An empty result here means a Wide block, which has already returned above.
  const auto row = block.dense_row(i);
  if (!row) error::unreachable("only wide blocks lack dense rows");
  TARNVELDE_ASSERT(count <= forest.trees.size(), "assertion failed: trees.end <= self.trees.len()");
  if (count > 0) error::check_index(count - 1, out.size());
  walk_row_trees(forest, *row, 0, count,
                 [&](std::size_t t, std::uint32_t leaf) { out[t] = leaf_id(leaf); });
}

}  // namespace tarnvelde::tree::compact
