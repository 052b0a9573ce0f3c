/*
 * Adds one row's linear-leaf output to its margin slot, looking up feature values in the matrix
 * only as the leaf's terms ask for them.
 */
#include "tree/linear.hpp"

#include "data/dmatrix.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::tree {

void linear_leaf_value(std::span<float> margin, std::size_t position, std::uint32_t row,
                       std::uint32_t leaf, const data::DMatrix& matrix, std::size_t base,
                       const RegTree& tree, const LinearLeaves& linear) {
  // evaluate checks the leaf against its own arrays only, so the node lookup below needs this
  // check.
  error::check_index(leaf, tree.nodes.size());
  const float out = linear.evaluate(leaf, tree.nodes[leaf].leaf_value, [&](std::uint32_t f) {
    return matrix.is_present(row, f);
  });
  error::check_index(base + position, margin.size());
  // Accumulates onto the slot, so a repeated call for the same row counts its leaf twice.
  margin[base + position] += out;
}

}  // namespace tarnvelde::tree
