/*
 * Checks how name and value pairs become a TrainingParams record or an error. Pairs go to built(),
 * which gathers them into one map, reads that into ParamSettings and folds the result with
 * from_settings. The tests cover the defaults, the exact text of refusals, and the folded record
 * for accepted settings, where several inputs can end up in one field. The last test covers
 * checked_buffer_size, which has to cope with class counts that validation lets through without a
 * cap. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <new>

#include "config/params.hpp"
#include "config/params_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::config {
namespace {

using testing::built;
using testing::list;
using testing::Pairs;
using testing::text_of;
using objective::ObjectiveId;

using ::tarnvelde::testing::kInf64;

// An empty pair list still goes through from_map and from_settings, so these are the values a
// setting takes when the user leaves it out. A default that is changed on purpose has to be
// changed here too.
TEST(ParamsRecord, EmptySettingsGiveTheDefaults) {
  auto r = built({});
  ASSERT_TRUE(r) << text_of(r);
  const TrainingParams& p = *r;
  EXPECT_EQ(p.booster.kind(), BoosterKind::Gbtree);
  EXPECT_EQ(p.objective.id(), ObjectiveId::SquaredError);
  EXPECT_EQ(p.objective.scale_pos_weight(), 1.0);
  EXPECT_EQ(p.eta, 0.3);
  EXPECT_EQ(p.gamma, 0.0);
  EXPECT_EQ(p.max_depth, 6u);
  EXPECT_EQ(p.max_leaves, 0u);
  EXPECT_EQ(p.min_child_weight, 1.0);
  // The four sampling fractions and lambda share the default 1.0, so one loop covers them. A
  // failure prints the value but not which of the five it came from.
  for (double v : {p.subsample, p.colsample_bytree, p.colsample_bylevel, p.colsample_bynode, p.lambda})
    EXPECT_EQ(v, 1.0);
  EXPECT_EQ(p.alpha, 0.0);
  EXPECT_EQ(p.max_bin, 256u);
  EXPECT_EQ(p.num_parallel_tree, 1u);
  EXPECT_EQ(p.seed, 0u);
  EXPECT_EQ(p.nthread, 0u);
  EXPECT_EQ(p.tree_method, TreeMethod::Auto);
  EXPECT_EQ(p.grow_policy, GrowPolicy::Depthwise);
  EXPECT_EQ(p.device, Device::Cpu);
  EXPECT_EQ(p.sampling_method, SamplingMethod::Uniform);
  EXPECT_EQ(p.multi_strategy, MultiStrategy::OneOutputPerTree);
  EXPECT_FALSE(p.process_type.is_update());
  // Unset is a state of its own. A given 0 folds to unbounded instead, as the max_delta_step cases
  // further down show.
  EXPECT_TRUE(p.max_delta_step.is_unset());
  EXPECT_TRUE(p.eval_metric.empty() && p.monotone_constraints.empty() && p.interaction_constraints.empty());
  // An optional field counts as true when it holds a value, so one expression covers optionals and
  // plain flags alike. If it fails, the message does not say which of them was on.
  EXPECT_FALSE(p.base_score || p.balanced_bagging || p.bagging_by_query || p.extra_trees || p.linear_tree ||
               p.use_quantized_grad || p.langevin || p.model_shrink || p.posterior_sampling);
  // The default-constructed record is the same configuration.
  EXPECT_TRUE(TrainingParams::require_same(p, TrainingParams{}, "params", "x"));
}

// Pins the full error text for settings that have no reader under the chosen objective, booster or
// switch, and for values out of range. A setting counts as given whatever its value: `one_drop`
// set to false without dart is refused just like a nonzero `rate_drop`.
TEST(ParamsRecord, RefusesSettingsNothingReads) {
  struct Case {
    // The pairs are inserted in turn and a repeated name overwrites the earlier one, so each name
    // should appear once per case.
    Pairs pairs;
    const char* want;
  };
  // A case that tests a range must first switch on whatever reads the setting, because otherwise
  // the "applies only with" error comes back instead. For example, `rate_drop` 1.5 is given with
  // `booster=dart`, and the infinite tolerance comes with 5 stopping rounds. Cases without an
  // `objective` run with the default, which is why their texts name `reg:squarederror`.
  const Case cases[] = {
      {{{"num_class", 3}},
       "invalid parameter `num_class`: applies only to `multi:softmax` and `multi:softprob`; nothing reads it "
       "with objective `reg:squarederror`"},
      {{{"huber_slope", 2.0}, {"eval_metric", list({"rmse"})}},
       "invalid parameter `huber_slope`: applies only to `reg:pseudohubererror` and the `mphe` metric; nothing "
       "reads it with objective `reg:squarederror`"},
      // Given as its default still counts.
      {{{"scale_pos_weight", 1.0}, {"objective", "count:poisson"}},
       "invalid parameter `scale_pos_weight`: applies only to `reg:squarederror`, `reg:gamma`, `reg:logistic`, "
       "`binary:logistic`, and `binary:logitraw`; nothing reads it with objective `count:poisson`"},
      {{{"lambdarank_num_pair_per_sample", 8}, {"objective", "rank:xendcg"}},
       "invalid parameter `lambdarank_num_pair_per_sample`: applies only to the `rank:*` objectives; nothing reads "
       "it with objective `rank:xendcg`"},
      // The applicability test runs before the entries are parsed.
      {{{"quantile_alpha", list({0.5})}, {"eval_metric", list({"quantile@1"})}},
       "invalid parameter `quantile_alpha`: applies only to `reg:quantileerror` and the `quantile` metric; nothing "
       "reads it with objective `reg:squarederror`"},
      // Objective parameters come before the companion rows.
      {{{"num_class", 3}, {"rate_drop", 0.1}},
       "invalid parameter `num_class`: applies only to `multi:softmax` and `multi:softprob`; nothing reads it "
       "with objective `reg:squarederror`"},
      {{{"objective", "Reg:linear"}}, "unknown objective `Reg:linear`"},
      {{{"objective", "reg:linear "}}, "unknown objective `reg:linear `"},
      {{{"objective", "multi:softmax"}}, "invalid parameter `num_class`: multiclass objectives require num_class >= 2"},
      {{{"eval_metric", list({"nll"})}},
       "invalid parameter `eval_metric`: `nll` scores predicted distributions and needs a `dist:*` objective"},
      {{{"one_drop", false}}, "invalid parameter `one_drop`: applies only with `booster=dart`"},
      {{{"rate_drop", 0.1}, {"booster", "gblinear"}}, "invalid parameter `rate_drop`: applies only with `booster=dart`"},
      {{{"boulevard_truncation", 0}}, "invalid parameter `boulevard_truncation`: applies only with `booster=boulevard`"},
      {{{"ebm_boulevard", false}, {"booster", "boulevard"}},
       "invalid parameter `ebm_boulevard`: applies only with `booster=ebm`"},
      {{{"booster", "ebm"}, {"ebm_early_stopping_rounds", 0}, {"ebm_early_stopping_tolerance", 0.1}},
       "invalid parameter `ebm_early_stopping_tolerance`: applies only with `ebm_early_stopping_rounds > 0`"},
      {{{"refresh_leaf", true}}, "invalid parameter `refresh_leaf`: applies only with `process_type=update`"},
      {{{"extra_seed", 3}, {"extra_trees", false}}, "invalid parameter `extra_seed`: applies only with `extra_trees=true`"},
      {{{"linear_lambda", 0.5}}, "invalid parameter `linear_lambda`: applies only with `linear_tree=true`"},
      {{{"stochastic_rounding", true}},
       "invalid parameter `stochastic_rounding`: applies only with `use_quantized_grad=true`"},
      {{{"diffusion_temperature", 5.0}}, "invalid parameter `diffusion_temperature`: applies only with `langevin=true`"},
      {{{"model_shrink_mode", "constant"}, {"model_shrink_rate", 0}},
       "invalid parameter `model_shrink_mode`: applies only with a `model_shrink_rate` other than 0"},
      {{{"booster", "dart"}, {"rate_drop", 1.5}}, "invalid parameter `rate_drop`: must be in [0, 1], got 1.5"},
      {{{"booster", "boulevard"}, {"boulevard_dropout", 1}},
       "invalid parameter `boulevard_dropout`: must be in [0, 1), got 1"},
      {{{"booster", "ebm"}, {"ebm_early_stopping_rounds", 5}, {"ebm_early_stopping_tolerance", kInf64},
        {"ebm_bag_fraction", 0.5}},
       "invalid parameter `ebm_early_stopping_tolerance`: must be finite, got inf"},
      {{{"booster", "ebm"}, {"ebm_outer_bags", 1025}}, "invalid parameter `ebm_outer_bags`: must be in [1, 1024], got 1025"},
      {{{"linear_tree", true}, {"linear_lambda", -1}}, "invalid parameter `linear_lambda`: must be >= 0, got -1"},
      {{{"use_quantized_grad", true}, {"num_grad_quant_bins", 128}},
       "invalid parameter `num_grad_quant_bins`: must be in [2, 127], got 128"},
      {{{"use_quantized_grad", true}, {"num_grad_quant_bins", 1}},
       "invalid parameter `num_grad_quant_bins`: must be in [2, 127], got 1"},
      {{{"pos_bagging_fraction", 0.0}}, "invalid parameter `pos_bagging_fraction`: must be in (0, 1], got 0"},
      {{{"bagging_by_query", true}},
       "invalid parameter `bagging_by_query`: needs `subsample` < 1, the fraction of queries kept each round, got 1"},
      {{{"bagging_by_query", true}, {"subsample", 0}},
       "invalid parameter `bagging_by_query`: the fraction of queries kept must be in (0, 1), got 0"},
      {{{"posterior_sampling", true}, {"langevin", false}},
       "invalid parameter `langevin`: `posterior_sampling` requires Langevin boosting; leave `langevin` unset or true"},
      {{{"posterior_sampling", true}, {"model_shrink_rate", 0}},
       "invalid parameter `model_shrink_rate`: is derived by `posterior_sampling` (constant, 1 / (2 * rows)); leave "
       "it unset"},
      {{{"langevin", true}, {"diffusion_temperature", 0}},
       "invalid parameter `diffusion_temperature`: must be > 0, got 0"},
      {{{"model_shrink_rate", -0.5}},
       "invalid parameter `model_shrink_rate`: must be > 0 (leave model shrinkage unset for none), got -0.5"},
      {{{"model_shrink_rate", 1}, {"model_shrink_mode", "decreasing"}},
       "invalid parameter `model_shrink_rate`: must be in (0, 1) in the decreasing mode, got 1"},
  };
  // text_of turns a success into "<ok>", so settings that are wrongly accepted show up as a text
  // mismatch and the loop still goes on to the remaining cases.
  for (const Case& c : cases) EXPECT_EQ(text_of(built(c.pairs)), c.want);
}

// Checks the record fields that accepted settings end up in. Many inputs do not map one to one: a
// neutral value can leave a field empty, one setting can fill in another, and a value can move to
// a different field.
TEST(ParamsRecord, FoldsGivenSettingsIntoTheRecord) {
  struct Case {
    // Label for the trace, since the callbacks themselves do not say which case failed.
    const char* what;
    Pairs pairs;
    // Runs only once the record has been built, so it may read the fields directly. Different
    // cases look at different fields, hence a callback rather than one expected value.
    std::function<void(const TrainingParams&)> check;
  };
  // Neutral values fold to an empty field. Both bagging fractions at 1, or one at 1 with the other
  // left out, give no balanced bagging, while 0.5 for the positive side alone gives the pair (0.5,
  // 1.0). A `max_delta_step` of 0 or -0 means unbounded, null means unset, and 0.7 is kept as a
  // bound.
  const Case cases[] = {
      {"multiclass", {{"num_class", 3}, {"objective", "multi:softprob"}},
       [](const TrainingParams& p) { EXPECT_EQ(p.objective.num_class(), 3u); }},
      {"reg:linear", {{"objective", "reg:linear"}},
       [](const TrainingParams& p) { EXPECT_EQ(p.objective.name(), "reg:squarederror"); }},
      {"mphe reads huber_slope", {{"huber_slope", 2.0}, {"eval_metric", list({"mphe"})}},
       [](const TrainingParams& p) {
         // The size is checked before indexing. A failed ASSERT returns from this lambda only, so
         // the loop continues with the next case.
         ASSERT_EQ(p.eval_metric.size(), 1u);
         // The slope reaches the metric although the objective is still the default one. Without
         // the `mphe` entry the same `huber_slope` would be refused.
         EXPECT_EQ(p.eval_metric[0].slope(), 2.0);
       }},
      {"dart", {{"booster", "dart"}, {"one_drop", false}, {"rate_drop", 0.25}},
       [](const TrainingParams& p) {
         // The settings of a booster kind are tested for presence before they are dereferenced.
         ASSERT_TRUE(p.booster.dart_settings());
         EXPECT_EQ(p.booster.dart_settings()->rate_drop, 0.25);
         EXPECT_FALSE(p.booster.dart_settings()->one_drop);
       }},
      {"update", {{"process_type", "update"}},
       [](const TrainingParams& p) { EXPECT_EQ(p.process_type, Process::update(true)); }},
      {"update without refresh", {{"process_type", "update"}, {"refresh_leaf", false}},
       [](const TrainingParams& p) { EXPECT_EQ(p.process_type, Process::update(false)); }},
      {"ebm stopping", {{"booster", "ebm"}, {"ebm_early_stopping_rounds", 5}, {"ebm_bag_fraction", 0.5}},
       [](const TrainingParams& p) {
         ASSERT_TRUE(p.booster.ebm_settings());
         // Only the number of rounds was given, so the tolerance 1e-5 is the default that comes
         // with it.
         EXPECT_EQ(p.booster.ebm_settings()->ebm_early_stopping, (EbmEarlyStopping{5, 1e-5}));
       }},
      {"boulevard truncation zero", {{"booster", "boulevard"}, {"boulevard_truncation", 0.0}},
       [](const TrainingParams& p) { EXPECT_FALSE(p.booster.boulevard_settings()->boulevard_truncation); }},
      {"boulevard truncation", {{"booster", "boulevard"}, {"boulevard_truncation", 2.5}},
       [](const TrainingParams& p) { EXPECT_EQ(p.booster.boulevard_settings()->boulevard_truncation, 2.5); }},
      {"shrink rate zero", {{"model_shrink_rate", 0}},
       [](const TrainingParams& p) { EXPECT_FALSE(p.model_shrink); }},
      {"langevin alone", {{"langevin", true}},
       [](const TrainingParams& p) {
         EXPECT_EQ(p.langevin, Langevin{});
         // Langevin boosting brings constant shrinkage at rate 0.001 along, even though no
         // `model_shrink_rate` was given.
         EXPECT_EQ(p.model_shrink, (ModelShrink{0.001, ShrinkMode::Constant}));
       }},
      {"langevin with zero rate", {{"langevin", true}, {"model_shrink_rate", 0}},
       [](const TrainingParams& p) {
         // An explicit rate of 0 removes the shrinkage that langevin would bring by itself, and
         // leaves langevin on. That is why a given 0 must stay distinct from a rate left out.
         EXPECT_TRUE(p.langevin);
         EXPECT_FALSE(p.model_shrink);
       }},
      {"langevin and posterior", {{"langevin", true}, {"posterior_sampling", true}},
       [](const TrainingParams& p) {
         EXPECT_TRUE(p.langevin);
         // With posterior sampling the 0.001 default is not filled in. The refusal text for
         // `model_shrink_rate` gives the reason: the rate is derived as 1 / (2 * rows), which for
         // 1000 rows would be 0.0005.
         EXPECT_FALSE(p.model_shrink);
       }},
      {"posterior alone", {{"posterior_sampling", true}},
       [](const TrainingParams& p) {
         // Posterior sampling leaves the langevin field empty, yet langevin_on() is true. Code
         // that needs to know whether langevin is active has to ask langevin_on(), not test the
         // field.
         EXPECT_FALSE(p.langevin);
         EXPECT_FALSE(p.model_shrink);
         EXPECT_TRUE(p.langevin_on());
       }},
      {"temperature", {{"langevin", true}, {"diffusion_temperature", 50}},
       [](const TrainingParams& p) { EXPECT_EQ(p.langevin->diffusion_temperature, 50.0); }},
      {"query bagging", {{"bagging_by_query", true}, {"subsample", 0.5}},
       [](const TrainingParams& p) {
         // The fraction 0.5 moves from `subsample` into `bagging_by_query`, and `subsample` goes
         // back to 1.0. The record thus holds the fraction in one place, as the share of queries
         // rather than rows.
         EXPECT_EQ(p.bagging_by_query, 0.5);
         EXPECT_EQ(p.subsample, 1.0);
       }},
      {"bagging pair (1, 1)", {{"pos_bagging_fraction", 1.0}, {"neg_bagging_fraction", 1.0}},
       [](const TrainingParams& p) { EXPECT_FALSE(p.balanced_bagging); }},
      {"one fraction 1", {{"neg_bagging_fraction", 1}},
       [](const TrainingParams& p) { EXPECT_FALSE(p.balanced_bagging); }},
      {"one fraction", {{"pos_bagging_fraction", 0.5}},
       [](const TrainingParams& p) { EXPECT_EQ(p.balanced_bagging, (BalancedBagging{0.5, 1.0})); }},
      {"max_delta_step 0", {{"max_delta_step", 0}},
       [](const TrainingParams& p) { EXPECT_EQ(p.max_delta_step, MaxDeltaStep::unbounded()); }},
      {"max_delta_step -0", {{"max_delta_step", -0.0}},
       [](const TrainingParams& p) { EXPECT_EQ(p.max_delta_step, MaxDeltaStep::unbounded()); }},
      {"max_delta_step null", {{"max_delta_step", nullptr}},
       [](const TrainingParams& p) { EXPECT_TRUE(p.max_delta_step.is_unset()); }},
      {"max_delta_step bound", {{"max_delta_step", 0.7}},
       [](const TrainingParams& p) { EXPECT_EQ(p.max_delta_step, MaxDeltaStep::bound(0.7)); }},
      {"quant bins 2", {{"use_quantized_grad", true}, {"num_grad_quant_bins", 2}},
       [](const TrainingParams& p) { EXPECT_EQ(p.use_quantized_grad, (QuantizedGrad{2, true, false})); }},
      {"quant bins 127", {{"use_quantized_grad", true}, {"num_grad_quant_bins", 127}, {"stochastic_rounding", false}},
       [](const TrainingParams& p) { EXPECT_EQ(p.use_quantized_grad, (QuantizedGrad{127, false, false})); }},
      {"linear lambda -0", {{"linear_tree", true}, {"linear_lambda", -0.0}},
       [](const TrainingParams& p) {
         ASSERT_TRUE(p.linear_tree);
         // -0.0 compares equal to 0.0, so an equality check could not tell whether the sign was
         // kept. The value also passes the `>= 0` range check.
         EXPECT_TRUE(std::signbit(*p.linear_tree));
       }},
      {"extra trees", {{"extra_trees", true}}, [](const TrainingParams& p) { EXPECT_EQ(p.extra_trees, 6u); }},
      {"extra trees off", {{"extra_trees", false}}, [](const TrainingParams& p) { EXPECT_FALSE(p.extra_trees); }},
      {"base score null", {{"base_score", nullptr}}, [](const TrainingParams& p) { EXPECT_FALSE(p.base_score); }},
      {"base score", {{"base_score", 0.5}}, [](const TrainingParams& p) { EXPECT_EQ(p.base_score, 0.5); }},
      {"constraints move over", {{"monotone_constraints", list({"none", "decreasing"})},
                                 {"interaction_constraints", list({list({0, 2}), list({})})}},
       [](const TrainingParams& p) {
         EXPECT_EQ(p.monotone_constraints,
                   (std::vector<MonotoneDirection>{MonotoneDirection::None, MonotoneDirection::Decreasing}));
         // The empty inner set survives as an entry of its own.
         EXPECT_EQ(p.interaction_constraints, (std::vector<std::vector<std::uint32_t>>{{0, 2}, {}}));
       }},
  };
  for (const Case& c : cases) {
    // Adds the label to any failure below, including those raised inside the callback.
    SCOPED_TRACE(c.what);
    auto r = built(c.pairs);
    // Unlike an ASSERT inside a callback, this one leaves the whole test, so the later cases do
    // not run after a refusal.
    ASSERT_TRUE(r) << text_of(r);
    c.check(*r);
  }
}

// Sizes are products of 64-bit counts, and a wrapped product would give a buffer that is far too
// small. With 16 rows and 2^62 classes the true product is 2^66, which wraps to 0 in 64 bits, so
// it has to throw.
TEST(ParamsRecord, BufferSizesFailWithBadAllocInsteadOfWrapping) {
  EXPECT_EQ(checked_buffer_size(1000, 3), 3000u);
  // Zero rows need no space however large the other factor is, so this must not throw.
  EXPECT_EQ(checked_buffer_size(0, std::numeric_limits<std::uint64_t>::max()), 0u);
  // 2^20 times 2^10 is 2^30. The third argument, 4, does not multiply the returned value.
  EXPECT_EQ(checked_buffer_size(1u << 20, 1u << 10, 4), std::size_t{1} << 30);
  // A huge class count validates (there is no cap) ...
  auto r = built({{"objective", "multi:softprob"}, {"num_class", std::uint64_t{1} << 62}});
  ASSERT_TRUE(r) << text_of(r);
  // Validation accepts the count, so code that sizes buffers from a valid record still has to go
  // through checked_buffer_size.
  EXPECT_TRUE(r->validate());
  // ... and sizing rows x that count fails as an allocation would.
  EXPECT_THROW(checked_buffer_size(16, *r->objective.num_class(), 4), std::bad_alloc);
  // Half the maximum is 2^63 - 1, and three times that passes 2^64. It would wrap to 2^63 - 3,
  // which is nonzero and looks plausible, so testing for a zero result would not catch it.
  EXPECT_THROW(checked_buffer_size(3, std::numeric_limits<std::uint64_t>::max() / 2), std::bad_alloc);
  // This product fits in 64 bits and still throws, so the limit is on the size itself and not just
  // on wrapping.
  EXPECT_THROW(checked_buffer_size(1, std::numeric_limits<std::uint64_t>::max()), std::bad_alloc);
}

}  // namespace
}  // namespace tarnvelde::config
