/*
 * Flattens a training parameter record into one JSON object of XGBoost-style keys, and fails when
 * the record holds something that form cannot carry. Objective parameters come first, by way of
 * OBJECTIVE_PARAM_TABLE, into a list of name and value pairs; the metrics then add what they
 * imply, and may repeat a listed value but not contradict it. The object is filled only after
 * these tests, so a failure never yields a partial one. Optional groups of the record become
 * flags, or keys that are left out.
 */
#include "config/export.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "json/writer.hpp"
#include "config/objective_params.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::config {

namespace {

using metric::MetricId;
using metric::MetricKind;
using objective::ObjectiveId;

// JSON has no spelling for NaN or infinity, so a non-finite number is replaced by an empty value.
json::Value float_value(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

json::Value float_list(const std::vector<double>& values) {
  json::Array out;
  out.reserve(values.size());
  for (double v : values) out.push_back(float_value(v));
  return json::Value(std::move(out));
}

using PairList = std::vector<std::pair<std::string_view, json::Value>>;

// The pairs a metric implies, in order.
PairList implied_pairs(const MetricKind& m) {
  PairList out;
  // The accessors are tried in turn and one branch at most runs, so a metric gives no pair, one
  // pair, or the two AFT pairs that belong together.
  if (auto slope = m.slope()) {
    out.emplace_back("huber_slope", float_value(*slope));
  } else if (const auto* alphas = m.alphas()) {
    // Both alpha metrics share one accessor, so the id has to decide the key.
    out.emplace_back(m.id() == MetricId::Quantile ? "quantile_alpha" : "expectile_alpha", float_list(*alphas));
  } else if (const auto* aft = m.aft_params()) {
    out.emplace_back("aft_loss_distribution", json::Value(enum_name(aft->distribution)));
    out.emplace_back("aft_loss_distribution_scale", float_value(aft->scale));
  }
  return out;
}

}  // namespace

std::vector<std::string> eval_metric_names(std::span<const MetricKind> metrics) {
  std::vector<std::string> out;
  out.reserve(metrics.size());
  for (const MetricKind& m : metrics) {
    if (auto rho = m.rho())
      out.push_back(text::cat("tweedie-nloglik@", text::format_f64(*rho)));
    else
      out.push_back(m.name());
  }
  return out;
}

Result<json::Object> TrainingParams::to_xgboost() const {
  const TrainingParams& p = *this;

  // 1. A custom loss has no flat form, whatever else the record holds.
  if (p.objective.id() == ObjectiveId::Custom) {
    return fail(Error::invalid_parameter(
        "objective", text::cat("the custom loss `", p.objective.name(), "` has no XGBoost flat form")));
  }
  // 2.
  if (auto st = p.validate(); !st) return fail(std::move(st.error()));

  // 3. The parameters the objective reads.
  const auto op = objective::ObjectiveParams::from_spec(p.objective);
  PairList pairs;
  for (const ObjectiveParamRow& row : OBJECTIVE_PARAM_TABLE) {
    if (!row.is_read_by(p.objective.id())) continue;
    // An unset direction is skipped here because value_of has no name to give for it.
    if (row.form == ParamExportForm::OptionalName && !op.dist_split_direction) continue;
    pairs.emplace_back(row.name, row.value_of(op));
  }

  // 4. The parameters the metrics imply, which must agree with the list.
  for (const MetricKind& m : p.eval_metric) {
    // The flat form does not name a metric's family, so a reader can only take it from the
    // objective. Equal families therefore pass without adding a pair.
    if (auto family = m.family()) {
      const auto own = p.objective.family();
      if (!own || !(*own == *family)) {
        return fail(Error::invalid_parameter(
            "eval_metric",
            text::cat("`", m.name(), "` of the `", family->name(), "` family has no flat form with objective `",
                      p.objective.name(), "` (XGBoost's form takes the family from the `dist:*` objective)")));
      }
      continue;
    }
    for (auto& [name, value] : implied_pairs(m)) {
      bool listed = false;
      // The search also covers pairs added by earlier metrics, so two metrics can clash with each
      // other. Under an objective that reads no alpha, a quantile metric at [0.5] adds
      // quantile_alpha, and a second one at [0.1, 0.9] then fails against it.
      for (const auto& [have_name, have_value] : pairs) {
        if (have_name != name) continue;
        listed = true;
        if (!(have_value == value)) {
          return fail(Error::invalid_parameter(
              "eval_metric", text::cat("`", m.name(), "` reads `", name, "` = ", json::to_compact(value),
                                       " in XGBoost's flat form, which the configuration sets to ",
                                       json::to_compact(have_value))));
        }
        break;
      }
      if (!listed) pairs.emplace_back(name, std::move(value));
    }
  }

  // 5. The keys.
  json::Object out;
  auto put = [&out](std::string_view key, json::Value v) { out.insert_or_assign(std::string(key), std::move(v)); };

  put("booster", json::Value(enum_name(p.booster.kind())));
  if (const auto* d = p.booster.dart_settings()) {
    put("rate_drop", float_value(d->rate_drop));
    put("skip_drop", float_value(d->skip_drop));
    put("one_drop", json::Value(d->one_drop));
  }
  if (const auto* b = p.booster.boulevard_settings()) {
    put("boulevard_dropout", float_value(b->boulevard_dropout));
    // An absent truncation is written as 0.0, so this key is there whenever the boulevard settings
    // are.
    put("boulevard_truncation", float_value(b->boulevard_truncation.value_or(0.0)));
  }
  if (const auto* e = p.booster.ebm_settings()) {
    put("ebm_interactions", json::Value(e->ebm_interactions));
    put("ebm_outer_bags", json::Value(e->ebm_outer_bags));
    put("ebm_bag_fraction", float_value(e->ebm_bag_fraction));
    put("ebm_boulevard", json::Value(e->ebm_boulevard));
    // Zero rounds stands for no early stopping, and the tolerance key is then left out.
    put("ebm_early_stopping_rounds",
        json::Value(e->ebm_early_stopping ? e->ebm_early_stopping->rounds : std::uint64_t{0}));
    if (e->ebm_early_stopping) put("ebm_early_stopping_tolerance", float_value(e->ebm_early_stopping->tolerance));
  }
  put("nthread", json::Value(p.nthread));
  put("seed", json::Value(p.seed));
  put("device", json::Value(enum_name(p.device)));
  put("objective", json::Value(p.objective.name()));
  for (auto& [name, value] : pairs) put(name, std::move(value));
  // Without a base score the key is missing rather than null, which keeps "not set" apart from a
  // value.
  if (p.base_score) put("base_score", float_value(*p.base_score));
  {
    json::Array names;
    for (std::string& n : eval_metric_names(p.eval_metric)) names.emplace_back(std::move(n));
    put("eval_metric", json::Value(std::move(names)));
  }
  put("eta", float_value(p.eta));
  put("gamma", float_value(p.gamma));
  put("max_depth", json::Value(p.max_depth));
  put("max_leaves", json::Value(p.max_leaves));
  put("min_child_weight", float_value(p.min_child_weight));
  // Three cases stay distinct: unset writes no key, set without a bound writes 0.0, and a bound
  // writes itself.
  if (!p.max_delta_step.is_unset()) put("max_delta_step", float_value(p.max_delta_step.bound_value().value_or(0.0)));
  // With query bagging the fraction lives in bagging_by_query, and p.subsample is not exported. A
  // bagging_by_query of 0.5 becomes the flag true and a subsample of 0.5.
  if (p.bagging_by_query) {
    put("bagging_by_query", json::Value(true));
    put("subsample", float_value(*p.bagging_by_query));
  } else {
    put("subsample", float_value(p.subsample));
  }
  put("colsample_bytree", float_value(p.colsample_bytree));
  put("colsample_bylevel", float_value(p.colsample_bylevel));
  put("colsample_bynode", float_value(p.colsample_bynode));
  put("lambda", float_value(p.lambda));
  put("alpha", float_value(p.alpha));
  put("tree_method", json::Value(enum_name(p.tree_method)));
  put("grow_policy", json::Value(enum_name(p.grow_policy)));
  put("max_bin", json::Value(p.max_bin));
  {
    json::Array dirs;
    dirs.reserve(p.monotone_constraints.size());
    for (MonotoneDirection d : p.monotone_constraints) {
      // This reverses monotone_names of the intake: increasing, none, decreasing becomes 1, 0, -1.
      const std::int64_t v = d == MonotoneDirection::Increasing ? 1 : d == MonotoneDirection::Decreasing ? -1 : 0;
      dirs.emplace_back(v);
    }
    put("monotone_constraints", json::Value(std::move(dirs)));
  }
  {
    json::Array sets;
    sets.reserve(p.interaction_constraints.size());
    for (const auto& set : p.interaction_constraints) {
      json::Array inner;
      inner.reserve(set.size());
      for (std::uint32_t f : set) inner.emplace_back(static_cast<std::uint64_t>(f));
      sets.emplace_back(std::move(inner));
    }
    put("interaction_constraints", json::Value(std::move(sets)));
  }
  put("num_parallel_tree", json::Value(p.num_parallel_tree));
  put("sampling_method", json::Value(enum_name(p.sampling_method)));
  if (p.balanced_bagging) {
    put("pos_bagging_fraction", float_value(p.balanced_bagging->pos_bagging_fraction));
    put("neg_bagging_fraction", float_value(p.balanced_bagging->neg_bagging_fraction));
  }
  put("multi_strategy", json::Value(enum_name(p.multi_strategy)));
  put("process_type", json::Value(enum_name(p.process_type.type)));
  if (p.process_type.is_update()) put("refresh_leaf", json::Value(p.process_type.refresh_leaf));
  // The flag is written either way and the seed only when there is one. linear_tree and
  // use_quantized_grad below follow the same pattern.
  put("extra_trees", json::Value(p.extra_trees.has_value()));
  if (p.extra_trees) put("extra_seed", json::Value(*p.extra_trees));
  put("path_smooth", float_value(p.path_smooth));
  put("linear_tree", json::Value(p.linear_tree.has_value()));
  if (p.linear_tree) put("linear_lambda", float_value(*p.linear_tree));
  put("use_quantized_grad", json::Value(p.use_quantized_grad.has_value()));
  if (const auto& q = p.use_quantized_grad) {
    put("num_grad_quant_bins", json::Value(q->num_grad_quant_bins));
    put("stochastic_rounding", json::Value(q->stochastic_rounding));
    put("quant_train_renew_leaf", json::Value(q->quant_train_renew_leaf));
  }
  put("toad_penalty_feature", float_value(p.toad_penalty_feature));
  put("toad_penalty_threshold", float_value(p.toad_penalty_threshold));
  // Unlike the flags above, langevin is written only when on; no false is ever put.
  if (p.langevin) {
    put("langevin", json::Value(true));
    if (p.langevin->diffusion_temperature) put("diffusion_temperature", float_value(*p.langevin->diffusion_temperature));
  }
  // A shrink record wins. Without one, Langevin without posterior sampling still gets an explicit
  // rate of 0.0, with no mode, so that the lack of shrinkage is stated and not left to a missing
  // key. With posterior sampling the key stays out.
  if (p.model_shrink) {
    put("model_shrink_rate", float_value(p.model_shrink->rate));
    put("model_shrink_mode", json::Value(enum_name(p.model_shrink->mode)));
  } else if (p.langevin && !p.posterior_sampling) {
    put("model_shrink_rate", json::Value(0.0));
  }
  put("posterior_sampling", json::Value(p.posterior_sampling));
  return out;
}

}  // namespace tarnvelde::config
