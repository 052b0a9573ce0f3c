#pragma once
// The settings of one histogram tree growth: how nodes are searched, the
// constraints, the tree's feature-reuse record, the histogram backend and the
// seed of stochastic gradient rounding, and the run's stop signal, polled
// before each level (each split in loss-guided growth): once it is set the
// open nodes are closed as leaves, giving a smaller tree the caller drops.
// Read-only during growth apart from the reuse record.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist.hpp"
#include "objective/gradient.hpp"
#include "tree/builder/constraints.hpp"
#include "tree/builder/records.hpp"
#include "tree/builder/reuse.hpp"
#include "tree/hist/mod.hpp"
#include "tree/regtree.hpp"
#include "tree/sampler.hpp"
#include "util/stop.hpp"

namespace tarnvelde::tree::builder {

struct SearchMode {
  enum class Kind : std::uint8_t { ExtraTrees, PathSmoothingOnly, Standard };
  Kind kind = Kind::Standard;
  std::uint64_t extra_seed = 0;  // ExtraTrees only

  static SearchMode extra_trees(std::uint64_t seed) noexcept { return {Kind::ExtraTrees, seed}; }
  static SearchMode path_smoothing_only() noexcept { return {Kind::PathSmoothingOnly, 0}; }
  static SearchMode standard() noexcept { return {Kind::Standard, 0}; }
  bool sequential() const noexcept { return kind != Kind::Standard; }
};

struct HistTreeBuilder {
  SearchMode search_mode;
  double path_smooth = 0.0;  // kept in every mode
  SplitConstraints constraints;
  std::unique_ptr<BinReuseState> reuse;  // null without feature-reuse penalties
  hist::HistogramBackend* backend = nullptr;
  std::uint64_t rounding_seed = 0;
  // Spare histogram buffers kept from earlier trees (null: the tree keeps
  // its own until it ends).
  std::shared_ptr<HistogramPool> hist_pool;
  // When not empty: the features (ascending) whose bins the float node
  // histograms hold, a superset of every node's feature list; the other
  // bins are left unspecified, as no search reads them.
  std::vector<std::uint32_t> hist_features;
  // With held features whose every node sums its bins in list order
  // (see hist::sums_in_list_order): a numeric split on one of them sends
  // whole bins to each side, keeping the rows' order, so a child's bins of
  // that feature are the parent's on its side and zero on the other, and
  // are taken from the parent instead of walked (see split_node for when).
  bool children_from_parent = false;
  util::StopSignal stop;  // never set: none
  // The root's histogram and totals formed by the caller (see
  // TreeInputs::root_hist), taken over by grow; null: built there.
  hist::Histogram* root_hist = nullptr;
  hist::HistogramBin root_totals;
  // Per global bin, how many of the tree's rows lie in it (see
  // TreeInputs::root_counts); empty: unknown.
  std::span<const std::uint32_t> root_counts;
  // The kept leaf rows serve only the training margins' update (see
  // TreeInputs::leaf_sides): the depth limit's final splits hand over their
  // parents' rows with a side test instead of two lists.
  bool leaf_sides = false;

  // Grows one tree from `gradients` (indexed by row) over `rows`; the leaf
  // row lists are returned when `keep_leaf_rows` is set (else empty).
  std::pair<RegTree, std::vector<LeafRows>> grow(const data::BinnedIndex& binned,
                                                 std::span<const objective::GradientPair> gradients,
                                                 std::span<const std::uint32_t> rows,
                                                 ColumnSampler& sampler, bool keep_leaf_rows) const;

  // Writes `node`'s best split into `tree` (thresholds from `cut_values`),
  // records it in the reuse record, appends both children's totals and
  // bounds to `state` and draws their feature sets. None when the children
  // need no further work (depth-wise growth at the depth limit, or a split
  // the caller marks `last` as the tree's final one, without kept leaf
  // rows); the node is consumed either way.
  std::optional<PendingSplit> apply_split(RegTree& tree, GrowthState& state,
                                          std::span<const float> cut_values,
                                          ColumnSampler& sampler, OpenNode node,
                                          bool last = false) const;

  // One node expansion after the split was written into the tree: the rows
  // divided, both children's histograms (the smaller built from rows, the
  // other by subtraction), their interaction state and split searches.
  // Returns (left, right).
  std::pair<OpenNode, OpenNode> split_node(const data::BinnedIndex& binned,
                                           std::span<const objective::GradientPair> gradients,
                                           PendingSplit pending) const;
};

}  // namespace tarnvelde::tree::builder
