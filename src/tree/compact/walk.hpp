#pragma once
// Walks of one row over the compact layout: one tree alone (any value
// source), and a range of trees for a dense row, sixteen trees in lockstep
// where their shape allows. Both follow the split rule of `next_node`, so
// they reach the leaves the block kernels reach.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tree/compact/layout.hpp"

namespace tarnvelde::tree::compact {

// Trees per lockstep block, and the deepest tree a lockstep block may hold.
inline constexpr std::size_t kLockstepTrees = 16;
inline constexpr std::uint32_t kLockstepDepth = 16;
// Rows of at most this many values get a key table (key(v), key(-v) per value).
inline constexpr std::size_t kKeyTableFeatures = 128;

// Walks tree `t` from its root to a leaf and returns the leaf's compact index.
// `value_of(feature)` gives the row's value of a feature, NaN when missing.
// Node and category indices are bounds-checked.
template <class ValueOf>
std::uint32_t walk_tree(const CompactForest& forest, std::size_t t, ValueOf&& value_of);

// Walks trees [t0, t1) for a dense row (NaN = missing) and calls
// emit(tree index, compact leaf index) once per tree, trees ascending. The
// range is cut into full blocks of 16 trees from t0; a block whose trees all
// have depth <= 16 and no categorical split moves in lockstep for as many
// steps as its deepest tree (its leaves emitted after the walk, in tree
// order); other blocks and the trees after the last full block are walked
// one tree at a time. A row of at most 128 values computes its key table
// once, at the first lockstep block; a longer row computes keys per step.
// Internal failures: "assertion failed: trees.end <= self.trees.len()" for
// t1 beyond the forest; "row has {} features but the tree splits on feature
// {}" when a lockstep tree's max_feature is not below the row length; an
// index failure when a single-tree walk reads past the row.
template <class Emit>
void walk_row_trees(const CompactForest& forest, std::span<const float> row, std::size_t t0,
                    std::size_t t1, Emit&& emit);

}  // namespace tarnvelde::tree::compact

#include "tree/compact/walk_impl.hpp"
