// Loss-guided growth: the open node whose split gains most is split next,
// until nothing is worth splitting or the tree has max_leaves leaves.
//
// When a node's children cannot depend on when it is split (no reuse record,
// standard search, float gradients, every node searching the tree's feature
// set), the split steps of the next few likely nodes run ahead in parallel
// and their children wait in a cache until the node is popped.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "tree/builder/grow.hpp"
#include "tree/builder/grow_loops.hpp"
#include "tree/builder/step_batch.hpp"

namespace tarnvelde::tree::builder {

namespace {

// A signed integer ordered like the IEEE-754 total order of `v` (a
// positive NaN above +inf).
std::int64_t gain_key(double v) noexcept {
  const std::int64_t bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::int64_t key_of(const OpenNode& node) noexcept { return gain_key(node.split.gain); }

}  // namespace

void OpenNodeHeap::push(OpenNode node) {
  const std::int64_t key = key_of(node);
  std::size_t i = nodes_.size();
  nodes_.push_back(std::move(node));
  OpenNode moving = std::move(nodes_[i]);
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!(key > key_of(nodes_[parent]))) break;
    nodes_[i] = std::move(nodes_[parent]);
    i = parent;
  }
  nodes_[i] = std::move(moving);
}

OpenNode OpenNodeHeap::pop() {
  TARNVELDE_ASSERT(!nodes_.empty(), "pop from an empty heap");
  OpenNode top = std::move(nodes_.front());
  OpenNode last = std::move(nodes_.back());
  nodes_.pop_back();
  const std::size_t n = nodes_.size();
  if (n == 0) return top;
  // The hole left at the root falls to the bottom along the larger children
  // (the right one when the left is not larger) ...
  std::size_t hole = 0;
  for (;;) {
    const std::size_t left = 2 * hole + 1;
    if (left >= n) break;
    const std::size_t right = left + 1;
    const std::size_t child =
        (right < n && key_of(nodes_[left]) <= key_of(nodes_[right])) ? right : left;
    nodes_[hole] = std::move(nodes_[child]);
    hole = child;
  }
  // ... and the last entry rises from there while strictly larger.
  const std::int64_t key = key_of(last);
  while (hole > 0) {
    const std::size_t parent = (hole - 1) / 2;
    if (!(key > key_of(nodes_[parent]))) break;
    nodes_[hole] = std::move(nodes_[parent]);
    hole = parent;
  }
  nodes_[hole] = std::move(last);
  return top;
}

namespace {

using ChildPair = std::pair<OpenNode, OpenNode>;

// Whether the split steps may run ahead of the heap order: the children of a
// node then depend only on the node itself.
bool lookahead_on(const GrowthRun& run) {
  const HistTreeBuilder& b = run.builder;
  const config::TrainingParams& params = *b.constraints.params;
  // The sampler keeps its fractions in f32; a fraction that rounds to 1
  // draws nothing.
  return b.reuse == nullptr && b.search_mode.kind == SearchMode::Kind::Standard &&
         !run.quantized && pool::current_num_threads() >= 2 &&
         static_cast<float>(params.colsample_bylevel) >= 1.0f &&
         static_cast<float>(params.colsample_bynode) >= 1.0f;
}

// A node's own copy for a look-ahead split step, leaving `node` whole.
OpenNode copy_for_lookahead(const OpenNode& node) { return node; }

// The popped node's look-ahead copy: its rows and histogram move over, as
// applying its split reads neither.
OpenNode take_for_lookahead(OpenNode& node) {
  OpenNode out;
  out.rows = std::move(node.rows);
  out.borrowed = node.borrowed;
  out.hist = std::move(node.hist);
  out.split = node.split;
  out.interaction = node.interaction;
  out.node_id = node.node_id;
  out.depth = node.depth;
  out.lower = node.lower;
  out.upper = node.upper;
  out.tree_seed = node.tree_seed;
  out.rowless = node.rowless;
  return out;
}

class LossGuidedGrowth {
 public:
  explicit LossGuidedGrowth(GrowthRun& run)
      : run_(run), cut_values_(run.binned.cuts.cut_values), lookahead_(lookahead_on(run)) {
    if (lookahead_) tree_features_ = run.sampler.tree_features();
  }

  void grow(OpenNode root) {
    heap_.push(std::move(root));
    std::uint64_t leaves = 1;
    while (!heap_.empty()) {
      OpenNode node = heap_.pop();
      // A stop closes the open nodes as the leaf limit would.
      if ((run_.max_leaves != 0 && leaves >= run_.max_leaves) || run_.builder.stop.requested()) {
        run_.state.close_leaf(std::move(node));
        for (OpenNode& rest : heap_.take_all()) run_.state.close_leaf(std::move(rest));
        break;
      }
      if (!expandable(node)) {
        run_.state.close_leaf(std::move(node));
        continue;
      }
      if (!run_.state.leaf_rows && run_.max_leaves != 0 && leaves + 1 >= run_.max_leaves) {
        // The tree is full after this split, and no leaf keeps its rows:
        // the children stay leaves without rows, histograms or searches.
        if (auto at = cache_.find(node.node_id); at != cache_.end()) {
          run_.state.hist_pool->give(std::move(at->second.first.hist));
          run_.state.hist_pool->give(std::move(at->second.second.hist));
          cache_.erase(at);
        }
        const std::optional<PendingSplit> p = run_.builder.apply_split(
            run_.tree, run_.state, cut_values_, run_.sampler, std::move(node), true);
        TARNVELDE_ASSERT(!p.has_value(), "a final split left open children");
        ++leaves;
        continue;
      }
      // After this split every split is final (see above): the children's
      // rows are read only to build the smaller one's histogram.
      const bool rows_unread = !run_.state.leaf_rows && run_.max_leaves != 0 && leaves + 2 >= run_.max_leaves;
      ChildPair children = lookahead_ ? split_ahead(std::move(node), leaves, rows_unread)
                                      : split(std::move(node), rows_unread);
      ++leaves;
      heap_.push(std::move(children.first));
      heap_.push(std::move(children.second));
    }
    // Children computed ahead for nodes that were never split are dropped.
    for (auto& [id, children] : cache_) {
      run_.state.hist_pool->give(std::move(children.first.hist));
      run_.state.hist_pool->give(std::move(children.second.hist));
    }
    cache_.clear();
  }

 private:
  bool expandable(const OpenNode& node) const noexcept {
    return (run_.max_depth == 0 || node.depth < run_.max_depth) &&
           is_expandable(node, run_.split_params, run_.min_split_loss);
  }

  PendingSplit apply(OpenNode node) {
    std::optional<PendingSplit> p = run_.builder.apply_split(run_.tree, run_.state, cut_values_,
                                                             run_.sampler, std::move(node));
    TARNVELDE_ASSERT(p.has_value(), "loss-guided growth got no pending split");
    return std::move(*p);
  }

  ChildPair split(OpenNode node, bool rows_unread) {
    PendingSplit pending = apply(std::move(node));
    pending.children_rows_unread = rows_unread ? 1 : 0;
    return run_.builder.split_node(run_.binned, run_.gradients, std::move(pending));
  }

  ChildPair split_ahead(OpenNode node, std::uint64_t leaves, bool rows_unread) {
    if (!cache_.contains(node.node_id)) run_batch(node, leaves, rows_unread);
    auto at = cache_.find(node.node_id);
    TARNVELDE_ASSERT(at != cache_.end(), "a look-ahead batch lost its first node");
    ChildPair children = std::move(at->second);
    cache_.erase(at);
    PendingSplit pending = apply(std::move(node));
    // The children were built from a copy; the node's own buffer is spare.
    run_.state.hist_pool->give(std::move(pending.node.hist));
    children.first.node_id = pending.left_id;
    children.second.node_id = pending.right_id;
    return children;
  }

  // The popped node and the likeliest next splits, their split steps run at
  // once; the children go into the cache under their parents' ids.
  // `rows_unread` holds for the popped node's children only.
  void run_batch(OpenNode& popped, std::uint64_t leaves, bool rows_unread) {
    const std::uint64_t k = run_.max_leaves == 0
                                ? kLookaheadBatch
                                : std::min(run_.max_leaves - leaves, kLookaheadBatch);

    std::span<OpenNode> entries = heap_.entries();
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (expandable(entries[i]) && !cache_.contains(entries[i].node_id)) candidates.push_back(i);
    std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
      return entries[a].split.gain > entries[b].split.gain;
    });
    const std::size_t extra =
        static_cast<std::size_t>(std::min<std::uint64_t>(k > 0 ? k - 1 : 0, candidates.size()));

    std::vector<PendingSplit> batch;
    batch.reserve(1 + extra);
    batch.push_back(provisional(take_for_lookahead(popped)));
    batch.front().children_rows_unread = rows_unread ? 1 : 0;
    for (std::size_t j = 0; j < extra; ++j)
      batch.push_back(provisional(copy_for_lookahead(entries[candidates[j]])));

    std::vector<std::uint64_t> ids(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) ids[i] = batch[i].node.node_id;
    std::vector<ChildPair> results(batch.size());
    run_split_steps(run_.builder, run_.binned, run_.gradients, batch, results);
    for (std::size_t i = 0; i < results.size(); ++i)
      cache_.insert_or_assign(ids[i], std::move(results[i]));
  }

  // The split handed to a look-ahead step: the tree's feature set for both
  // children, bounds as applying the split would give them, ids left 0.
  PendingSplit provisional(OpenNode node) const {
    PendingSplit p;
    const auto [lb, rb] = child_bounds(node.split, node.lower, node.upper,
                                       run_.builder.constraints.monotone_of(node.split.feature));
    p.left_bounds = lb;
    p.right_bounds = rb;
    p.left_features = NodeFeatures::shared(tree_features_);
    p.right_features = NodeFeatures::shared(tree_features_);
    p.node = std::move(node);
    p.hist_pool = run_.state.hist_pool.get();
    return p;
  }

  GrowthRun& run_;
  std::span<const float> cut_values_;
  bool lookahead_;
  FeatureSet tree_features_;
  OpenNodeHeap heap_;
  std::unordered_map<std::uint64_t, ChildPair> cache_;
};

}  // namespace

void grow_lossguide(GrowthRun& run, OpenNode root) { LossGuidedGrowth(run).grow(std::move(root)); }

}  // namespace tarnvelde::tree::builder
