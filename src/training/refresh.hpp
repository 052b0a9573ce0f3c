#pragma once
// Refresh of an existing gbtree model (`process_type=update`): the trees keep
// their splits; their hessian sums, split gains and (with `refresh_leaf`)
// leaf values are recomputed from every training row at the gradients of the
// trees refreshed before them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "objective/gradient.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::training {

struct TrainContext;
struct TrainingMargins;

// Rows per chunk of the node-sum pass; a batch holds kRefreshBatchPerThread
// chunks per pool thread.
inline constexpr std::size_t kRefreshChunkRows = 4096;
inline constexpr std::size_t kRefreshBatchPerThread = 4;

// The (G, H) sums of one node, in f64.
struct NodeSum {
  double grad = 0.0;
  double hess = 0.0;
  friend bool operator==(const NodeSum&, const NodeSum&) = default;
};

// The scalars a refresh reads from the parameters.
struct RefreshScalars {
  double alpha = 0.0;           // f32-rounded
  double lambda = 1.0;          // f32-rounded
  double max_delta_step = 0.0;  // f32-rounded; 0 = no clamp
  float leaf_scale = 0.3f;      // f32(eta) / f32(num_parallel_tree)

  static RefreshScalars from_params(const config::TrainingParams& params);
  double weight(double g, double h) const noexcept;
  double score(double g, double h) const noexcept;
};

// Whether `model` can be refreshed with `params` for `num_boost_round` rounds.
Status validate_refresh(const model::BoostedModel& model, const config::TrainingParams& params,
                        std::uint64_t num_boost_round);

// The node sums of rows [4096 c, min(rows, 4096 (c + 1))) of `dtrain`, with
// one gradient pair per row in `pairs`. `out` is resized to the node count.
void refresh_node_sums(std::size_t chunk, const tree::RegTree& tree,
                       std::span<const objective::GradientPair> pairs, const data::DMatrix& dtrain,
                       std::vector<NodeSum>& out);

// The node sums of every row, merged chunk by chunk in chunk order: the same
// totals whatever the pool's thread count.
std::vector<NodeSum> refresh_tree_sums(const tree::RegTree& tree,
                                       std::span<const objective::GradientPair> pairs,
                                       const data::DMatrix& dtrain);

// Rewrites the tree's hessian sums and split gains (and its leaf values when
// `refresh_leaf`) from `sums`.
void apply_refresh(tree::RegTree& tree, std::span<const NodeSum> sums, const RefreshScalars& scalars,
                   bool refresh_leaf);

// One refresh round `round`: the round's gradients, then each tree of the
// round taken from `refresh_list` in model order, refreshed, added to the
// margins and pushed into `model` with weight 1. `column` holds one pair per
// row (used with two or more outputs).
Status refresh_round(const TrainContext& context, model::BoostedModel& model,
                     std::vector<tree::RegTree>& refresh_list, bool refresh_leaf,
                     std::uint64_t round, TrainingMargins& margins,
                     std::span<objective::GradientPair> gradients,
                     std::span<objective::GradientPair> column);

}  // namespace tarnvelde::training
