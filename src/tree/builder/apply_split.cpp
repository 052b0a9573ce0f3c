/*
 * Turns a chosen split into a change of the tree and prepares the work that follows from it. The
 * node is expanded, the per-node totals and weight bounds grow in step with the tree, and the
 * children either stay plain leaves or are returned as a pending split that takes over the
 * parent's open node. Column draws for both children are made on either path, so the sampler's
 * stream does not depend on which one was taken.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "error/internal.hpp"
#include "tree/builder/grow_loops.hpp"
#include "tree/builder/reuse.hpp"
#include "tree/builder/settings.hpp"

namespace tarnvelde::tree::builder {

namespace {

// Largest magnitude whose double still adds to another without overflow.
constexpr double kHalfMaxF64 = std::numeric_limits<double>::max() * 0.5;

// The midpoint of two weights; halves first when the sum could overflow.
double midpoint(double a, double b) noexcept {
  // Two weights of 1.5e308 would add up to infinity, while their halves add up to 1.5e308. The
  // plain sum is preferred in range because halving very small values first can round them.
  if (std::abs(a) <= kHalfMaxF64 && std::abs(b) <= kHalfMaxF64) return (a + b) * 0.5;
  return a * 0.5 + b * 0.5;
}

// The split as the tree stores it.
tree::SplitRule tree_rule(const NodeSplit& split, std::span<const float> cut_values) {
  const bool default_left = split.default_left != 0;
  if (split.rule.categorical)
    return tree::SplitRule::categorical(split.feature, split.rule.categories, default_left);
  float threshold = 0.0f;
  switch (split.rule.numeric.kind) {
    case NumericKind::BinThreshold: {
      const std::uint64_t b = split.rule.numeric.position;
      // The position indexes the whole cut array directly, with no offset for the feature added.
      error::check_index(b, cut_values.size());
      threshold = cut_values[b];
      break;
    }
    case NumericKind::ValueThreshold:
      threshold = split.rule.numeric.value;
      break;
    case NumericKind::MissingOnly:
      // Every present value goes right; missing values follow default_left.
      threshold = std::numeric_limits<float>::lowest();
      break;
  }
  return tree::SplitRule::numeric(split.feature, threshold, default_left);
}

void record_reuse(BinReuseState& reuse, const NodeSplit& split) {
  if (split.rule.categorical) {
    reuse.add_categorical_split(split.feature, split.rule.categories);  // takes the lock
  } else if (split.rule.numeric.kind == NumericKind::BinThreshold) {
    reuse.add_bin_split(split.feature, split.rule.numeric.position);
  } else {
    reuse.add_missing_only_split(split.feature);
  }
}

}  // namespace

std::pair<WeightBounds, WeightBounds> child_bounds(const NodeSplit& split, double lower,
                                                   double upper, std::int8_t direction) noexcept {
  const WeightBounds parent{lower, upper};
  // An unconstrained feature narrows nothing, but the children still inherit the bounds set by
  // constrained splits above them.
  if (direction == 0) return {parent, parent};
  // For bounds -1 to 1, child weights 0.2 and 0.6 and an increasing constraint, the midpoint is
  // 0.4: left gets -1 to 0.4 and right gets 0.4 to 1. Later weights held to these ranges cannot
  // break the order of the two sides.
  const double m = midpoint(split.left_weight, split.right_weight);
  const WeightBounds below{lower, m};
  const WeightBounds above{m, upper};
  // A flipped categorical split has its category set (the left child) on
  // the upper side.
  const bool left_below = (direction > 0) != (split.monotone_flipped != 0);
  return left_below ? std::pair{below, above} : std::pair{above, below};
}

std::optional<PendingSplit> HistTreeBuilder::apply_split(RegTree& tree, GrowthState& state,
                                                         std::span<const float> cut_values,
                                                         ColumnSampler& sampler,
                                                         OpenNode node, bool last) const {
  // This refers into node, so everything read from the split must be read before node is moved
  // into the pending split.
  const NodeSplit& split = node.split;
  const auto [left_bounds, right_bounds] =
      child_bounds(split, node.lower, node.upper, constraints.monotone_of(split.feature));

  error::check_index(node.node_id, tree.nodes.size());
  const auto [left_id, right_id] = tree.expand_node(
      node.node_id, tree_rule(split, cut_values), static_cast<float>(split.left_weight),
      static_cast<float>(split.left_hess), static_cast<float>(split.right_weight),
      static_cast<float>(split.right_hess));
  // The gain is written by index after the expansion, since adding nodes may move the node array.
  tree.nodes[node.node_id].split_gain = static_cast<float>(split.gain);

  // No split search runs while a split is applied, so the flags need no lock.
  if (reuse) record_reuse(*reuse, split);

  // Left is pushed before right to match the order of the new node ids, because both tables are
  // indexed by node id. After a split of a three-node tree, right_id is 4 and each table holds
  // five entries.
  state.node_totals.push_back(NodeTotals{split.left_grad, split.left_hess});
  state.node_bounds.push_back(left_bounds);
  state.node_totals.push_back(NodeTotals{split.right_grad, split.right_hess});
  state.node_bounds.push_back(right_bounds);
  TARNVELDE_ASSERT(state.node_totals.size() == tree.nodes.size() &&
                       right_id + 1 == state.node_totals.size(),
                   "the growth tables are out of step with the tree");

  const std::uint64_t c = node.depth + 1;
  std::uint8_t children_final = 0;
  std::uint8_t leaf_sides = 0;
  TARNVELDE_ASSERT(constraints.params != nullptr, "the tree builder has no training parameters");
  const config::TrainingParams& params = *constraints.params;
  // A max_depth of 0 means no limit, and the limit is applied here only under depthwise growth.
  const bool depth_limited = params.grow_policy == config::GrowPolicy::Depthwise && params.max_depth != 0;
  // With max_depth 6, splitting a node at depth 5 gives children at depth 6, which are not split
  // again.
  if (last || (depth_limited && c >= params.max_depth)) {
    // When leaf rows are collected, final children still go through a pending split, marked as
    // final, instead of ending here.
    if (state.leaf_rows) {
      children_final = 1;
      leaf_sides = state.leaf_sides && !last ? 1 : 0;
    } else {
      // The children stay leaves without an open node; the two draws keep
      // the sampler's stream where materialised children would leave it.
      (void)sampler.node_features(c);
      (void)sampler.node_features(c);
      // The parent's histogram has no further use on this path, so its buffer goes back to the
      // pool before the node is dropped.
      if (state.hist_pool) state.hist_pool->give(std::move(node.hist));
      return std::nullopt;
    }
  }

  PendingSplit pending;
  // The left draw comes before the right one; the order decides which features each child may use.
  pending.left_features = sampler.node_features(c);
  pending.right_features = sampler.node_features(c);
  pending.node = std::move(node);
  pending.left_id = left_id;
  pending.right_id = right_id;
  pending.left_bounds = left_bounds;
  pending.right_bounds = right_bounds;
  pending.children_final = children_final;
  pending.leaf_sides = leaf_sides;
  // Set when the children's own splits would reach the limit: with max_depth 6 and children at
  // depth 5, the grandchildren are final.
  pending.children_split_last = depth_limited && c + 1 >= params.max_depth ? 1 : 0;
  // This is a borrowed pointer, null without a pool; the growth state keeps ownership and must
  // outlive the pending split.
  pending.hist_pool = state.hist_pool.get();
  return pending;
}

}  // namespace tarnvelde::tree::builder
