#pragma once
// Symmetric (oblivious) tree growth: every level of the tree split by one
// common rule (one feature, one bin threshold, one side for missing values),
// chosen by summing over the level's nodes what the rule gains at each node.
//
// The level search scans each feature once per level for all nodes together:
// one forward pass per node (missing values right) and, for nodes that hold
// missing values of the feature, one backward pass (missing values left).
// A node without missing values reuses its forward results shifted by one
// bin as its missing-left entries.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist.hpp"
#include "objective/gradient.hpp"
#include "tree/builder/records.hpp"
#include "tree/builder/row_list.hpp"
#include "tree/builder/settings.hpp"
#include "tree/builder/split.hpp"
#include "tree/hist/mod.hpp"
#include "tree/regtree.hpp"
#include "tree/sampler.hpp"

namespace tarnvelde::tree::builder {

// The level search runs one task per feature on the pool when the total bin
// count times the level's node count reaches this (and the pool has two or
// more workers).
inline constexpr std::uint64_t kSymmetricParallelWork = 8192;
// The level partition runs one task per expansion when the level has two or
// more expansions whose rows add up to this many.
inline constexpr std::uint64_t kSymmetricParallelRows = 4096;

// What the level search reads of the settings: the regularisation, the least
// gain a split must reach and the monotone direction of every listed feature
// (features beyond the list have none).
struct LevelParams {
  SplitParams split;
  double min_split_loss = 0.0;
  std::vector<std::int8_t> monotone;

  std::int8_t monotone_of(std::uint32_t feature) const noexcept {
    return feature < monotone.size() ? monotone[feature] : std::int8_t{0};
  }
  static LevelParams of(const HistTreeBuilder& builder);
};

// One node of the level being grown.
struct LevelNode {
  RowList rows;
  hist::Histogram hist;  // (G, H) per global bin
  std::uint64_t node_id = 0;
  NodeTotals totals;
  WeightBounds bounds;
  float parent_gain = 0.0f;  // the node's own gain term (node_gain)
};

// A node of the level that the level's rule splits.
struct LevelExpansion {
  LevelNode node;
  NodeTotals left;
  NodeTotals right;
  float gain = 0.0f;
  float left_weight = 0.0f;
  float right_weight = 0.0f;
  std::uint64_t left_id = 0;
  std::uint64_t right_id = 0;
  WeightBounds left_bounds;
  WeightBounds right_bounds;
};

// The direction of a level candidate.
inline constexpr std::uint8_t kMissingRight = 0;
inline constexpr std::uint8_t kMissingLeft = 1;
inline constexpr std::uint8_t kNoLevelSplit = 2;

// The best rule of one feature for a whole level.
struct LevelSplitCandidate {
  std::uint64_t offset = 0;  // bin position from the feature's first bin
  double gain_sum = 0.0;     // sum over the nodes of (gain - min_split_loss)
  std::uint32_t feature = 0;
  std::uint8_t direction = kNoLevelSplit;
  friend bool operator==(const LevelSplitCandidate&, const LevelSplitCandidate&) = default;
};

// The best level rule of `feature` over `nodes`. Ties prefer missing values
// right, and among missing-left entries the higher offset.
LevelSplitCandidate symmetric_level_split(const LevelParams& params,
                                          const data::BinnedIndex& binned,
                                          std::span<const LevelNode> nodes, std::uint32_t feature);

// Splits the rows of `expansion` by the level's rule and gives both children
// their histograms (the smaller built from rows, the other by subtraction),
// unless `last_level`, where both get empty histograms. Returns (left, right).
std::pair<LevelNode, LevelNode> partition_level(const hist::HistogramBackend& backend,
                                                const SplitParams& params,
                                                const data::BinnedIndex& binned,
                                                std::span<const objective::GradientPair> gradients,
                                                const SplitRule& rule, std::uint32_t feature,
                                                std::uint8_t default_left, bool last_level,
                                                LevelExpansion expansion);

// The symmetric branch of HistTreeBuilder::grow.
std::pair<RegTree, std::vector<LeafRows>> grow_symmetric(
    const HistTreeBuilder& builder, const data::BinnedIndex& binned,
    std::span<const objective::GradientPair> gradients, std::span<const std::uint32_t> rows,
    ColumnSampler& sampler, bool keep_leaf_rows);

}  // namespace tarnvelde::tree::builder
