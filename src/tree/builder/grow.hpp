#pragma once
// What the growth modes of the histogram tree builder share: the test that
// decides whether an open node is split, node sums, and the leaf values that
// close a tree.

#include <cstdint>
#include <span>

#include "objective/gradient.hpp"
#include "tree/builder/records.hpp"
#include "tree/builder/split.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::tree::builder {

// Gains at or below this never split a node.
inline constexpr double kMinSplitGain = 1e-6;

// Whether `node` is split: gain > 1e-6, gain >= min_split_loss, and both
// children's hessian sums positive and at least min_child_weight (NaN fails).
bool is_expandable(const OpenNode& node, const SplitParams& params, double min_split_loss) noexcept;

// The sums of the listed rows' pairs, each widened to f64 and added in list
// order.
NodeTotals sum_gradients(std::span<const objective::GradientPair> gradients,
                         std::span<const std::uint32_t> rows);

// Writes the value of every leaf of `tree` from its totals and bounds.
void leaf_weights(RegTree& tree, std::span<const NodeTotals> node_totals,
                  std::span<const WeightBounds> node_bounds, const SplitParams& params);

}  // namespace tarnvelde::tree::builder
