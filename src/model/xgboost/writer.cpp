// BoostedModel::to_xgboost: the XGBoost model document of a tree model.

#include "model/xgboost/writer.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "model/model.hpp"
#include "model/xgboost/objective_block.hpp"
#include "model/xgboost/tree_writer.hpp"
#include "objective/distribution.hpp"
#include "objective/factory.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::model {

namespace xgboost {

// Works on a copy because margin_to_output rewrites its argument in place and `intercepts` is a
// read-only view. No intercepts give "[]".
std::string write_xgboost_base_score(std::span<const float> intercepts, const objective::Objective& objective) {
  std::vector<float> values(intercepts.begin(), intercepts.end());
  const std::string_view name = objective.name();
  // Softmax gives the same result when a constant is added to every margin, so transformed values
  // could not be turned back into these margins.
  if (name != "multi:softmax" && name != "multi:softprob") objective.margin_to_output(values);
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += text::format_f32(values[i]);
  }
  out.push_back(']');
  return out;
}

json::Value write_xgboost_weight_drop(const BoostedModel& model, std::uint64_t first, std::uint64_t end) {
  json::Array out;
  // Without this test an `end` below `first` would wrap the unsigned difference into a huge
  // reservation; the loop then runs zero times and the array stays empty.
  if (end > first) out.reserve(static_cast<std::size_t>(end - first));
  for (std::uint64_t t = first; t < end; ++t) {
    const float w = model.tree_weight(static_cast<std::size_t>(t));
    // JSON has no literal for NaN or infinity, hence null. Widening f32 to double is exact, so a
    // finite weight survives unchanged.
    out.push_back(std::isfinite(w) ? json::Value(static_cast<double>(w)) : json::Value(nullptr));
  }
  return json::Value(std::move(out));
}

}  // namespace xgboost

namespace {

Error export_refusal(std::string message) { return Error::model_format(std::move(message)); }

json::Array integer_array(const std::vector<std::uint64_t>& values) {
  json::Array out;
  out.reserve(values.size());
  for (std::uint64_t v : values) out.push_back(json::Value(v));
  return out;
}

}  // namespace

// Runs in three stages: refuse what the format cannot hold, fix how many trees go out, then build
// the JSON from the innermost object outwards, moving each finished piece into its parent. A
// failure returns before any JSON object of the document is assembled.
Result<json::Value> BoostedModel::to_xgboost() const {
  // Refusals, in order, before anything is built.
  if (linear) return fail(export_refusal("XGBoost model export does not support gblinear models"));
  // Looks at the whole tree list, not just the part kept by the cut at best_iteration further
  // down.
  if (any_linear_leaves(0, trees_.size())) {
    return fail(export_refusal(
        "XGBoost model export cannot represent linear-leaf trees (`linear_tree`); save the model in the native "
        "binary or JSON format"));
  }
  const std::string_view name = objective_.name();
  // Tested ahead of the general objective checks so that these names get the message pointing to
  // the native formats.
  if (objective::DistFamily::parse(name) || name == "rank:xendcg") {
    return fail(export_refusal(text::cat("objective `", name,
                                         "` is a tarnvelde extension that XGBoost models cannot carry; save the "
                                         "model in the native binary or JSON format")));
  }
  const std::string no_equivalent = text::cat("objective `", name, "` has no XGBoost equivalent; cannot export");
  if (objective_.id() == objective::ObjectiveId::Stored) return fail(export_refusal(no_equivalent));
  objective::ObjectiveSettings settings;
  settings.n_targets = static_cast<std::size_t>(n_targets);
  settings.max_delta_step = max_delta_step_;
  // Serves twice: a failed build means refusal, with the builder's own error replaced by the
  // common text, and the built objective later converts base_score to output space.
  auto built = objective::build_objective(objective_, settings);
  if (!built) return fail(export_refusal(no_equivalent));
  const bool multiclass = name == "multi:softmax" || name == "multi:softprob";
  if (num_class >= 2 && !multiclass) {
    return fail(export_refusal(
        text::cat("`num_class` ", num_class, " with objective `", name, "` has no XGBoost equivalent; cannot export")));
  }

  // Trees written (the cut at best_iteration) and trees per round.
  std::uint64_t per_round = num_parallel_tree;
  // A tree with vector leaves serves all outputs at once, so a round is num_parallel_tree trees.
  // Otherwise each output needs its own: 2 parallel trees and 3 outputs make 6 per round.
  if (!has_vector_leaves() && __builtin_mul_overflow(num_parallel_tree, n_outputs, &per_round))
    return fail(Error::model_format("trees per iteration overflow"));
  // Zero would divide by zero when indptr is reserved and would keep the loop that fills it from
  // ever advancing.
  if (per_round == 0) {
    return fail(Error::model_format(text::cat("invalid output layout: ", n_outputs, " outputs, num_class ", num_class,
                                              ", num_parallel_tree ", num_parallel_tree, ", ", trees_.size(),
                                              " trees")));
  }
  std::uint64_t n_written = trees_.size();
  // best_iteration counts from 0, so it keeps one more round than its value: 4 with 6 trees per
  // round gives a limit of 30, and 60 trees are cut to 30. If the arithmetic overflows or the
  // limit reaches past the list, all trees are written.
  if (best_iteration) {
    std::uint64_t rounds = 0;
    std::uint64_t limit = 0;
    if (!__builtin_add_overflow(*best_iteration, std::uint64_t{1}, &rounds) &&
        !__builtin_mul_overflow(rounds, per_round, &limit) && limit < n_written)
      n_written = limit;
  }
  const std::span<const tree::RegTree> written(trees_.data(), static_cast<std::size_t>(n_written));

  // XGBoost applies neither a shrinkage record nor per-tree weights of a
  // gbtree booster, so the weights go into the leaves, multiplied in f32 as
  // prediction multiplies them.
  const bool fold_weights = shrinkage.has_value() || has_tree_weights();
  json::Value trees_value;
  if (fold_weights) {
    const std::vector<tree::RegTree> folded = xgboost::export_trees(written, 0, *this);
    trees_value = xgboost::write_xgboost_tree_list(folded, 0, n_features);
  } else {
    trees_value = xgboost::write_xgboost_tree_list(written, 0, n_features);
  }

  const bool vector_leaves = has_vector_leaves();
  // The zeros stand for vector-leaf trees, which belong to no single output; scalar trees get
  // their output index below.
  std::vector<std::uint64_t> tree_info(static_cast<std::size_t>(n_written), 0);
  if (!vector_leaves) {
    for (std::size_t i = 0; i < tree_info.size(); ++i) tree_info[i] = output_of_tree(i);
  }
  std::vector<std::uint64_t> indptr;
  indptr.reserve(static_cast<std::size_t>(n_written / per_round + 1));
  // Records where each round starts, plus the end of the last full one: 12 trees at 6 per round
  // give 0, 6, 12. No trees give a single 0. Because `at` never passes n_written, the subtraction
  // cannot wrap.
  for (std::uint64_t at = 0;; at += per_round) {
    indptr.push_back(at);
    if (n_written - at < per_round) break;
  }

  json::Object gbtree_model_param;
  // XGBoost keeps its parameter blocks as strings, so counts are turned into text here while the
  // index arrays stay numeric.
  gbtree_model_param.emplace("num_parallel_tree", text::cat(num_parallel_tree));
  gbtree_model_param.emplace("num_trees", text::cat(n_written));

  json::Object model;
  model.emplace("gbtree_model_param", std::move(gbtree_model_param));
  model.emplace("iteration_indptr", integer_array(indptr));
  model.emplace("tree_info", integer_array(tree_info));
  model.emplace("trees", std::move(trees_value));

  json::Object gradient_booster;
  gradient_booster.emplace("model", std::move(model));
  gradient_booster.emplace("name", "gbtree");

  json::Object learner_model_param;
  learner_model_param.emplace("base_score", xgboost::write_xgboost_base_score(base_score, **built));
  learner_model_param.emplace("boost_from_average", "0");
  learner_model_param.emplace("num_class", text::cat(num_class));
  learner_model_param.emplace("num_feature", text::cat(n_features));
  // For the multiclass objectives the classes are already stated by num_class, so only the label
  // targets are counted here.
  learner_model_param.emplace("num_target", text::cat(multiclass ? n_targets : n_outputs));

  json::Object learner;
  learner.emplace("attributes", json::Object{});
  learner.emplace("feature_names", json::Array{});
  learner.emplace("feature_types", json::Array{});
  learner.emplace("gradient_booster", std::move(gradient_booster));
  learner.emplace("learner_model_param", std::move(learner_model_param));
  learner.emplace("objective", xgboost::write_xgboost_objective(objective_, max_delta_step_));

  json::Object root;
  root.emplace("learner", std::move(learner));
  // Fixed numbers, the same for every export and not derived from the model.
  root.emplace("version", json::Array{json::Value(3), json::Value(4), json::Value(2)});
  return json::Value(std::move(root));
}

}  // namespace tarnvelde::model
