/*
 * Compares two training configurations field by field and reports the differences by parameter
 * name. The list of differing names is built first, with the objective compared through its own
 * id-dependent equality, and is then sorted. The requirement check turns a non-empty list into one
 * error that tells the user which parameters to leave alone. Fields are listed by hand, so a field
 * added to the parameters goes unnoticed here until it gets its own line.
 */
#include "config/compare.hpp"

#include <algorithm>
#include <string>

#include "text/cat.hpp"

namespace tarnvelde::config {

using objective::ObjectiveId;
using objective::ObjectiveSpec;

bool objective_choice_eq(const ObjectiveSpec& a, const ObjectiveSpec& b) {
  // The ids must match before the switch: each case reads the parameters belonging to that id from
  // both sides and dereferences them without a null test.
  if (a.id() != b.id()) return false;
  switch (a.id()) {
    case ObjectiveId::SquaredError:
    case ObjectiveId::RegLogistic:
    case ObjectiveId::BinaryLogistic:
    case ObjectiveId::BinaryLogitraw:
    // These objectives differ only by their positive-class weight, compared by value and not by
    // the accessor's pointer.
    case ObjectiveId::RegGamma: return *a.scale_pos_weight() == *b.scale_pos_weight();
    case ObjectiveId::PseudoHuberError: return *a.huber_slope() == *b.huber_slope();
    case ObjectiveId::QuantileError:
    case ObjectiveId::ExpectileError: return *a.alphas() == *b.alphas();
    case ObjectiveId::MultiSoftmax:
    case ObjectiveId::MultiSoftprob: return *a.num_class() == *b.num_class();
    case ObjectiveId::RegTweedie: return *a.tweedie_variance_power() == *b.tweedie_variance_power();
    case ObjectiveId::RankPairwise:
    case ObjectiveId::RankNdcg:
    case ObjectiveId::RankMap: return *a.lambdarank_num_pair_per_sample() == *b.lambdarank_num_pair_per_sample();
    case ObjectiveId::SurvivalAft: {
      const auto* x = a.aft_params();
      const auto* y = b.aft_params();
      return x->aft_loss_distribution_scale == y->aft_loss_distribution_scale &&
             x->aft_loss_distribution == y->aft_loss_distribution;
    }
    case ObjectiveId::Distributional: {
      const auto* x = a.dist_params();
      const auto* y = b.dist_params();
      return x->family == y->family && x->dist_gradient == y->dist_gradient &&
             x->dist_split_direction == y->dist_split_direction;
    }
    // Two separately created custom objectives count as different even if they behave alike,
    // because only the object's address is compared.
    case ObjectiveId::Custom: return a.custom_objective()->get() == b.custom_objective()->get();
    // Stored objectives share one id, so the name has to tell them apart.
    case ObjectiveId::Stored: return a.name() == b.name();
    // An objective that gains a parameter needs its own case above, or two different settings of
    // it would compare equal here.
    default: return true;  // the id decides
  }
}

std::vector<std::string_view> differing_params(const TrainingParams& p, const TrainingParams& r) {
  std::vector<std::string_view> out;
  // Collects the name when the comparison beside it came out false. The names are string literals,
  // so the views stay valid after the function returns.
  auto diff = [&out](bool same, std::string_view name) {
    if (!same) out.push_back(name);
  };
  // Optional fields: both absent, or both present with equal contents.
  auto same_opt = [](const auto& a, const auto& b) { return a.has_value() == b.has_value() && (!a || *a == *b); };

  diff(p.booster == r.booster, "booster");
  diff(p.nthread == r.nthread, "nthread");
  diff(p.seed == r.seed, "seed");
  diff(p.device == r.device, "device");
  // A change in an objective's own parameter, such as its class count, is also reported as
  // `objective`, not under that parameter's name.
  diff(objective_choice_eq(p.objective, r.objective), "objective");
  diff(same_opt(p.base_score, r.base_score), "base_score");
  diff(p.eval_metric == r.eval_metric, "eval_metric");
  diff(p.eta == r.eta, "eta");
  diff(p.gamma == r.gamma, "gamma");
  diff(p.max_depth == r.max_depth, "max_depth");
  diff(p.max_leaves == r.max_leaves, "max_leaves");
  diff(p.min_child_weight == r.min_child_weight, "min_child_weight");
  diff(p.max_delta_step == r.max_delta_step, "max_delta_step");
  diff(p.subsample == r.subsample, "subsample");
  diff(p.colsample_bytree == r.colsample_bytree, "colsample_bytree");
  diff(p.colsample_bylevel == r.colsample_bylevel, "colsample_bylevel");
  diff(p.colsample_bynode == r.colsample_bynode, "colsample_bynode");
  diff(p.lambda == r.lambda, "lambda");
  diff(p.alpha == r.alpha, "alpha");
  diff(p.tree_method == r.tree_method, "tree_method");
  diff(p.grow_policy == r.grow_policy, "grow_policy");
  diff(p.max_bin == r.max_bin, "max_bin");
  diff(p.monotone_constraints == r.monotone_constraints, "monotone_constraints");
  diff(p.interaction_constraints == r.interaction_constraints, "interaction_constraints");
  diff(p.num_parallel_tree == r.num_parallel_tree, "num_parallel_tree");
  diff(p.sampling_method == r.sampling_method, "sampling_method");
  {
    // An absent pair reads as (1, 1).
    const BalancedBagging a = p.balanced_bagging.value_or(BalancedBagging{1.0, 1.0});
    // With the defaults filled in, an absent pair against (1, 0.5) reports only
    // `neg_bagging_fraction`, and an absent pair against (1, 1) reports nothing.
    const BalancedBagging b = r.balanced_bagging.value_or(BalancedBagging{1.0, 1.0});
    diff(a.pos_bagging_fraction == b.pos_bagging_fraction, "pos_bagging_fraction");
    diff(a.neg_bagging_fraction == b.neg_bagging_fraction, "neg_bagging_fraction");
  }
  diff(same_opt(p.bagging_by_query, r.bagging_by_query), "bagging_by_query");
  diff(p.multi_strategy == r.multi_strategy, "multi_strategy");
  diff(p.process_type == r.process_type, "process_type");
  diff(same_opt(p.extra_trees, r.extra_trees), "extra_trees");
  diff(p.path_smooth == r.path_smooth, "path_smooth");
  diff(same_opt(p.linear_tree, r.linear_tree), "linear_tree");
  diff(same_opt(p.use_quantized_grad, r.use_quantized_grad), "use_quantized_grad");
  diff(p.toad_penalty_feature == r.toad_penalty_feature, "toad_penalty_feature");
  diff(p.toad_penalty_threshold == r.toad_penalty_threshold, "toad_penalty_threshold");
  diff(same_opt(p.langevin, r.langevin), "langevin");
  // The comparison covers the rate and the mode, so a difference in the mode alone is still
  // reported as `model_shrink_rate`.
  diff(same_opt(p.model_shrink, r.model_shrink), "model_shrink_rate");
  diff(p.posterior_sampling == r.posterior_sampling, "posterior_sampling");

  // The comparisons run in field order, so sorting is what gives the message its order: `seed`
  // then `eta` becomes `eta`, `seed`.
  std::sort(out.begin(), out.end());
  return out;
}

// The error is filed under `name`, the parameter that imposes the requirement, while the differing
// ones appear only in its text. Differences in `seed` and `eta` give the reason followed by ";
// leave `eta`, `seed` at the default".
Status TrainingParams::require_same(const TrainingParams& params, const TrainingParams& reference,
                                    std::string_view name, std::string_view reason) {
  const std::vector<std::string_view> names = differing_params(params, reference);
  if (names.empty()) return {};
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) list.append(", ");
    text::append(list, "`", names[i], "`");
  }
  return fail(Error::invalid_parameter(name, text::cat(reason, "; leave ", list, " at the default")));
}

}  // namespace tarnvelde::config
