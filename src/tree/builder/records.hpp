#pragma once
// The records histogram tree growth passes between its steps: the open node,
// the per-tree tables, a finished leaf's rows, a node's interaction state,
// the context of one node's split search and the hand-over of an applied
// split. Every per-node table is indexed by node id; an OpenNode is moved,
// never shared, and ends exactly once (split or closed as a leaf).

#include <cstdint>
#include <limits>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tree/builder/leaf_sides.hpp"
#include "tree/builder/row_list.hpp"
#include "tree/builder/split.hpp"
#include "tree/hist/mod.hpp"
#include "tree/hist/quantized.hpp"
#include "tree/sampler.hpp"
#include "util/brief_lock.hpp"

namespace tarnvelde::tree::builder {

inline constexpr double kNoLowerBound = -std::numeric_limits<double>::infinity();
inline constexpr double kNoUpperBound = std::numeric_limits<double>::infinity();

// A node's quantized histogram with the tree's quantized gradients.
struct QuantizedNodeHistogram {
  hist::QuantizedHistogram hist;
  std::shared_ptr<const hist::QuantizedGradients> gradients;
};

// The features split on along a node's path and those it may split on, both
// ascending without repeats.
struct InteractionState {
  std::vector<std::uint32_t> path;
  std::vector<std::uint32_t> allowed;
  friend bool operator==(const InteractionState&, const InteractionState&) = default;
};

struct WeightBounds {
  double lower = kNoLowerBound;
  double upper = kNoUpperBound;
  friend bool operator==(const WeightBounds&, const WeightBounds&) = default;
};

// A node of the growing tree that has not been split or closed yet.
struct OpenNode {
  std::optional<QuantizedNodeHistogram> quantized;  // only with quantization
  RowList rows;
  RowGradients pairs;    // the gradient pairs of `rows` in list order; empty: not carried
  hist::Histogram hist;  // float (with quantization: dequantized) histogram
  NodeSplit split;
  std::optional<InteractionState> interaction;  // none: no restriction
  std::uint64_t node_id = 0;
  std::uint64_t depth = 0;
  double lower = kNoLowerBound;
  double upper = kNoUpperBound;
  std::uint64_t tree_seed = 0;
  // The node's rows were not listed: its tree takes every child's bins from
  // the parent and keeps no leaf rows (see HistTreeBuilder::grow).
  bool rowless = false;
  // The root's rows read where the tree's caller keeps them, when no leaf
  // keeps its rows; `rows` is then empty.
  std::span<const std::uint32_t> borrowed;

  // A final split's rows kept whole (see PendingSplit::leaf_sides): on the
  // left child, the test that sends each of `rows` to it or to its sibling
  // `sibling_leaf`; the right child then lists no rows of its own.
  std::optional<LeafSides> leaf_sides;
  std::uint64_t sibling_leaf = 0;
  bool listed_by_sibling = false;

  // The node's rows: its own, or the borrowed ones.
  std::span<const std::uint32_t> row_list() const noexcept {
    return borrowed.empty() ? std::span<const std::uint32_t>(rows) : borrowed;
  }
};

struct NodeTotals {
  double grad = 0.0;
  double hess = 0.0;
  friend bool operator==(const NodeTotals&, const NodeTotals&) = default;
};

// One finished leaf: the rows it held and its node id. With `sides`, two
// sibling leaves at once: `rows` are their parent's, each of them in leaf
// node_id when sides decides left, else in leaf right_id.
struct LeafRows {
  RowList rows;
  std::uint64_t node_id = 0;
  std::optional<LeafSides> sides;
  std::uint64_t right_id = 0;
};

// Histogram buffers of one tree's nodes that no node holds any more, kept
// for the next child histogram so that every split does not allocate (and
// fault in) a fresh buffer. Safe to use from the workers of a level.
class HistogramPool {
 public:
  // A buffer of `n` bins whose contents are unspecified: the caller
  // overwrites every bin before reading any.
  hist::Histogram take(std::size_t n) {
    hist::Histogram h;
    {
      const std::lock_guard<util::BriefLock> lock(mutex_);
      if (!free_.empty()) {
        h = std::move(free_.back());
        free_.pop_back();
      }
      ++taken_;
    }
    if (h.size() != n) h.assign(n, hist::HistogramBin{});
    return h;
  }
  // Hands back a buffer no node reads any more; an empty one is dropped.
  void give(hist::Histogram&& h) {
    if (h.empty()) return;
    hist::Histogram kept = std::move(h);
    h = hist::Histogram();
    const std::lock_guard<util::BriefLock> lock(mutex_);
    free_.push_back(std::move(kept));
  }
  // Called as a tree ends: keeps no more spare buffers than were taken
  // since the last call, so the pool holds at most what one tree used.
  void end_tree() {
    const std::lock_guard<util::BriefLock> lock(mutex_);
    if (free_.size() > taken_) free_.resize(taken_);
    taken_ = 0;
  }

 private:
  util::BriefLock mutex_;
  std::vector<hist::Histogram> free_;
  std::size_t taken_ = 0;
};

// The per-tree tables, indexed by node id.
struct GrowthState {
  std::vector<NodeTotals> node_totals;
  std::vector<WeightBounds> node_bounds;
  std::optional<std::vector<LeafRows>> leaf_rows;  // in the order leaves were closed
  // The tree's spare float histograms; the closed leaves' buffers go here.
  std::shared_ptr<HistogramPool> hist_pool = std::make_shared<HistogramPool>();
  // The kept leaf rows serve only the training margins' update, which reads
  // two sibling leaves from their parent's rows and a side test.
  bool leaf_sides = false;

  // Ends an open node as a leaf: its rows go to `leaf_rows` when kept, its
  // float histogram to `hist_pool`, the rest it holds is released.
  void close_leaf(OpenNode node);
};

// What one node's split search reads of the node.
struct NodeContext {
  double grad = 0.0;
  double hess = 0.0;
  double lower = kNoLowerBound;
  double upper = kNoUpperBound;
  std::uint64_t node_id = 0;
  std::uint64_t rows = 0;
  double weight = 0.0;
  std::uint64_t tree_seed = 0;
};

// An applied split on its way to the node split step.
struct PendingSplit {
  OpenNode node;
  NodeFeatures left_features;
  NodeFeatures right_features;
  std::uint64_t left_id = 0;
  std::uint64_t right_id = 0;
  WeightBounds left_bounds;
  WeightBounds right_bounds;
  std::uint8_t children_final = 0;  // 1: the children stay leaves
  // 1: a split of either child makes final leaves (depth-wise, one level
  // above the depth limit).
  std::uint8_t children_split_last = 0;
  // 1: every later split of the tree is final and no leaf keeps its rows,
  // so the children's rows serve only the smaller child's histogram.
  std::uint8_t children_rows_unread = 0;
  // 1: the children are final leaves whose rows may stay in the parent's
  // list with the split's side test (LeafRows::sides) instead of being
  // partitioned.
  std::uint8_t leaf_sides = 0;
  HistogramPool* hist_pool = nullptr;  // the tree's spare buffers; null: allocate
};

}  // namespace tarnvelde::tree::builder
