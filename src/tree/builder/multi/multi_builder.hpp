#pragma once
// Vector-leaf tree growth: one tree for all outputs of a round, every leaf
// holding one value per output.
//
// The tree grows over per-node histograms with one (G, H) pair per bin and
// output. Every node's best split is searched over its sampled features; a
// split's gain is the sum over outputs of both children's scores less the
// node's. Nodes are expanded best-first (grow_policy lossguide) or level by
// level in batches (every other policy). The builder returns the tree and
// the rows of every leaf, in ascending node id order.
//
// Entry point for the boosting driver:
//
//   MultiGradients g{split_pairs, split_width, leaf_pairs_or_nullopt, leaf_width};
//   auto [tree, leaves] = MultiTreeBuilder::grow(constraints, updater, g, rows, sampler);
//
// The tree's leaf vectors hold leaf_width values each (unscaled Newton
// weights); scalar leaf values stay 0. A result never depends on the pool's
// size: parallel results are merged in a fixed order.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist.hpp"
#include "tree/builder/constraints.hpp"
#include "tree/builder/multi/candidate.hpp"
#include "tree/builder/multi/gradients.hpp"
#include "tree/builder/records.hpp"
#include "tree/builder/row_list.hpp"
#include "tree/hist/mod.hpp"
#include "tree/regtree.hpp"
#include "tree/sampler.hpp"
#include "util/stop.hpp"

namespace tarnvelde::tree::builder {
class TreeUpdater;
}

namespace tarnvelde::tree::builder::multi {

// total bins x n entries, bin-major: bin b and output k at b * n + k.
using MultiHistogram = std::vector<hist::HistogramBin>;

// Level-order growth expands at most this many nodes per batch.
inline constexpr std::size_t kMaxBatch = 256;
// Gains at or below this never split a node.
inline constexpr double kMinGain = 1e-6;
// A node's features are searched in parallel from this many rows.
inline constexpr std::uint64_t kParallelSearchRows = 16'384;
// The two children of a split are searched as a fork-join pair from this
// many rows together.
inline constexpr std::uint64_t kParallelChildrenRows = 16'384;
// Histograms are filled feature-parallel from this many row x feature visits.
inline constexpr std::uint64_t kParallelHistogramVisits = 65'536;

// The Newton weight of sums (G, H) without bounds, rounded to f32: 0 when
// H <= 0, else -soft(G, alpha) / (H + lambda) limited by max_delta_step.
float unbounded_weight(const SplitParams& params, double grad, double hess) noexcept;

// A node waiting to be split.
struct MultiExpandEntry {
  RowList rows;  // in the order of the sampled row list
  MultiHistogram histogram;
  MultiSplitCandidate best;
  std::optional<InteractionState> interaction;  // none: unconstrained
  std::uint64_t node_id = 0;
  std::uint64_t order_key = 0;
  std::uint64_t depth = 0;
};

// One child of an expanded node on its way to the children search. Its sums
// are in the builder's node tables.
struct ChildSide {
  std::uint64_t node_id = 0;
  RowList rows;
  NodeFeatures features;
};

// The children search of one expanded node: A is the child of the split's
// first side, B that of its second side.
struct ChildrenJob {
  MultiHistogram histogram;  // the expanded node's; becomes the larger child's
  std::optional<InteractionState> interaction;
  std::uint64_t depth = 0;  // the expanded node's
  std::uint32_t feature = 0;
  ChildSide a;
  ChildSide b;
};

class MultiTreeBuilder {
 public:
  using Output = std::pair<RegTree, std::vector<LeafRows>>;

  // Grows one tree on `rows` (indices into the pairs) over `binned`. An
  // inconsistent input (a row beyond the pairs, leaf width below 2, split
  // and leaf widths that differ without leaf pairs) is an internal failure.
  // `stop` is polled before each node is taken for splitting; once it is
  // set every waiting node becomes a leaf, and the caller drops the tree.
  static Output grow(const SplitConstraints& constraints, const data::BinnedIndex& binned,
                     const MultiGradients& gradients, std::span<const std::uint32_t> rows,
                     ColumnSampler& sampler, const util::StopSignal& stop = {});

  // The same over the binned matrix of a hist updater (internal failure for
  // any other updater).
  static Output grow(const SplitConstraints& constraints, const TreeUpdater& updater,
                     const MultiGradients& gradients, std::span<const std::uint32_t> rows,
                     ColumnSampler& sampler, const util::StopSignal& stop = {});

  // ---- the state of one call and its steps ----

  // `batch_limit` is the level-order batch size (kMaxBatch in training).
  MultiTreeBuilder(const SplitConstraints& constraints, const data::BinnedIndex& binned,
                   const MultiGradients& gradients, std::size_t batch_limit = kMaxBatch);

  Output run(std::span<const std::uint32_t> rows, ColumnSampler& sampler);

  // The histogram of `rows`: serial over the row-major bins, or
  // feature-parallel over the feature-major copy for large nodes; both give
  // the same bits.
  static MultiHistogram node_histograms(const data::BinnedIndex& binned,
                                        const MultiGradients& gradients,
                                        std::span<const std::uint32_t> rows);
  enum class HistogramPath : std::uint8_t { Auto, Serial, FeatureParallel };
  static void node_histograms_into(const data::BinnedIndex& binned,
                                   const MultiGradients& gradients,
                                   std::span<const std::uint32_t> rows,
                                   std::span<hist::HistogramBin> out, HistogramPath path);

  // Output k's weight of `node` for sums (G, H), within the node's bounds.
  float leaf_weight(std::uint64_t node, std::uint64_t k, double grad, double hess) const;
  // Sum over outputs of the score of weights `w` with sums `sums` (the
  // shorter list's length).
  double node_score(std::span<const float> w, std::span<const hist::HistogramBin> sums) const;
  // Both children's score sum for a split of `node` on a feature of
  // monotone direction `d`; -inf for an invalid split.
  double split_score(std::uint64_t node, std::int8_t d, std::span<const hist::HistogramBin> first,
                     std::span<const hist::HistogramBin> second) const;

  // What one node's search reads.
  struct SearchContext {
    std::uint64_t node = 0;
    std::span<const hist::HistogramBin> histogram;
    std::uint64_t rows = 0;
  };
  MultiSplitCandidate search_node(std::uint64_t node, std::span<const hist::HistogramBin> histogram,
                                  std::span<const std::uint32_t> features,
                                  const std::vector<std::uint32_t>* allowed,
                                  std::uint64_t rows) const;
  MultiSplitCandidate search_feature(const SearchContext& context, std::uint32_t feature) const;
  // One pass over numeric feature `feature`; after a forward pass, whether
  // the node has rows missing it.
  bool scan_numeric(const SearchContext& context, std::uint32_t feature, bool forward,
                    MultiSplitCandidate& best) const;

  // Takes the next nodes to split out of `queue`.
  std::vector<MultiExpandEntry> next_batch(std::vector<MultiExpandEntry>& queue);
  // Builds both children's histograms and searches them: (A, B).
  std::pair<MultiExpandEntry, MultiExpandEntry> search_children(ChildrenJob job) const;

  // ---- per-node tables (indexed by node id) ----
  const SplitConstraints& constraints;
  const data::BinnedIndex& binned;
  const MultiGradients& gradients;
  std::uint64_t n = 0;  // split width
  std::size_t batch_limit = kMaxBatch;
  RegTree tree;
  std::vector<hist::HistogramBin> node_sums;  // n per node
  std::vector<float> node_weights;            // n per node
  std::vector<double> node_scores;            // one per node
  std::vector<float> lower_bounds;            // n per node; empty without monotone features
  std::vector<float> upper_bounds;
  std::vector<LeafRows> finished;
  std::uint64_t leaf_count = 1;
  util::StopSignal stop;  // never set: none

 private:
  bool has_bounds() const noexcept { return !lower_bounds.empty(); }
  // `w` clamped to the bounds of output k at `node`.
  float clamp_to_bounds(std::uint64_t node, std::uint64_t k, float w) const;
  // The weight both children of output k take when their weights break the
  // monotone direction, clamped to `node`'s bounds.
  float tied_weight(std::uint64_t node, std::uint64_t k, const hist::HistogramBin& a,
                    const hist::HistogramBin& b) const;
  bool expandable(const MultiExpandEntry& entry) const noexcept;
  void finish_entry(MultiExpandEntry&& entry);
  void grow_node_tables(std::size_t nodes);
  void set_node(std::uint64_t node, std::span<const hist::HistogramBin> sums,
                std::span<const float> weights);
  MultiSplitCandidate search_categorical(const SearchContext& context, std::uint32_t feature,
                                         std::int8_t d) const;
  Output finish(std::vector<MultiExpandEntry>& queue);
  // Histogram buffers no node holds any more, reused by children searches
  // (contents unspecified; every fill overwrites them).
  MultiHistogram take_histogram() const;
  void give_histogram(MultiHistogram&& h) const;

  mutable std::mutex spare_mutex_;
  mutable std::vector<MultiHistogram> spare_;
};

}  // namespace tarnvelde::tree::builder::multi
