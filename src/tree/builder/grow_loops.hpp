#pragma once
// The growth loops of the histogram tree builder and what they share with
// applying a split: the run's tables and settings, and the children's weight
// bounds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist.hpp"
#include "objective/gradient.hpp"
#include "tree/builder/records.hpp"
#include "tree/builder/settings.hpp"
#include "tree/builder/split.hpp"
#include "tree/regtree.hpp"
#include "tree/sampler.hpp"

namespace tarnvelde::tree::builder {

// Nodes per loss-guided look-ahead batch, at most.
inline constexpr std::uint64_t kLookaheadBatch = 8;

// One tree's growth: the inputs, the growing tree and its tables, and the
// settings the loops read. Owned by the growing thread.
struct GrowthRun {
  const HistTreeBuilder& builder;
  const data::BinnedIndex& binned;
  std::span<const objective::GradientPair> gradients;
  RegTree& tree;
  GrowthState& state;
  ColumnSampler& sampler;
  SplitParams split_params;
  double min_split_loss = 0.0;
  std::uint64_t max_depth = 0;   // 0: no limit
  std::uint64_t max_leaves = 0;  // 0: no limit
  bool quantized = false;
};

// The open nodes of loss-guided growth: a binary max-heap in an array (the
// children of entry i at 2i + 1 and 2i + 2) keyed by the split gain under
// the IEEE-754 total order (a positive NaN above +inf). The sift rules fix
// the order among equal gains, so they are written out rather than left to
// the standard library.
class OpenNodeHeap {
 public:
  bool empty() const noexcept { return nodes_.empty(); }
  std::size_t size() const noexcept { return nodes_.size(); }
  // The entries in array order.
  std::span<OpenNode> entries() noexcept { return nodes_; }

  // Appends, then moves up while strictly larger than the parent.
  void push(OpenNode node);
  // Takes the root; the last entry goes into the root's place, down to the
  // bottom into the larger child at each step (the right one when the left
  // is less or equal), then up while strictly larger than its parent.
  OpenNode pop();
  // Empties the heap, handing over the entries in array order.
  std::vector<OpenNode> take_all() noexcept { return std::move(nodes_); }

 private:
  std::vector<OpenNode> nodes_;
};

// The (left, right) weight bounds of the children of a node bounded by
// [lower, upper] split by `split` on a feature of monotone `direction`.
std::pair<WeightBounds, WeightBounds> child_bounds(const NodeSplit& split, double lower,
                                                   double upper, std::int8_t direction) noexcept;

// Grows the tree level by level from `root`, closing every node it does not
// split.
void grow_depthwise(GrowthRun& run, OpenNode root);

// Grows the tree by always splitting the open node of largest gain.
void grow_lossguide(GrowthRun& run, OpenNode root);

}  // namespace tarnvelde::tree::builder
