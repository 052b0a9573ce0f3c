/*
 * Exercises `TrainingParams::to_xgboost`, which turns a typed record into a flat JSON object of
 * XGBoost parameter names. The default record is compared in full, other configurations only by
 * their difference from it, and records with no flat form by their error text. The round trip then
 * feeds an export back through `params_from_pairs` and demands the same record and the same text,
 * so export and intake have to change together. Which keys appear depends on the configuration,
 * and a value shared by the objective and a metric has a single key.
 */
#include <gtest/gtest.h>

#include "support/named_objective.hpp"

#include <functional>
#include <memory>
#include <string>

#include "config/compare.hpp"
#include "config/export.hpp"
#include "config/intake.hpp"
#include "config/params_support.hpp"
#include "json/writer.hpp"
#include "objective/objective.hpp"

namespace tarnvelde::config {
namespace {

using metric::MetricId;
using metric::MetricKind;
using objective::DistFamily;
using objective::ObjectiveId;
using objective::ObjectiveSpec;
using testing::list;
using testing::Pairs;
using testing::text_of;

using NamedLoss = tarnvelde::testing::NamedObjective;

// Runs intake and export and returns one string for any outcome. The "intake: " prefix tells a
// configuration that was refused on the way in from one the export refused.
std::string exported(const Pairs& pairs) {
  auto p = params_from_pairs(pairs);
  if (!p) return "intake: " + p.error().to_string();
  auto x = p->to_xgboost();
  return x ? json::to_compact(json::Value(*x)) : x.error().to_string();
}

TEST(ParamsExport, DefaultRecordGivesThe34Keys) {
  auto x = TrainingParams{}.to_xgboost();
  ASSERT_TRUE(x) << text_of(x);
  // Listed in byte order, the order in which the object is walked below. A new key has to be
  // inserted at its sorted place, not appended.
  const char* keys[] = {"alpha", "booster", "colsample_bylevel", "colsample_bynode", "colsample_bytree", "device",
                        "eta", "eval_metric", "extra_trees", "gamma", "grow_policy", "interaction_constraints",
                        "lambda", "linear_tree", "max_bin", "max_depth", "max_leaves", "min_child_weight",
                        "monotone_constraints", "multi_strategy", "nthread", "num_parallel_tree", "objective",
                        "path_smooth", "posterior_sampling", "process_type", "sampling_method", "scale_pos_weight",
                        "seed", "subsample", "toad_penalty_feature", "toad_penalty_threshold", "tree_method",
                        "use_quantized_grad"};
  // Has to be fatal: the loop below indexes `keys` once per exported entry and would run past the
  // array if the export had more entries.
  ASSERT_EQ(x->size(), std::size(keys));
  std::size_t i = 0;
  for (const auto& [k, v] : *x) EXPECT_EQ(k, keys[i++]);
  // The compact text shows the kinds: floats keep their fraction.
  EXPECT_EQ(json::to_compact(json::Value(*x)),
            R"({"alpha":0.0,"booster":"gbtree","colsample_bylevel":1.0,"colsample_bynode":1.0,)"
            R"("colsample_bytree":1.0,"device":"cpu","eta":0.3,"eval_metric":[],"extra_trees":false,"gamma":0.0,)"
            R"("grow_policy":"depthwise","interaction_constraints":[],"lambda":1.0,"linear_tree":false,)"
            R"("max_bin":256,"max_depth":6,"max_leaves":0,"min_child_weight":1.0,"monotone_constraints":[],)"
            R"("multi_strategy":"one_output_per_tree","nthread":0,"num_parallel_tree":1,)"
            R"("objective":"reg:squarederror","path_smooth":0.0,"posterior_sampling":false,)"
            R"("process_type":"default","sampling_method":"uniform","scale_pos_weight":1.0,"seed":0,)"
            R"("subsample":1.0,"toad_penalty_feature":0.0,"toad_penalty_threshold":0.0,"tree_method":"auto",)"
            R"("use_quantized_grad":false})");
  // The text alone cannot settle the number kind, as a signed 256 would print the same.
  EXPECT_TRUE(x->at("max_bin").is_u64());
  EXPECT_TRUE(x->at("eta").is_f64());
}

// The keys of the export that differ from the default record's export,
// compact, in byte order ("-key" for a default key the export lacks).
std::string delta(const Pairs& pairs) {
  // Same steps as `exported`, so a refusal shows up as its text in place of a difference.
  auto p = params_from_pairs(pairs);
  if (!p) return "intake: " + p.error().to_string();
  auto x = p->to_xgboost();
  if (!x) return x.error().to_string();
  // Held by value, because the temporary result it comes from ends with this statement.
  const json::Object base = *TrainingParams{}.to_xgboost();
  std::string out;
  for (const auto& [k, v] : *x) {
    // Equal entries are skipped; what remains is either a key the default lacks or one with
    // another value, and both print as `key=value`.
    auto it = base.find(k);
    if (it != base.end() && it->second == v) continue;
    if (!out.empty()) out += ",";
    out += k + "=" + json::to_compact(v);
  }
  // A second pass is needed because the first walks only the keys of `x`. Dropped keys therefore
  // come last whatever their byte order: for `binary:hinge` the result is
  // `objective="binary:hinge",-scale_pos_weight`.
  for (const auto& [k, v] : base)
    if (!x->count(k)) out += (out.empty() ? "-" : ",-") + k;
  return out;
}

TEST(ParamsExport, KeysFollowTheConfiguration) {
  struct Case {
    Pairs pairs;
    // The full output of `delta`; an empty string means the export equals the default one, as for
    // `reg:linear`, which comes out as the default `reg:squarederror`.
    const char* want;
  };
  // Switches bring their dependent keys along with the defaults filled in: `rank:ndcg` writes 32
  // pairs per sample although none were given, while `rank:xendcg` writes none. An unset optional
  // differs from zero: `max_delta_step` null leaves the key out, 0 writes 0.0. With `langevin`, an
  // unset shrink rate becomes 0.001 with mode "constant", but an explicit 0 is kept and the mode
  // key disappears. A metric can bring a key too, as `mphe` does with `huber_slope`, and a bare
  // `tweedie-nloglik` is written with its power, 1.5.
  const Case cases[] = {
      {{{"objective", "reg:logistic"}}, R"(objective="reg:logistic")"},
      {{{"objective", "binary:hinge"}}, R"(objective="binary:hinge",-scale_pos_weight)"},
      {{{"objective", "multi:softprob"}, {"num_class", 3}}, R"(num_class=3,objective="multi:softprob",-scale_pos_weight)"},
      {{{"objective", "rank:xendcg"}}, R"(objective="rank:xendcg",-scale_pos_weight)"},
      {{{"objective", "rank:ndcg"}},
       R"(lambdarank_num_pair_per_sample=32,objective="rank:ndcg",-scale_pos_weight)"},
      {{{"objective", "dist:gamma"}}, R"(dist_gradient="fisher",objective="dist:gamma",-scale_pos_weight)"},
      {{{"objective", "reg:linear"}}, ""},
      {{{"eval_metric", "mphe"}, {"huber_slope", 2}}, R"(eval_metric=["mphe"],huber_slope=2.0)"},
      {{{"objective", "reg:pseudohubererror"}, {"eval_metric", "mphe"}},
       R"(eval_metric=["mphe"],huber_slope=1.0,objective="reg:pseudohubererror",-scale_pos_weight)"},
      {{{"objective", "survival:aft"}, {"eval_metric", "aft-nloglik"}},
       R"(aft_loss_distribution="normal",aft_loss_distribution_scale=1.0,eval_metric=["aft-nloglik"],)"
       R"(objective="survival:aft",-scale_pos_weight)"},
      {{{"eval_metric", list({"ndcg@5", "tweedie-nloglik@1", "map", "tweedie-nloglik"})}},
       R"(eval_metric=["ndcg@5","tweedie-nloglik@1","map","tweedie-nloglik@1.5"])"},
      {{{"max_delta_step", 0}}, "max_delta_step=0.0"},
      {{{"max_delta_step", nullptr}}, ""},
      {{{"max_delta_step", 0.7}}, "max_delta_step=0.7"},
      {{{"monotone_constraints", "(1,-1,0)"}, {"interaction_constraints", "[[0,2],[1]]"}},
       "interaction_constraints=[[0,2],[1]],monotone_constraints=[1,-1,0]"},
      {{{"langevin", true}, {"model_shrink_rate", 0}}, "langevin=true,model_shrink_rate=0.0"},
      {{{"langevin", true}},
       R"(langevin=true,model_shrink_mode="constant",model_shrink_rate=0.001)"},
      {{{"posterior_sampling", true}}, "posterior_sampling=true"},
      {{{"bagging_by_query", true}, {"subsample", 0.25}, {"objective", "rank:map"}},
       R"(bagging_by_query=true,lambdarank_num_pair_per_sample=32,objective="rank:map",subsample=0.25,)"
       R"(-scale_pos_weight)"},
      {{{"booster", "ebm"}}, "booster=\"ebm\",ebm_bag_fraction=1.0,ebm_boulevard=false,ebm_early_stopping_rounds=0,"
                             "ebm_interactions=0,ebm_outer_bags=1"},
      {{{"booster", "boulevard"}}, R"(booster="boulevard",boulevard_dropout=0.0,boulevard_truncation=0.0)"},
      {{{"process_type", "update"}}, R"(process_type="update",refresh_leaf=true)"},
      {{{"use_quantized_grad", true}},
       "num_grad_quant_bins=4,quant_train_renew_leaf=false,stochastic_rounding=true,use_quantized_grad=true"},
      {{{"extra_trees", true}, {"linear_tree", true}}, "extra_seed=6,extra_trees=true,linear_lambda=0.0,linear_tree=true"},
      {{{"device", "gpu"}}, R"(device="gpu")"},
      {{{"base_score", 0.5}, {"seed", 42}}, "base_score=0.5,seed=42"},
  };
  // The full export is printed on failure, since the difference alone hides the keys that stayed
  // at their defaults.
  for (const Case& c : cases) EXPECT_EQ(delta(c.pairs), c.want) << exported(c.pairs);
}

// Edits a default record directly instead of going through pairs. The intake refuses `metal` and
// an `eta` of 0 itself, so those records would never reach the export that way.
TEST(ParamsExport, Refusals) {
  using Edit = std::function<void(TrainingParams&)>;
  struct Case {
    Edit edit;
    const char* want;
  };
  // The clashes below share one rule: the flat form has one key per parameter, so a metric
  // carrying its own value can be exported only if that value equals the one already set. The
  // error names the metric, the key, the metric's value and the value in place.
  const Case cases[] = {
      // The custom loss is refused before validation runs.
      {[](TrainingParams& p) {
         p.objective = ObjectiveSpec::custom(std::make_shared<NamedLoss>("my_loss"));
         // A second fault, as validation demands `eta` > 0. Seeing the `objective` text instead of
         // the `eta` one is what proves the order.
         p.eta = 0;
       },
       "invalid parameter `objective`: the custom loss `my_loss` has no XGBoost flat form"},
      {[](TrainingParams& p) { p.device = Device::Metal; },
       "invalid parameter `device`: `metal` requires building with the `metal` feature on macOS"},
      {[](TrainingParams& p) { p.eval_metric = {MetricKind::distributional(MetricId::Nll, DistFamily::Normal)}; },
       "invalid parameter `eval_metric`: `nll` of the `dist:normal` family has no flat form with objective "
       "`reg:squarederror` (XGBoost's form takes the family from the `dist:*` objective)"},
      {[](TrainingParams& p) {
         // Having a `dist:*` objective is not enough; its family must also be the metric's, since
         // the flat metric name `crps` carries no family.
         p.objective = ObjectiveSpec::distributional(DistFamily::Gamma, DistGradient::Fisher, std::nullopt);
         p.eval_metric = {MetricKind::distributional(MetricId::Crps, DistFamily::Poisson)};
       },
       "invalid parameter `eval_metric`: `crps` of the `dist:poisson` family has no flat form with objective "
       "`dist:gamma` (XGBoost's form takes the family from the `dist:*` objective)"},
      {[](TrainingParams& p) {
         p.objective = ObjectiveSpec::pseudo_huber(2.0);
         p.eval_metric = {MetricKind::mphe(3.0)};
       },
       "invalid parameter `eval_metric`: `mphe` reads `huber_slope` = 3.0 in XGBoost's flat form, which the "
       "configuration sets to 2.0"},
      // A later metric meets the pair an earlier one implied.
      {[](TrainingParams& p) {
         // `rmse` brings no key, the first `mphe` puts `huber_slope` at 2.0, and the second asks
         // for 3.0 and is refused. The objective here takes no slope, so the 2.0 in the message
         // comes from the earlier metric.
         p.eval_metric = {MetricKind::plain(MetricId::Rmse), MetricKind::mphe(2.0), MetricKind::mphe(3.0)};
       },
       "invalid parameter `eval_metric`: `mphe` reads `huber_slope` = 3.0 in XGBoost's flat form, which the "
       "configuration sets to 2.0"},
      {[](TrainingParams& p) {
         // Alphas are compared as whole lists, so [0.5] clashes with [0.1,0.9].
         p.objective = ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, {0.1, 0.9});
         p.eval_metric = {MetricKind::with_alphas(MetricId::Quantile, {0.5})};
       },
       "invalid parameter `eval_metric`: `quantile` reads `quantile_alpha` = [0.5] in XGBoost's flat form, which "
       "the configuration sets to [0.1,0.9]"},
      {[](TrainingParams& p) {
         // Both scales are 1.0, leaving the distribution as the only clash and so the key the
         // message has to name.
         p.objective = ObjectiveSpec::aft(1.0, AftDistribution::Normal);
         p.eval_metric = {MetricKind::aft(1.0, AftDistribution::Logistic)};
       },
       "invalid parameter `eval_metric`: `aft-nloglik` reads `aft_loss_distribution` = \"logistic\" in XGBoost's "
       "flat form, which the configuration sets to \"normal\""},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so that one edit cannot leak into the next.
    TrainingParams p;
    c.edit(p);
    EXPECT_EQ(text_of(p.to_xgboost()), c.want);
  }
  // Equal implied values pass.
  TrainingParams p;
  // The counterpart of the quantile clash above: the same two alphas on both sides fit into one
  // `quantile_alpha` key.
  p.objective = ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, {0.1, 0.9});
  p.eval_metric = {MetricKind::with_alphas(MetricId::Quantile, {0.1, 0.9})};
  EXPECT_TRUE(p.to_xgboost());
}

// Goes from pairs to record to flat object, then through the same steps again starting from the
// flat object. The export has to be readable by the intake, and exporting a second time must
// change nothing.
TEST(ParamsExport, SurvivesIntakeAndComparison) {
  // Values away from their defaults expose a lost key: if the export dropped `ebm_outer_bags` 4,
  // the intake would fill in 1 and the comparison would fail. Entries such as a bare `langevin`
  // test the opposite, that values the export fills in are accepted when they come back as
  // explicit settings. The power 1.23456789 checks that a number inside a metric name keeps its
  // digits.
  const Pairs configs[] = {
      {{"booster", "dart"}, {"rate_drop", 0.1}, {"skip_drop", 0.5}, {"one_drop", true}},
      {{"booster", "boulevard"}, {"boulevard_truncation", 2.5}, {"boulevard_dropout", 0.2}, {"eta", 0.5}},
      {{"booster", "boulevard"}, {"num_parallel_tree", 4}, {"eta", 1.0}},
      {{"booster", "ebm"}, {"ebm_early_stopping_rounds", 10}, {"ebm_early_stopping_tolerance", 1e-4},
       {"ebm_bag_fraction", 0.8}, {"ebm_outer_bags", 4}, {"ebm_interactions", 3}},
      {{"booster", "ebm"}, {"ebm_boulevard", true}},
      {{"langevin", true}},
      {{"langevin", true}, {"diffusion_temperature", 500}, {"model_shrink_rate", 0}},
      {{"langevin", true}, {"model_shrink_rate", 0.05}, {"model_shrink_mode", "decreasing"}},
      {{"posterior_sampling", true}},
      {{"posterior_sampling", true}, {"langevin", true}},
      {{"objective", "rank:ndcg"}, {"bagging_by_query", true}, {"subsample", 0.5},
       {"lambdarank_num_pair_per_sample", 8}},
      {{"objective", "binary:logistic"}, {"pos_bagging_fraction", 0.5}, {"scale_pos_weight", 3}},
      {{"objective", "survival:aft"}, {"eval_metric", "aft-nloglik"}, {"aft_loss_distribution", "logistic"},
       {"aft_loss_distribution_scale", 2}},
      {{"objective", "dist:gamma"}, {"dist_split_direction", "cyclic"}, {"dist_gradient", "natural"},
       {"multi_strategy", "multi_output_tree"}, {"eval_metric", list({"nll", "crps"})}},
      {{"eval_metric", list({"ndcg@5", "tweedie-nloglik@1.23456789", "map"})}},
      {{"objective", "reg:tweedie"}, {"tweedie_variance_power", 1.2}, {"eval_metric", "tweedie-nloglik"}},
      {{"objective", "reg:quantileerror"}, {"quantile_alpha", list({0.1, 0.5, 0.9})}, {"eval_metric", "quantile"}},
      {{"eval_metric", list({"mphe", "expectile"})}, {"huber_slope", 0.5}, {"expectile_alpha", 0.3}},
      {{"objective", "multi:softprob"}, {"num_class", 5}, {"eval_metric", "mlogloss"}},
      {{"process_type", "update"}, {"refresh_leaf", false}},
      {{"use_quantized_grad", true}, {"num_grad_quant_bins", 16}, {"quant_train_renew_leaf", true}},
      {{"extra_trees", true}, {"extra_seed", 9}, {"linear_tree", true}, {"linear_lambda", 0.25}},
      {{"max_delta_step", 0}, {"base_score", 0.25}, {"monotone_constraints", list({1, 0, -1})},
       {"interaction_constraints", "[[0, 1], [2]]"}, {"grow_policy", "lossguide"}, {"max_leaves", 31}},
      {{"grow_policy", "symmetric"}, {"max_depth", 8}, {"device", "gpu"}, {"tree_method", "hist"}},
      {{"max_delta_step", 0.7}, {"seed", 12345}, {"nthread", 3}, {"toad_penalty_feature", 0.1}},
  };
  for (const Pairs& config : configs) {
    auto original = params_from_pairs(config);
    ASSERT_TRUE(original) << text_of(original);
    auto flat = original->to_xgboost();
    ASSERT_TRUE(flat) << text_of(flat);
    const std::string text = json::to_compact(json::Value(*flat));
    Pairs again;
    // The pairs now come in key order and include the defaults, so the intake must accept each
    // exported key, empty lists too, without relying on the order the user wrote.
    for (const auto& [k, v] : *flat) again.emplace_back(k, v);
    auto back = params_from_pairs(again);
    ASSERT_TRUE(back) << text << "\n" << text_of(back);
    // `text_of` gives "<ok>" for success, so a mismatch prints the error from `require_same`
    // together with the flat text.
    EXPECT_EQ(text_of(TrainingParams::require_same(*back, *original, "params", "round trip")), "<ok>") << text;
    auto flat_again = back->to_xgboost();
    ASSERT_TRUE(flat_again);
    // Comparing the texts as well covers number kinds and key presence in the output itself,
    // beyond what `require_same` looks at in the records.
    EXPECT_EQ(json::to_compact(json::Value(*flat_again)), text);
  }
}

TEST(ParamsExport, MetricNames) {
  // A cutoff of 0 stands for no cutoff and leaves the `@k` suffix off. The tweedie power is always
  // written, and a whole number loses its fraction there: 1.0 gives "@1", unlike the "1.0" of a
  // JSON value.
  const MetricKind metrics[] = {MetricKind::ranking(MetricId::Ndcg, 5), MetricKind::tweedie(1.0),
                                MetricKind::ranking(MetricId::Map, 0), MetricKind::tweedie(1.23456789),
                                MetricKind::plain(MetricId::Auc)};
  EXPECT_EQ(eval_metric_names(metrics), (std::vector<std::string>{"ndcg@5", "tweedie-nloglik@1", "map",
                                                                  "tweedie-nloglik@1.23456789", "auc"}));
}

}  // namespace
}  // namespace tarnvelde::config
