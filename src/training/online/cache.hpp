#pragma once
// The statistics an approximate online update works from: bin boundaries
// fixed when the online state is made, and for every tree of the model the
// per-node sums and histograms and the gradient pair each training row
// contributed (replayed from the trees over the training data).

#include <cstdint>
#include <memory>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "objective/gradient.hpp"
#include "training/online/gradient_column.hpp"
#include "training/online/row_list.hpp"
#include "tree/builder/online/stats.hpp"
#include "util/stop.hpp"

namespace tarnvelde::training::online {

using tree::builder::online::NodeStats;

// Copies share the gradient blocks and the node histograms (each copied
// before a change).
struct CachedTree {
  std::vector<NodeStats> node_stats;  // indexed like the tree's nodes
  GradientColumn gradients;           // training row r's pair at slot row_slots[r]
};

// Bytes an online cache holds.
struct CacheMemory {
  std::uint64_t histograms = 0;  // the split nodes' histograms
  std::uint64_t gradients = 0;   // the per-tree gradient columns
  std::uint64_t slots = 0;       // the rows' gradient slots
  std::uint64_t node_sums = 0;   // the per-node sums
  std::uint64_t binned = 0;      // the binned training rows and their row map
  std::uint64_t total() const noexcept { return histograms + gradients + slots + node_sums + binned; }
};

struct OnlineCache {
  data::QuantileCuts cuts;
  std::vector<CachedTree> trees;  // one per model tree
  double tolerance = 1.0;         // in (0, 1]
  bool all_present = false;       // every training row has every feature
  // The gradient slot of each training row, shared by every tree's column.
  // An update keeps the slots of the kept rows and gives the added rows new
  // ones, so the columns change only where rows are refreshed; the slots of
  // deleted rows stay unused until the slots are renumbered.
  std::shared_ptr<const RowList> row_slots;
  std::uint64_t slot_count = 0;  // slots every column holds
  // The training rows binned under `cuts`, for the regrowths of later
  // updates: training row r < binned_rows->size() is row binned_rows[r] of
  // `binned` (the rows added since it was built follow those, unbinned).
  // Shared by copies; an update replaces them, never changes them.
  std::shared_ptr<const data::BinnedIndex> binned;
  std::shared_ptr<const RowList> binned_rows;

  // The cached gradient pairs of tree t, in training-row order.
  std::vector<objective::GradientPair> row_gradients(std::size_t t) const;

  // Replays `model` over `data` under `params`; refuses a model whose first
  // tree's leaves do not follow from the parameters on this data. Called
  // inside the pool of the parameters' nthread. `stop` is polled before
  // every tree; once it is set the build ends with util::stopped_error().
  static Result<OnlineCache> build(const model::BoostedModel& model,
                                   const config::TrainingParams& params, const data::DMatrix& data,
                                   double tolerance, const util::StopSignal& stop = {});

  // Bytes held, by component.
  CacheMemory memory() const;

  // Keeps `index`, the binned training rows in order, for later regrowths.
  void keep_binned(std::shared_ptr<const data::BinnedIndex> index);

  // A copy (sharing what copies share), its trees copied in parallel on the
  // current pool.
  OnlineCache copy() const;
  // Drops the trees, in parallel on the current pool.
  void release();
  // Makes the histogram additions an update deferred (NodeStats::fold), in
  // parallel over trees on the current pool: in place where this cache
  // alone holds a histogram, so the cache an update committed is folded
  // once the one it replaced is released. Only a histogram that is still
  // shared needs memory (a copy of its own); every histogram of the cache
  // is readable afterwards.
  void fold();
};

// The objective of an online state: one label target and the resolved
// max_delta_step.
Result<objective::ObjectivePtr> online_objective(const config::TrainingParams& params);

// The first-tree leaf check of OnlineCache::build, over the tree's node
// statistics.
Status check_first_tree_leaves(const tree::RegTree& tree, std::span<const NodeStats> stats,
                               const config::TrainingParams& params);

}  // namespace tarnvelde::training::online
