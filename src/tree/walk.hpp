#pragma once
// Row-parallel walks of rows through a tree: the leaf reached by each listed
// row, and the level-by-level advance of row positions of the exact builder.
// The single-row walks and outputs are members of RegTree.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/regtree.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::tree {

// One leaf id per listed row, in list order.
std::vector<std::size_t> collect_leaf_indices(const RegTree& tree, const data::DMatrix& matrix,
                                              std::span<const std::uint32_t> rows);

// The same as u32, for linear-leaf fitting.
std::vector<std::uint32_t> collect_leaf_indices_for_linear_fit(
    const RegTree& tree, const data::DMatrix& matrix, std::span<const std::uint32_t> rows);

// positions[r] is the node dataset row r sits in, negative outside the
// sample: every entry at a split node moves to the child the row takes.
void update_row_positions(const RegTree& tree, const data::DMatrix& matrix,
                          std::span<std::int32_t> positions);

}  // namespace tarnvelde::tree
