/*
 * Decides whether settings, training data and a model admit in-place updates, and builds the
 * OnlineModel that later updates work on. check_update_settings looks at parameters and data
 * alone, so it needs no model; from_model runs it first, then tests the model against both with
 * eligible. Checks stop at the first failure, so the parameter refusals with specific messages
 * come before the broad comparison with the defaults. The cache is built last, only in the
 * approximate mode, once everything else has passed.
 */
#include "training/online/state.hpp"

#include <string>
#include <utility>

#include "metric/metric.hpp"
#include "objective/factory.hpp"
#include "pool/sized.hpp"
#include "text/cat.hpp"
#include "training/api.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::training::online {

namespace {

using config::TrainingParams;
using objective::ObjectiveId;

// The requirement completes the sentence: needs("device", "device = cpu") reads "in-place updates
// need device = cpu".
Error needs(std::string_view name, std::string_view requirement) {
  return Error::invalid_parameter(name, text::cat("in-place updates need ", requirement));
}

// The parameters whose values in-place updates carry over; every other one
// must stay at its default.
TrainingParams reference_params(const TrainingParams& p) {
  // Starts from the defaults, so a field not copied below is pinned to its default by the
  // comparison in check_update_settings. Copying a further field here lifts that refusal, so it
  // needs support in the update code first.
  TrainingParams r;
  r.booster = p.booster;
  r.nthread = p.nthread;
  r.seed = p.seed;
  r.objective = p.objective;
  r.base_score = p.base_score;
  r.eval_metric = p.eval_metric;
  r.eta = p.eta;
  r.gamma = p.gamma;
  r.max_depth = p.max_depth;
  r.min_child_weight = p.min_child_weight;
  r.max_delta_step = p.max_delta_step;
  r.lambda = p.lambda;
  r.alpha = p.alpha;
  r.tree_method = p.tree_method;
  r.max_bin = p.max_bin;
  r.multi_strategy = p.multi_strategy;
  return r;
}

bool per_row_newton_objective(ObjectiveId id) noexcept {
  switch (id) {
    case ObjectiveId::SquaredError:
    case ObjectiveId::SquaredLogError:
    case ObjectiveId::PseudoHuberError:
    case ObjectiveId::ExpectileError:
    case ObjectiveId::RegLogistic:
    case ObjectiveId::BinaryLogistic:
    case ObjectiveId::BinaryLogitraw:
    case ObjectiveId::BinaryHinge:
    case ObjectiveId::MultiSoftmax:
    case ObjectiveId::MultiSoftprob:
    case ObjectiveId::CountPoisson:
    case ObjectiveId::RegGamma:
    case ObjectiveId::RegTweedie:
    case ObjectiveId::SurvivalAft:
    case ObjectiveId::Distributional:
      return true;
    // An objective not listed above is refused, so a new one stays out until it is added on
    // purpose.
    default:
      return false;
  }
}

// The parameter refusals of steps 2 to 10, in order.
Status check_parameter_steps(const TrainingParams& p) {
  using config::BoosterKind;
  using config::TreeMethod;
  if (p.booster.kind() != BoosterKind::Gbtree) return fail(needs("booster", "booster = gbtree"));
  // Names the refused methods rather than the accepted one; other values pass here, and
  // reference_params copies tree_method, so the later comparison lets them through too.
  if (p.tree_method == TreeMethod::Exact || p.tree_method == TreeMethod::Approx)
    return fail(needs("tree_method", "tree_method = hist"));
  if (p.grow_policy != config::GrowPolicy::Depthwise || p.max_leaves != 0 || p.max_depth == 0)
    return fail(needs("grow_policy",
                      "depth-wise growth with a max_depth and no max_leaves (a node's subtree must "
                      "depend on its rows only)"));
  // Grouped conditions report one parameter name whichever field failed: a colsample_bytree of 0.5
  // is reported under subsample.
  if (p.subsample != 1.0 || p.colsample_bytree != 1.0 || p.colsample_bylevel != 1.0 ||
      p.colsample_bynode != 1.0 || p.sampling_method != config::SamplingMethod::Uniform)
    return fail(needs("subsample", "no row or column sampling (a retrain would draw different samples)"));
  if (p.num_parallel_tree != 1) return fail(needs("num_parallel_tree", "num_parallel_tree = 1"));
  if (p.process_type.type != config::ProcessType::Default)
    return fail(needs("process_type", "process_type = default"));
  if (!p.monotone_constraints.empty() || !p.interaction_constraints.empty())
    return fail(needs("monotone_constraints", "no monotone or interaction constraints"));
  if (p.extra_trees || p.path_smooth != 0.0 || p.linear_tree || p.use_quantized_grad ||
      p.toad_penalty_feature != 0.0 || p.toad_penalty_threshold != 0.0)
    return fail(needs("extra_trees",
                      "no extra_trees, path_smooth, linear_tree, quantized gradients, or reuse "
                      "penalties"));
  if (p.device != config::Device::Cpu) return fail(needs("device", "device = cpu"));
  return {};
}

bool has_categorical_split(const model::BoostedModel& model) noexcept {
  for (const tree::RegTree& t : model.trees())
    for (const tree::Node& n : t.nodes)
      if (!n.is_leaf() && n.is_categorical) return true;
  return false;
}

// Tests the model itself; the parameters and data have passed check_update_settings by now. A
// false result carries no reason, so from_model reports one message for all these cases.
bool eligible(const model::BoostedModel& model, const TrainingParams& params,
              const data::DMatrix& data, bool approximate, double max_delta_step) {
  const objective::ObjectiveSpec& spec = model.objective();
  if (spec.id() == ObjectiveId::Stored || spec.id() == ObjectiveId::Custom) return false;
  if (!(spec == params.objective)) return false;
  // update_approximate reads only base_score[0] and keeps one gradient pair per row, which holds
  // for a single output only.
  if (model.n_outputs != 1 || model.num_parallel_tree != 1) return false;
  // The feature types of the data are checked in check_update_settings; this covers the splits
  // already in the model's trees.
  if (approximate && has_categorical_split(model)) return false;
  if (model.n_features != data.n_cols()) return false;
  // The caller passes the resolved value, not the raw params.max_delta_step, so compare against
  // that one.
  if (model.max_delta_step() != max_delta_step) return false;
  if (model.linear || model.boulevard || model.ebm || model.shrinkage) return false;
  for (const tree::RegTree& t : model.trees())
    if (t.linear || t.size_leaf_vector > 1) return false;
  // Depth equal to max_depth passes: with max_depth = 6, a tree of depth 6 is accepted and one of
  // depth 7 refused.
  if (tree::any_tree_deeper_than(model.trees(), static_cast<std::size_t>(params.max_depth)))
    return false;
  // update_approximate adds each tree's leaf values to a row's margin without a per-tree factor,
  // so differing tree weights would give wrong margins and hence wrong gradients.
  if (model.weights_differ_in(0, model.trees().size())) return false;
  return true;
}

}  // namespace

Status check_update_data(const data::DMatrix& data, std::string_view name) {
  if (!data.labels() || data.n_targets() != 1)
    return fail(Error::invalid_data(name, "in-place updates need one label per row"));
  // update_approximate starts every margin at the base score and hands the objective a view
  // holding labels only, so any of these fields would be silently ignored there.
  if (data.weights() || data.base_margin() || data.group_ptr() || data.label_lower_bound() ||
      data.label_upper_bound() || data.feature_weights())
    return fail(Error::invalid_data(
        name,
        "in-place updates do not support weights, base margins, groups, label bounds, or feature "
        "weights"));
  return {};
}

Status check_update_settings(const TrainingParams& params, const data::DMatrix& data,
                             bool approximate) {
  if (auto ok = params.validate(); !ok) return ok;
  if (auto ok = check_parameter_steps(params); !ok) return ok;
  // Catches whatever check_parameter_steps has no message for: a parameter outside
  // reference_params that differs from its default fails here.
  if (auto ok = TrainingParams::require_same(params, reference_params(params), "params",
                                             "in-place updates support only the settings they "
                                             "are proven sound for");
      !ok)
    return ok;
  if (!per_row_newton_objective(params.objective.id()))
    return fail(needs("objective",
                      "a built-in objective with per-row gradients and Newton-step leaves (not "
                      "ranking, survival:cox, reg:absoluteerror, reg:quantileerror, or a custom "
                      "loss)"));
  // Built only to ask its output count, then dropped: the list above admits multi-class
  // objectives, whose identifier alone does not settle that count.
  auto objective = objective::build_objective_from_params(params, 1);
  if (!objective) return fail(std::move(objective.error()));
  if ((*objective)->n_outputs() != 1) return fail(needs("objective", "a single-output objective"));
  if (auto ok = check_update_data(data, "data"); !ok) return ok;
  // The exact mode skips this, as it retrains and can take categorical features.
  if (approximate) {
    for (std::uint8_t t : data.feature_types())
      if (t != data::kNumericFeature)
        return fail(needs("data",
                          "numerical features in the approximate mode (the exact mode accepts "
                          "categorical ones)"));
  }
  return Trainer::validate(params, data);
}

Result<OnlineModel> OnlineModel::from_model(model::BoostedModel model, const TrainingParams& params,
                                            const data::DMatrix& data, bool approximate,
                                            double tolerance, const util::StopSignal& stop) {
  if (auto ok = check_update_settings(params, data, approximate); !ok) return fail(std::move(ok.error()));
  auto objective = online_objective(params);
  if (!objective) return fail(std::move(objective.error()));
  // The metrics are discarded; building them here makes a bad eval_metric fail now rather than in
  // a later update.
  if (auto metrics = metric::build_metrics(params.eval_metric, **objective); !metrics)
    return fail(std::move(metrics.error()));
  if (!eligible(model, params, data, approximate, resolved_max_delta_step(params)))
    return fail(Error::incompatible_model(
        "model",
        "not a single-output, unweighted, unshrunk, numeric gbtree model (not Boulevard or EBM) "
        "with constant leaves of these parameters and data"));
  // best_iteration counts from zero, so the slice named in the message ends at b + 1: a best
  // iteration of 9 suggests slice(..10, 1), which keeps ten iterations.
  if (model.best_iteration) {
    const std::uint64_t b = *model.best_iteration;
    return fail(Error::incompatible_model(
        "model", text::cat("an early-stopped model (best_iteration ", b, " of ",
                           model.num_boosted_rounds().first,
                           " iterations) is not updatable: slice it to its best iterations first "
                           "(`slice(..",
                           b + 1, ", 1)`)")));
  }
  std::optional<OnlineCache> cache;
  if (approximate) {
    // The build runs in a pool sized by nthread and reads the model by reference, so it must
    // finish before the model is moved into the result below.
    auto built = pool::run_with_nthread(static_cast<std::size_t>(params.nthread), [&] {
      return OnlineCache::build(model, params, data, tolerance, stop);
    });
    if (!built) return fail(std::move(built.error()));
    cache = std::move(*built);
  }
  // The initializers follow the field order of OnlineModel; spare_values is left out and starts
  // default-made, as no update has replaced any data yet. In the exact mode the cache stays empty.
  return OnlineModel{params, approximate, tolerance, std::move(model), data.clone(), std::move(cache)};
}

model::BoostedModel clone_model_with_trees(const model::BoostedModel& model,
                                           std::vector<tree::RegTree> trees) {
  return model.with_trees(std::move(trees));
}

}  // namespace tarnvelde::training::online
