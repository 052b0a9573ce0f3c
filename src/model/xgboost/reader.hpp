#pragma once
// The steps of BoostedModel::from_xgboost (model/model.hpp): reading an
// XGBoost model document's tree layout, intercepts, objective name and DART
// weights. Every failure is Error::ModelFormat.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "json/value.hpp"
#include "objective/objective.hpp"

namespace tarnvelde::model::xgboost {

// The trees in the system's order (round by round, output group by output
// group), as document indices, and the trees each group gets per round.
struct GbtreeLayout {
  std::vector<std::size_t> order;
  std::uint64_t num_parallel_tree = 1;
};

// Rebuilds the tree order of `model` (learner.gradient_booster.model) from
// `tree_info` and `iteration_indptr`, for n_trees trees and `groups` output
// groups. num_parallel_tree comes from the layout; the declared
// gbtree_model_param value is only used when there are no trees.
Result<GbtreeLayout> read_gbtree_model(const json::Value& model, std::uint64_t n_trees, std::uint64_t groups);

// The iteration boundaries: `iteration_indptr` as given (0 ... n_trees, never
// decreasing), or whole iterations of num_parallel_tree x groups trees.
Result<std::vector<std::uint64_t>> check_iteration_indptr(const json::Value& model, std::uint64_t n_trees,
                                                          std::uint64_t num_parallel_tree, std::uint64_t groups);

// The bracketed base_score text ("[0.5]" or one entry per output) as one
// margin per output; `objective` (none: kept as read) turns them into margins.
Result<std::vector<float>> read_xgboost_base_score(std::string_view text, const objective::Objective* objective,
                                                   std::uint64_t outputs);

// Refuses the objectives that only this system knows (dist:*, rank:xendcg).
Status check_xgboost_objective_name(std::string_view name);

// The objective object's `name`: none when absent; "invalid `name` {}" when
// it is no text.
Result<std::optional<std::string_view>> read_objective_name(const json::Value& objective);

// weight_drop entries of the trees in `order`, rounded to f32. The entries
// must be numeric (all_numeric) and cover every index of the order.
std::vector<float> collect_tree_weights(std::span<const std::size_t> order, std::span<const json::Value> weights);

}  // namespace tarnvelde::model::xgboost
