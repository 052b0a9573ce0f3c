#pragma once
// Node split search: the best split of one node of a histogram tree.
//
// Standard mode scans numeric features with the bin scan kernels behind a
// parallel pre-search over groups of about 2,048 bins, categorical features
// with categorical_split, and charges feature-reuse penalties when the
// builder holds a reuse record. Extra-trees and path-smoothing modes share a
// sequential branch: one random threshold per feature (extra trees) or every
// threshold with smoothed gains, and a categorical search of their own.
// The result does not depend on the pool's thread count.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist.hpp"
#include "tree/builder/records.hpp"
#include "tree/builder/scan.hpp"
#include "tree/builder/settings.hpp"
#include "tree/builder/split.hpp"

namespace tarnvelde::tree::builder {

// The pre-search runs in parallel when the listed features own this many bins.
inline constexpr std::uint64_t kPresearchParallelBins = 4096;
// Bins per pre-search group, about.
inline constexpr std::uint64_t kPresearchGroupBins = 2048;

// Overwrites `best` with the node's best split, or with NodeSplit::initial()
// when nothing is admissible. `interaction` may be null (no restriction).
void find_best_splits(NodeSplit& best, const HistTreeBuilder& builder,
                      const data::BinnedIndex& binned, std::span<const HistogramBin> histogram,
                      std::span<const std::uint32_t> features, const InteractionState* interaction,
                      const NodeContext& node);

// find_best_splits for the sibling of a built child, whose histogram is the
// parent's less the built child's: `parent_sums` holds the parent's sums on
// entry and the sibling's in every bin on return. The search forms the bins
// of each group of listed features just before scanning them, so they are
// read once from memory; the split and the sums are those of subtracting
// first and searching after.
void find_best_splits_of_sibling(NodeSplit& best, const HistTreeBuilder& builder,
                                 const data::BinnedIndex& binned,
                                 std::span<HistogramBin> parent_sums,
                                 std::span<const HistogramBin> built,
                                 std::span<const std::uint32_t> features,
                                 const InteractionState* interaction, const NodeContext& node);

// One slot per listed feature, in order, filled by scan_feature_pairs on the
// calling thread's scratch.
std::vector<SplitCandidate> search_features_serial(const NodeScanInputs& inputs,
                                                   std::span<const std::uint32_t> features);

// One listed feature scanned on the spot.
SplitCandidate scan_feature_small(const NodeScanInputs& inputs, std::uint32_t feature,
                                  ScanScratch& scratch);

// The node's standard gain term (parent_gain): 0 when H <= 0.
float node_gain(const SplitParams& params, double grad, double hess, double lower, double upper);

// The node's gain term under path smoothing, in f64: 0 unless H > 0 and
// H >= min_child_weight.
double smoothed_node_gain(const SplitParams& params, const NodeContext& node, double path_smooth);

// The seed of a node's extra-trees stream.
std::uint64_t extra_trees_seed(std::uint64_t extra_seed, std::uint64_t tree_seed,
                               std::uint64_t node_id) noexcept;

}  // namespace tarnvelde::tree::builder
