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
#include "data/quantile.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "objective/gradient.hpp"
#include "tree/builder/online/stats.hpp"
#include "util/stop.hpp"

namespace tarnvelde::training::online {

using tree::builder::online::NodeStats;

// Copies share the per-row gradients (an update replaces them whole) and the
// node histograms (copied before a change).
struct CachedTree {
  std::vector<NodeStats> node_stats;  // indexed like the tree's nodes
  std::shared_ptr<const std::vector<objective::GradientPair>> gradients;  // one per training row
};

struct OnlineCache {
  data::QuantileCuts cuts;
  std::vector<CachedTree> trees;  // one per model tree
  double tolerance = 1.0;         // in (0, 1]
  bool all_present = false;       // every training row has every feature

  // Replays `model` over `data` under `params`; refuses a model whose first
  // tree's leaves do not follow from the parameters on this data. Called
  // inside the pool of the parameters' nthread. `stop` is polled before
  // every tree; once it is set the build ends with util::stopped_error().
  static Result<OnlineCache> build(const model::BoostedModel& model,
                                   const config::TrainingParams& params, const data::DMatrix& data,
                                   double tolerance, const util::StopSignal& stop = {});

  // Bytes held by the histograms, sums and gradients.
  std::uint64_t memory_bytes() const noexcept;
};

// The objective of an online state: one label target and the resolved
// max_delta_step.
Result<objective::ObjectivePtr> online_objective(const config::TrainingParams& params);

// The first-tree leaf check of OnlineCache::build, over the tree's node
// statistics.
Status check_first_tree_leaves(const tree::RegTree& tree, std::span<const NodeStats> stats,
                               const config::TrainingParams& params);

}  // namespace tarnvelde::training::online
