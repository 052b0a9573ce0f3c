/*
 * Table-driven checks of which training parameter sets `validate` accepts and which failure it
 * reports first. A table row holds an edit that turns a default `TrainingParams` into the state
 * under test, and the exact text expected back. `run` applies the edit to a fresh object,
 * validates it and compares the texts, so rows share no parameter state and can be reordered
 * freely. Since one failure is reported per call, rows that break several rules also pin the order
 * of the checks. The tables move from single-value ranges to rules between settings, then to rules
 * of particular boosters.
 */
#include <gtest/gtest.h>

#include "support/named_objective.hpp"

#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "config/params_support.hpp"
#include "config/validate.hpp"
#include "objective/objective.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::config::validate_test {
namespace {

using objective::ObjectiveId;
using objective::ObjectiveSpec;
using testing::text_of;

using ::tarnvelde::testing::kNaN64;
using ::tarnvelde::testing::kInf64;

using NamedLoss = tarnvelde::testing::NamedObjective;

using Edit = std::function<void(TrainingParams&)>;

// One table row. Because the comparison is on the whole text, rewording a message or printing a
// number differently fails the row just as a changed rule does.
struct Case {
  // Printed only when the row fails. All rows share one assertion line in `run`, so this label is
  // what tells them apart.
  const char* what;
  // Receives parameters at their defaults and changes only what the case needs. Anything it leaves
  // alone is validated at its default, so a changed default can alter the result of a row that
  // never mentions that parameter.
  Edit edit;
  std::string want;  // "<ok>" or the first failure's text
};

// Runs a table from top to bottom. The edits may hold references to helper lambdas in the calling
// test, which is fine because they are all called before this returns.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Built inside the loop so that nothing set by one row carries over to the next. With a shared
    // object, the `eta` NaN of an early row would hide the failures expected by later ones.
    TrainingParams p;
    c.edit(p);
    // `EXPECT_EQ` rather than `ASSERT_EQ` lets the remaining rows run after a mismatch, so one run
    // shows every row affected by a change.
    EXPECT_EQ(text_of(p.validate()), c.want) << c.what;
  }
}

// Builds the failure text for a value that is positive and finite as a double but becomes zero or
// infinity when narrowed to `float`. The caller passes the value already spelled out, because the
// message prints it in plain decimal digits without an exponent.
std::string f32_positive(const char* name, const std::string& v) {
  return std::string("invalid parameter `") + name + "`: must stay positive and finite in f32, got " + v;
}

// The 1 stands in the 46th decimal place, after 45 zeros. The smallest positive `float` is about
// 1.4e-45, and 1e-46 is less than half of that, so narrowing rounds it to zero.
const std::string kTiny = "0." + std::string(45, '0') + "1";  // 1e-46
// A 1 followed by 39 zeros. The largest finite `float` is about 3.4e38, so this value overflows to
// infinity when narrowed, although a double holds it easily.
const std::string kHuge = "1" + std::string(39, '0');         // 1e39

// Checks the limits of single values and, in a few rows, which failure comes first. NaN must be
// refused although it compares false with everything, so a check written as `x <= 0` would let it
// through. Negative zero passes where zero does, since -0.0 >= 0 holds.
TEST(ParamsValidate, ScalarRangesInOrder) {
  // `eta` and a step bound must stay above zero in `float`, so 1e-46 fails for them, while `gamma`
  // may round to zero and accepts the same value. A `subsample` of 0 has its own message, whereas
  // all three column fractions may be 0. The tree count limits are inclusive: 65536 passes and
  // 65537 fails. With a NaN `lambda` and an `alpha` of -1, the text names `lambda`. A reuse
  // penalty conflict is reported under `toad_penalty_feature` even when only the threshold was
  // set.
  run({
      {"defaults", [](TrainingParams&) {}, "<ok>"},
      {"eta 0", [](TrainingParams& p) { p.eta = 0; }, "invalid parameter `eta`: must be > 0, got 0"},
      {"eta NaN", [](TrainingParams& p) { p.eta = kNaN64; }, "invalid parameter `eta`: must be > 0, got NaN"},
      {"eta inf", [](TrainingParams& p) { p.eta = kInf64; }, "invalid parameter `eta`: must be > 0, got inf"},
      {"eta 1e-46", [](TrainingParams& p) { p.eta = 1e-46; }, f32_positive("eta", kTiny)},
      {"eta 1e39", [](TrainingParams& p) { p.eta = 1e39; }, f32_positive("eta", kHuge)},
      {"gamma -0", [](TrainingParams& p) { p.gamma = -0.0; }, "<ok>"},
      {"gamma NaN", [](TrainingParams& p) { p.gamma = kNaN64; }, "invalid parameter `gamma`: must be >= 0, got NaN"},
      {"gamma 1e39", [](TrainingParams& p) { p.gamma = 1e39; },
       "invalid parameter `gamma`: must stay finite in f32, got " + kHuge},
      {"gamma 1e-46", [](TrainingParams& p) { p.gamma = 1e-46; }, "<ok>"},
      {"min_child_weight -1", [](TrainingParams& p) { p.min_child_weight = -1; },
       "invalid parameter `min_child_weight`: must be >= 0, got -1"},
      {"bound 0", [](TrainingParams& p) { p.max_delta_step = MaxDeltaStep::bound(0); },
       "invalid parameter `max_delta_step`: a bound must be > 0 (no bound is `MaxDeltaStep::Unbounded`), got 0"},
      {"bound 1e-46", [](TrainingParams& p) { p.max_delta_step = MaxDeltaStep::bound(1e-46); },
       f32_positive("max_delta_step", kTiny)},
      {"unbounded", [](TrainingParams& p) { p.max_delta_step = MaxDeltaStep::unbounded(); }, "<ok>"},
      {"lambda NaN beats alpha", [](TrainingParams& p) { p.lambda = kNaN64; p.alpha = -1; },
       "invalid parameter `lambda`: must be >= 0, got NaN"},
      {"alpha -0", [](TrainingParams& p) { p.alpha = -0.0; }, "<ok>"},
      {"alpha 1e39", [](TrainingParams& p) { p.alpha = 1e39; },
       "invalid parameter `alpha`: must stay finite in f32, got " + kHuge},
      {"subsample 0", [](TrainingParams& p) { p.subsample = 0; }, "invalid parameter `subsample`: must be > 0"},
      {"subsample 1.5", [](TrainingParams& p) { p.subsample = 1.5; },
       "invalid parameter `subsample`: must be in [0, 1], got 1.5"},
      {"colsample 0", [](TrainingParams& p) { p.colsample_bytree = 0; p.colsample_bylevel = 0; p.colsample_bynode = 0; },
       "<ok>"},
      {"colsample_bynode -0.1", [](TrainingParams& p) { p.colsample_bynode = -0.1; },
       "invalid parameter `colsample_bynode`: must be in [0, 1], got -0.1"},
      {"penalty threshold", [](TrainingParams& p) { p.toad_penalty_threshold = -1; },
       "invalid parameter `toad_penalty_threshold`: must be >= 0, got -1"},
      {"penalty gblinear", [](TrainingParams& p) { p.booster = Booster::gblinear(); p.toad_penalty_threshold = 0.5; },
       "invalid parameter `toad_penalty_feature`: reuse penalties need a tree booster (`gbtree` or `dart`)"},
      {"penalty symmetric", [](TrainingParams& p) { p.grow_policy = GrowPolicy::Symmetric; p.toad_penalty_feature = 1; },
       "invalid parameter `toad_penalty_feature`: reuse penalties are not supported with `extra_trees`, "
       "`path_smooth`, or `grow_policy=symmetric`"},
      {"num_parallel_tree 0", [](TrainingParams& p) { p.num_parallel_tree = 0; },
       "invalid parameter `num_parallel_tree`: must be in [1, 65536], got 0"},
      {"num_parallel_tree 65536", [](TrainingParams& p) { p.num_parallel_tree = 65536; }, "<ok>"},
      {"num_parallel_tree 65537", [](TrainingParams& p) { p.num_parallel_tree = 65537; },
       "invalid parameter `num_parallel_tree`: must be in [1, 65536], got 65537"},
      {"base score NaN", [](TrainingParams& p) { p.base_score = kNaN64; },
       "invalid parameter `base_score`: must be finite"},
  });
}

// Covers the device rules, the split direction of distributional objectives and the names of
// custom losses. A setting the GPU cannot handle is reported under `device`, not under the setting
// itself, so the `Exact` and `Approx` rows expect the same text.
TEST(ParamsValidate, DeviceObjectiveAndForestSize) {
  // Rows use this either directly as their edit, to show that the GPU alone is accepted, or as a
  // first step before adding one conflicting setting. The second kind captures it by reference, so
  // it has to outlive the call to `run`.
  const auto gpu = [](TrainingParams& p) { p.device = Device::Gpu; };
  run({
      {"metal", [](TrainingParams& p) { p.device = Device::Metal; },
       "invalid parameter `device`: `metal` requires building with the `metal` feature on macOS"},
      // Metal is refused before anything after it.
      {"metal and forest", [](TrainingParams& p) { p.device = Device::Metal; p.num_parallel_tree = 0; },
       "invalid parameter `device`: `metal` requires building with the `metal` feature on macOS"},
      {"gpu", gpu, "<ok>"},
      {"gpu exact", [&](TrainingParams& p) { gpu(p); p.tree_method = TreeMethod::Exact; },
       "invalid parameter `device`: `gpu` requires `tree_method = hist` (or `auto`)"},
      {"gpu approx", [&](TrainingParams& p) { gpu(p); p.tree_method = TreeMethod::Approx; },
       "invalid parameter `device`: `gpu` requires `tree_method = hist` (or `auto`)"},
      {"gpu quantized", [&](TrainingParams& p) { gpu(p); p.use_quantized_grad = QuantizedGrad{}; },
       "invalid parameter `device`: `gpu` does not support `use_quantized_grad`"},
      {"gpu gblinear", [&](TrainingParams& p) { gpu(p); p.booster = Booster::gblinear(); },
       "invalid parameter `device`: `gpu` needs a tree booster (`gbtree` or `dart`)"},
      {"gpu update", [&](TrainingParams& p) { gpu(p); p.process_type = Process::update(true); },
       "invalid parameter `device`: `gpu` does not support `process_type = update` (refresh grows no trees)"},
      {"split direction one output",
       [](TrainingParams& p) {
         // The split direction is stored in the objective, but whether it is allowed depends on
         // `multi_strategy`. That is left at its default here, so there are no shared trees for
         // the direction to apply to and the row must fail.
         p.objective = ObjectiveSpec::distributional(objective::DistFamily::Normal, DistGradient::Fisher,
                                                     DistSplitDirection::Random);
       },
       "invalid parameter `dist_split_direction`: chooses the structure of shared trees and needs "
       "`multi_strategy=multi_output_tree`"},
      {"split direction multi output",
       [](TrainingParams& p) {
         p.objective = ObjectiveSpec::distributional(objective::DistFamily::Normal, DistGradient::Fisher,
                                                     DistSplitDirection::Random);
         // The only difference from the row before. With the same objective, shared trees are
         // enough to make the split direction valid, which shows that the earlier failure came
         // from the strategy and not from the distribution or its gradient.
         p.multi_strategy = MultiStrategy::MultiOutputTree;
       },
       "<ok>"},
      {"custom named built-in",
       [](TrainingParams& p) { p.objective = ObjectiveSpec::custom(std::make_shared<NamedLoss>("reg:squarederror")); },
       "invalid parameter `objective`: the custom loss is named `reg:squarederror`, a built-in objective's name, "
       "as which a saved model would reload; rename the loss"},
      // Known although its defaults fail their check.
      {"custom named multi:softmax",
       [](TrainingParams& p) { p.objective = ObjectiveSpec::custom(std::make_shared<NamedLoss>("multi:softmax")); },
       "invalid parameter `objective`: the custom loss is named `multi:softmax`, a built-in objective's name, as "
       "which a saved model would reload; rename the loss"},
      {"custom own name",
       [](TrainingParams& p) { p.objective = ObjectiveSpec::custom(std::make_shared<NamedLoss>("my_loss")); }, "<ok>"},
  });
}

// Covers settings that `gblinear` cannot honour and the size limits of the growth policies. A
// setting without effect on a linear model is refused rather than ignored, so a caller finds out
// that a request such as row subsampling would do nothing.
TEST(ParamsValidate, GblinearAndGrowthRules) {
  const auto linear = [](TrainingParams& p) { p.booster = Booster::gblinear(); };
  // Rows that add nothing else to this rely on the default `max_depth` being within 1 to 16. If
  // that default moved outside the range, they would start to fail on depth instead of on the rule
  // they are meant to show.
  const auto symmetric = [](TrainingParams& p) { p.grow_policy = GrowPolicy::Symmetric; };
  // With two column fractions lowered, the text names `colsample_bylevel`, so that one is checked
  // before `colsample_bynode`. A `max_depth` of 0 means no limit: lossguide growth then needs
  // `max_leaves`, and 8 is enough, while symmetric growth refuses 0 outright and refuses
  // `max_leaves` as well. Its depth range includes 16 and stops before 17.
  run({
      {"gblinear", linear, "<ok>"},
      {"gblinear forest", [&](TrainingParams& p) { linear(p); p.num_parallel_tree = 2; },
       "invalid parameter `num_parallel_tree`: gblinear grows no trees, so it cannot grow forests; must be 1"},
      {"gblinear subsample", [&](TrainingParams& p) { linear(p); p.subsample = 0.5; },
       "invalid parameter `subsample`: gblinear updates from every row and does not subsample; must be 1"},
      {"gblinear sampling", [&](TrainingParams& p) { linear(p); p.sampling_method = SamplingMethod::GradientBased; },
       "invalid parameter `sampling_method`: gblinear does not sample rows; `gradient_based` needs a tree booster"},
      {"gblinear colsample", [&](TrainingParams& p) { linear(p); p.colsample_bylevel = 0.5; p.colsample_bynode = 0.5; },
       "invalid parameter `colsample_bylevel`: gblinear updates every feature and does not sample columns; must be 1"},
      {"gblinear monotone none", [&](TrainingParams& p) { linear(p); p.monotone_constraints = {MonotoneDirection::None}; },
       "<ok>"},
      {"gblinear monotone",
       [&](TrainingParams& p) {
         linear(p);
         // What counts is the presence of a real direction, not the length of the list. The row
         // above passes with a lone `None`; here the second entry, `Decreasing`, is enough to have
         // the whole list refused.
         p.monotone_constraints = {MonotoneDirection::None, MonotoneDirection::Decreasing};
       },
       "invalid parameter `monotone_constraints`: gblinear does not apply monotone constraints"},
      {"gblinear interactions", [&](TrainingParams& p) { linear(p); p.interaction_constraints = {{}}; },
       "invalid parameter `interaction_constraints`: gblinear does not apply interaction constraints"},
      {"max_bin 1", [](TrainingParams& p) { p.max_bin = 1; }, "invalid parameter `max_bin`: must be >= 2, got 1"},
      {"lossguide unbounded",
       [](TrainingParams& p) { p.grow_policy = GrowPolicy::Lossguide; p.max_depth = 0; },
       "invalid parameter `max_leaves`: lossguide growth needs a bound: set max_leaves or max_depth"},
      {"lossguide leaves",
       [](TrainingParams& p) { p.grow_policy = GrowPolicy::Lossguide; p.max_depth = 0; p.max_leaves = 8; }, "<ok>"},
      {"symmetric gblinear", [&](TrainingParams& p) { linear(p); symmetric(p); },
       "invalid parameter `grow_policy`: `symmetric` growth needs a tree booster (`gbtree` or `dart`)"},
      {"symmetric no limit", [&](TrainingParams& p) { symmetric(p); p.max_depth = 0; },
       "invalid parameter `max_depth`: symmetric growth needs a max_depth in 1..=16, got no limit"},
      {"symmetric 17", [&](TrainingParams& p) { symmetric(p); p.max_depth = 17; },
       "invalid parameter `max_depth`: symmetric growth needs a max_depth in 1..=16, got 17"},
      {"symmetric 16", [&](TrainingParams& p) { symmetric(p); p.max_depth = 16; }, "<ok>"},
      {"symmetric leaves", [&](TrainingParams& p) { symmetric(p); p.max_leaves = 4; },
       "invalid parameter `max_leaves`: symmetric growth sizes trees by max_depth; leave max_leaves unset"},
  });
}

// Covers shared multi-output trees, quantized gradients and the two bagging modes that replace
// plain row subsampling. The bagging modes depend on the objective, need a tree booster and
// exclude each other, so the helpers below set up a valid combination first and the rows then
// spoil it.
TEST(ParamsValidate, MultiOutputQuantizedAndBagging) {
  const auto multi = [](TrainingParams& p) { p.multi_strategy = MultiStrategy::MultiOutputTree; };
  const auto quant = [](TrainingParams& p) { p.use_quantized_grad = QuantizedGrad{}; };
  // A valid query bagging setup: a ranking objective together with a query fraction of one half.
  // Both parts are needed, as the regression row shows by setting the fraction alone and being
  // refused.
  const auto ranked = [](TrainingParams& p) {
    p.objective = ObjectiveSpec::ranking(ObjectiveId::RankNdcg, 32);
    p.bagging_by_query = 0.5;
  };
  // A valid class-balanced setup. The binary objective is required, because the fractions apply to
  // positive and negative rows separately; the regression row sets the same fractions without it
  // and is refused.
  const auto balanced = [](TrainingParams& p) {
    p.objective = ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0);
    p.balanced_bagging = BalancedBagging{0.5, 1.0};
  };
  // Adding balanced fractions to `ranked` breaks two rules, since a ranking objective is not
  // binary either. The expected text names `bagging_by_query`, so the conflict between the two
  // modes is checked before the objective that balanced bagging needs. In the same way, quantized
  // training combined with multi-output trees is reported under `use_quantized_grad`.
  run({
      {"multi symmetric", [&](TrainingParams& p) { multi(p); p.grow_policy = GrowPolicy::Symmetric; },
       "invalid parameter `grow_policy`: `symmetric` growth is not supported with `multi_strategy=multi_output_tree`"},
      {"multi penalty", [&](TrainingParams& p) { multi(p); p.toad_penalty_feature = 0.1; },
       "invalid parameter `toad_penalty_feature`: reuse penalties are not supported with "
       "`multi_strategy=multi_output_tree`"},
      {"quantized exact", [&](TrainingParams& p) { quant(p); p.tree_method = TreeMethod::Exact; },
       "invalid parameter `use_quantized_grad`: quantized training needs a tree booster with `tree_method` hist, "
       "approx or auto"},
      {"quantized multi", [&](TrainingParams& p) { quant(p); multi(p); },
       "invalid parameter `use_quantized_grad`: quantized training grows one-output trees only"},
      {"quantized symmetric", [&](TrainingParams& p) { quant(p); p.grow_policy = GrowPolicy::Symmetric; },
       "invalid parameter `use_quantized_grad`: quantized training is not supported with `grow_policy=symmetric`"},
      {"renewal smoothing",
       [](TrainingParams& p) {
         // Leaf renewal has to be on for this rule to apply, and the failure is reported under
         // `quant_train_renew_leaf` rather than `path_smooth`. The Langevin table uses the same
         // initializer to reach its own renewal rule.
         p.use_quantized_grad = QuantizedGrad{4, true, true};
         p.path_smooth = 1;
       },
       "invalid parameter `quant_train_renew_leaf`: leaf renewal is not supported with `path_smooth`"},
      {"query bagging", ranked, "<ok>"},
      {"query bagging gblinear", [&](TrainingParams& p) { ranked(p); p.booster = Booster::gblinear(); },
       "invalid parameter `bagging_by_query`: query bagging needs a tree booster: `gblinear` samples no rows"},
      {"query bagging regression", [](TrainingParams& p) { p.bagging_by_query = 0.5; },
       "invalid parameter `bagging_by_query`: query bagging needs a `rank:*` objective, not `reg:squarederror`"},
      {"query bagging dist",
       [](TrainingParams& p) {
         p.bagging_by_query = 0.5;
         p.objective = ObjectiveSpec::distributional(objective::DistFamily::Normal, DistGradient::Fisher, std::nullopt);
       },
       "invalid parameter `bagging_by_query`: query bagging needs a `rank:*` objective, not `dist:normal`"},
      {"query bagging custom",
       [](TrainingParams& p) {
         p.bagging_by_query = 0.5;
         // The message quotes the name the loss gives itself. Containing the word "rank" does not
         // help: only objectives of the built-in `rank:*` family qualify, so `my_rank` is refused
         // like any other loss.
         p.objective = ObjectiveSpec::custom(std::make_shared<NamedLoss>("my_rank"));
       },
       "invalid parameter `bagging_by_query`: query bagging needs a `rank:*` objective, not `my_rank`"},
      {"query and balanced", [&](TrainingParams& p) { ranked(p); p.balanced_bagging = BalancedBagging{0.5, 0.5}; },
       "invalid parameter `bagging_by_query`: query bagging is not supported together with class-balanced bagging"},
      {"query subsample", [&](TrainingParams& p) { ranked(p); p.subsample = 0.5; },
       "invalid parameter `subsample`: query bagging replaces `subsample` with its query fraction; leave it at 1"},
      {"query gradient based", [&](TrainingParams& p) { ranked(p); p.sampling_method = SamplingMethod::GradientBased; },
       "invalid parameter `sampling_method`: query bagging keeps whole queries; `gradient_based` is not supported "
       "with it"},
      {"balanced", balanced, "<ok>"},
      {"balanced regression", [](TrainingParams& p) { p.balanced_bagging = BalancedBagging{0.5, 1.0}; },
       "invalid parameter `pos_bagging_fraction`: balanced bagging needs a `binary:*` objective, not "
       "`reg:squarederror`"},
      {"balanced gblinear", [&](TrainingParams& p) { balanced(p); p.booster = Booster::gblinear(); },
       "invalid parameter `pos_bagging_fraction`: balanced bagging needs a tree booster: `gblinear` samples no rows"},
      {"balanced subsample", [&](TrainingParams& p) { balanced(p); p.subsample = 0.8; },
       "invalid parameter `subsample`: balanced bagging replaces `subsample` (LightGBM ignores `bagging_fraction` "
       "then); leave it at 1"},
      {"balanced gradient", [&](TrainingParams& p) { balanced(p); p.sampling_method = SamplingMethod::GradientBased; },
       "invalid parameter `sampling_method`: balanced bagging samples uniformly within each class; `gradient_based` "
       "is not supported with it"},
  });
}

// Covers extra trees, linear leaves and path smoothing. Symmetric growth separates the last two:
// it refuses smoothing but accepts linear leaves.
TEST(ParamsValidate, SplitExtras) {
  run({
      {"negative smoothing", [](TrainingParams& p) { p.path_smooth = -1; },
       "invalid parameter `path_smooth`: must be >= 0, got -1"},
      {"extra and linear exact",
       [](TrainingParams& p) {
         p.extra_trees = 6;
         // Zero does not mean off here. Assigning any value turns linear leaves on, and off is the
         // unset state, which is why the next row is refused with `gblinear` although it also
         // assigns 0.0. This row breaks the tree method rule for both features, and the text shows
         // that `extra_trees` is checked first.
         p.linear_tree = 0.0;
         p.tree_method = TreeMethod::Exact;
       },
       "invalid parameter `extra_trees`: requires the histogram tree builder (`tree_method` `hist`, `approx` or "
       "`auto`)"},
      {"linear gblinear", [](TrainingParams& p) { p.linear_tree = 0.0; p.booster = Booster::gblinear(); },
       "invalid parameter `linear_tree`: requires a tree booster (`gbtree` or `dart`)"},
      {"smoothing multi", [](TrainingParams& p) { p.path_smooth = 2; p.multi_strategy = MultiStrategy::MultiOutputTree; },
       "invalid parameter `path_smooth`: is not supported with `multi_strategy=multi_output_tree`"},
      {"smoothing symmetric", [](TrainingParams& p) { p.path_smooth = 2; p.grow_policy = GrowPolicy::Symmetric; },
       "invalid parameter `path_smooth`: is not supported with `grow_policy=symmetric` (level-wise split search)"},
      {"linear symmetric", [](TrainingParams& p) { p.linear_tree = 0.5; p.grow_policy = GrowPolicy::Symmetric; },
       "<ok>"},
  });
}

// Covers Langevin noise, model shrinkage and posterior sampling, which derives the settings of the
// other two. Because of that, giving a temperature or a shrink rate along with
// `posterior_sampling` is refused, and posterior sampling is held to the Langevin rules: its
// `update` row fails under `langevin` although the row never sets that field.
TEST(ParamsValidate, LangevinAndShrinkage) {
  // A valid pair of noise and constant shrinkage. At the default `eta` of 0.3 the shrink
  // coefficient is 1 - 0.001 * 0.3 = 0.9997, well above zero, so rows built on this fail only
  // through what they add.
  const auto langevin = [](TrainingParams& p) {
    p.langevin = Langevin{};
    p.model_shrink = ModelShrink{0.001, ShrinkMode::Constant};
  };
  // The noise scale is sqrt(2 / (eta * temperature)). With `eta` 0.3, a temperature of 0 gives
  // infinity and 1e-300 gives about 2.58e150, finite as a double but far too large for `float`; a
  // temperature of -1 gives NaN. Constant shrinkage needs 1 - rate * eta above zero: 4 * 0.25
  // leaves exactly 0 and fails, while 3.9 * 0.25 leaves 0.025 and passes. Decreasing shrinkage is
  // not bound by this, so 0.9 * 2 = 1.8 is accepted.
  run({
      {"langevin", langevin, "<ok>"},
      {"temperature 0", [](TrainingParams& p) { p.langevin = Langevin{0.0}; },
       "invalid parameter `diffusion_temperature`: gives a Langevin noise scale sqrt(2 / (eta * "
       "diffusion_temperature)) that is not a finite, positive f32: inf for eta 3e-1 and temperature 0e0"},
      {"temperature tiny", [](TrainingParams& p) { p.langevin = Langevin{1e-300}; },
       "invalid parameter `diffusion_temperature`: gives a Langevin noise scale sqrt(2 / (eta * "
       "diffusion_temperature)) that is not a finite, positive f32: 2.5819888974716113e150 for eta 3e-1 and "
       "temperature 1e-300"},
      {"temperature negative", [](TrainingParams& p) { p.langevin = Langevin{-1.0}; p.eta = 0.025; },
       "invalid parameter `diffusion_temperature`: gives a Langevin noise scale sqrt(2 / (eta * "
       "diffusion_temperature)) that is not a finite, positive f32: NaN for eta 2.5e-2 and temperature -1e0"},
      {"posterior", [](TrainingParams& p) { p.posterior_sampling = true; }, "<ok>"},
      {"posterior temperature", [](TrainingParams& p) { p.posterior_sampling = true; p.langevin = Langevin{5.0}; },
       "invalid parameter `diffusion_temperature`: is derived by `posterior_sampling` (the training row count); "
       "leave it unset"},
      {"posterior shrink",
       [](TrainingParams& p) { p.posterior_sampling = true; p.model_shrink = ModelShrink{0.1, ShrinkMode::Constant}; },
       "invalid parameter `model_shrink_rate`: is derived by `posterior_sampling` (constant, 1 / (2 * rows)); leave "
       "it unset"},
      {"shrink product 1", [](TrainingParams& p) { p.model_shrink = ModelShrink{4, ShrinkMode::Constant}; p.eta = 0.25; },
       "invalid parameter `model_shrink_rate`: the constant shrink coefficient 1 - model_shrink_rate * eta must "
       "stay positive, got rate 4 with eta 0.25"},
      {"shrink product below 1",
       [](TrainingParams& p) { p.model_shrink = ModelShrink{3.9, ShrinkMode::Constant}; p.eta = 0.25; }, "<ok>"},
      {"shrink decreasing large product",
       [](TrainingParams& p) { p.model_shrink = ModelShrink{0.9, ShrinkMode::Decreasing}; p.eta = 2; }, "<ok>"},
      {"langevin dart", [&](TrainingParams& p) { langevin(p); p.booster = Booster::dart({}); },
       "invalid parameter `langevin`: requires `booster = gbtree`"},
      {"shrink dart",
       [](TrainingParams& p) {
         // Shrinkage is set without Langevin so that the booster failure is reported under
         // `model_shrink_rate`. The row before sets both, and there the text names `langevin`,
         // which is therefore checked first.
         p.model_shrink = ModelShrink{0.1, ShrinkMode::Constant};
         p.booster = Booster::dart({});
       },
       "invalid parameter `model_shrink_rate`: requires `booster = gbtree`"},
      {"posterior update", [](TrainingParams& p) { p.posterior_sampling = true; p.process_type = Process::update(true); },
       "invalid parameter `langevin`: is not supported with `process_type = update` (refresh grows no trees)"},
      {"langevin forest", [&](TrainingParams& p) { langevin(p); p.num_parallel_tree = 2; },
       "invalid parameter `langevin`: requires `num_parallel_tree = 1`"},
      {"langevin monotone", [&](TrainingParams& p) { langevin(p); p.monotone_constraints = {MonotoneDirection::Increasing}; },
       "invalid parameter `langevin`: is not supported with monotone constraints"},
      {"langevin linear", [&](TrainingParams& p) { langevin(p); p.linear_tree = 0.0; },
       "invalid parameter `langevin`: is not supported with `linear_tree` or `path_smooth`"},
      {"langevin renewal", [&](TrainingParams& p) { langevin(p); p.use_quantized_grad = QuantizedGrad{4, true, true}; },
       "invalid parameter `langevin`: is not supported with `quant_train_renew_leaf` (the Langevin leaf "
       "re-estimation would replace the renewed leaves)"},
      {"langevin gradient sampling full rows",
       [&](TrainingParams& p) { langevin(p); p.sampling_method = SamplingMethod::GradientBased; }, "<ok>"},
      {"langevin gradient sampling",
       [&](TrainingParams& p) {
         langevin(p);
         p.sampling_method = SamplingMethod::GradientBased;
         // Needed for the failure. The row above uses the same sampling method with all rows kept
         // and is accepted, since the conflict concerns row probabilities and these matter only
         // once rows are dropped.
         p.subsample = 0.5;
       },
       "invalid parameter `langevin`: is not supported with `sampling_method = gradient_based` (the noise would "
       "distort its row probabilities)"},
  });
}

// Covers the Boulevard booster, whose inference needs each leaf to be a linear function of the
// labels. Settings that break this are refused: clipping, L1, quantized gradients, smoothing,
// linear leaves and label-dependent or residual-dependent sampling.
TEST(ParamsValidate, BoulevardRules) {
  const auto boulevard = [](TrainingParams& p) { p.booster = Booster::boulevard({}); };
  // The wording shared by several messages, joined in after the part that names the setting. Some
  // rows add a remedy such as "; must be 0" behind it, so it must not end in punctuation.
  const std::string reason = "makes leaf values nonlinear in the labels, which Boulevard inference cannot represent";
  run({
      {"boulevard", boulevard, "<ok>"},
      {"balanced",
       [&](TrainingParams& p) {
         // Two Boulevard rules are broken, as the logistic objective is not allowed either. The
         // text names the bagging fraction, so that rule comes before the objective. The binary
         // objective has to be there, because balanced bagging without one is refused for a
         // different reason.
         boulevard(p);
         p.balanced_bagging = BalancedBagging{0.5, 1.0};
         p.objective = ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0);
       },
       "invalid parameter `pos_bagging_fraction`: class-balanced bagging keeps a row with a probability set by its "
       "label, so a leaf is no longer a linear smoother of the labels; Boulevard needs uniform `subsample`"},
      {"logistic",
       [&](TrainingParams& p) {
         boulevard(p);
         p.objective = ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0);
       },
       "invalid parameter `objective`: `booster = boulevard` supports `reg:squarederror` at `scale_pos_weight = 1` "
       "only, got `binary:logistic`"},
      {"weighted squared error",
       [&](TrainingParams& p) {
         boulevard(p);
         // The right objective with the wrong weight. The message adds the weight only when the
         // weight is the problem: this row expects "at `scale_pos_weight = 2.5`" after the name,
         // while the logistic row, with weight 1, expects the name alone.
         p.objective = ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 2.5);
       },
       "invalid parameter `objective`: `booster = boulevard` supports `reg:squarederror` at `scale_pos_weight = 1` "
       "only, got `reg:squarederror` at `scale_pos_weight = 2.5`"},
      {"BRAT-P dropout",
       [](TrainingParams& p) {
         p.booster = Booster::boulevard({std::nullopt, 0.1});
         p.num_parallel_tree = 2;
         // With more than one parallel tree the learning rate must be exactly 1, so it is set here
         // to leave the dropout of 0.1 as the only fault. A single-tree Boulevard model accepts
         // any rate above 0 and up to 1, which is why 0.5 fails only in the row that grows two
         // trees.
         p.eta = 1;
       },
       "invalid parameter `boulevard_dropout`: BRAT-P (`num_parallel_tree > 1`) leaves one tree per round out "
       "instead of dropping trees at random; must be 0"},
      {"BRAT-P eta", [&](TrainingParams& p) { boulevard(p); p.num_parallel_tree = 2; p.eta = 0.5; },
       "invalid parameter `eta`: BRAT-P (`num_parallel_tree > 1`) has no learning rate; must be 1, got 0.5"},
      {"BRAT-P", [&](TrainingParams& p) { boulevard(p); p.num_parallel_tree = 2; p.eta = 1; }, "<ok>"},
      {"eta above 1", [&](TrainingParams& p) { boulevard(p); p.eta = 1.5; },
       "invalid parameter `eta`: Boulevard's learning rate must be in (0, 1], got 1.5"},
      {"alpha", [&](TrainingParams& p) { boulevard(p); p.alpha = 0.5; },
       "invalid parameter `alpha`: L1 regularization " + reason + "; must be 0"},
      {"bound", [&](TrainingParams& p) { boulevard(p); p.max_delta_step = MaxDeltaStep::bound(0.5); },
       "invalid parameter `max_delta_step`: clipping leaves " + reason + "; leave it unbounded"},
      {"unbounded", [&](TrainingParams& p) { boulevard(p); p.max_delta_step = MaxDeltaStep::unbounded(); }, "<ok>"},
      {"monotone", [&](TrainingParams& p) { boulevard(p); p.monotone_constraints = {MonotoneDirection::Increasing}; },
       "invalid parameter `monotone_constraints`: clipping leaves to monotone bounds " + reason},
      {"quantized", [&](TrainingParams& p) { boulevard(p); p.use_quantized_grad = QuantizedGrad{}; },
       "invalid parameter `use_quantized_grad`: quantized gradients " + reason},
      {"linear", [&](TrainingParams& p) { boulevard(p); p.linear_tree = 0.0; },
       "invalid parameter `linear_tree`: linear leaves are not constant smoothers; Boulevard needs constant leaves"},
      {"smoothing", [&](TrainingParams& p) { boulevard(p); p.path_smooth = 0.5; },
       "invalid parameter `path_smooth`: smoothed leaves mix in their ancestors' rows; must be 0"},
      {"gradient sampling", [&](TrainingParams& p) { boulevard(p); p.sampling_method = SamplingMethod::GradientBased; },
       "invalid parameter `sampling_method`: gradient-based sampling reweights rows by their residuals; Boulevard "
       "needs uniform subsampling"},
      {"update", [&](TrainingParams& p) { boulevard(p); p.process_type = Process::update(false); },
       "invalid parameter `process_type`: `update` refreshes existing trees; Boulevard models are grown in one run"},
  });
}

// Covers the EBM booster, both plain and with its Boulevard option. Every tree belongs to a fixed
// term, so column sampling, interaction constraints and parallel trees are refused. The Boulevard
// option adds the limits on objective, learning rate and L1 known from the Boulevard booster, plus
// one on the base score.
TEST(ParamsValidate, EbmRules) {
  const auto ebm = [](TrainingParams& p) { p.booster = Booster::ebm({}); };
  // Turns on the Boulevard option and leaves the other EBM settings at their defaults. Comparing
  // its rows with those of `ebm` shows which limits come from the option and which from the
  // booster itself.
  const auto boulevard_ebm = [](TrainingParams& p) {
    EbmSettings e;
    e.ebm_boulevard = true;
    p.booster = Booster::ebm(e);
  };
  // The plain booster accepts an `alpha` of 1 and a `base_score` of 0.5 together; with the
  // Boulevard option an `alpha` of 0.1 is already too much. A `base_score` of 0.0 is refused there
  // too, because zero counts as a given value and only the unset state leaves the intercept to the
  // label mean.
  run({
      {"ebm", ebm, "<ok>"},
      {"forest", [&](TrainingParams& p) { ebm(p); p.num_parallel_tree = 3; },
       "invalid parameter `num_parallel_tree`: `booster = ebm` grows one tree per term at a time; must be 1"},
      {"colsample", [&](TrainingParams& p) { ebm(p); p.colsample_bynode = 0.5; },
       "invalid parameter `colsample_bynode`: `booster = ebm` fixes every tree's features to its term; must be 1"},
      {"interactions", [&](TrainingParams& p) { ebm(p); p.interaction_constraints = {{0, 1}}; },
       "invalid parameter `interaction_constraints`: `booster = ebm` fixes every tree's features to its term; must "
       "be empty"},
      {"linear", [&](TrainingParams& p) { ebm(p); p.linear_tree = 0.0; },
       "invalid parameter `linear_tree`: EBM shape functions need constant leaves"},
      {"penalty", [&](TrainingParams& p) { ebm(p); p.toad_penalty_threshold = 0.5; },
       "invalid parameter `toad_penalty_feature`: reuse penalties are not supported with `booster = ebm`"},
      {"update", [&](TrainingParams& p) { ebm(p); p.process_type = Process::update(true); },
       "invalid parameter `process_type`: `update` refreshes existing trees; EBM models are grown in one run"},
      {"gradient sampling", [&](TrainingParams& p) { ebm(p); p.sampling_method = SamplingMethod::GradientBased; },
       "invalid parameter `sampling_method`: `booster = ebm` samples rows uniformly (`subsample`)"},
      {"plain ebm keeps alpha", [&](TrainingParams& p) { ebm(p); p.alpha = 1; p.base_score = 0.5; }, "<ok>"},
      {"boulevard ebm", boulevard_ebm, "<ok>"},
      {"boulevard ebm balanced",
       [&](TrainingParams& p) {
         boulevard_ebm(p);
         // As with the Boulevard booster, the bagging rule must come before the objective rule,
         // since `BinaryLogitraw` would be refused as well. The text expected is word for word the
         // one for `booster = boulevard`, so a change to that message has to be made in both
         // tables.
         p.balanced_bagging = BalancedBagging{1.0, 0.5};
         p.objective = ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogitraw, 1.0);
       },
       "invalid parameter `pos_bagging_fraction`: class-balanced bagging keeps a row with a probability set by its "
       "label, so a leaf is no longer a linear smoother of the labels; Boulevard needs uniform `subsample`"},
      {"boulevard ebm objective", [&](TrainingParams& p) { boulevard_ebm(p); p.objective = ObjectiveSpec::plain(ObjectiveId::AbsoluteError); },
       "invalid parameter `objective`: `ebm_boulevard` supports `reg:squarederror` at `scale_pos_weight = 1` only, "
       "got `reg:absoluteerror`"},
      {"boulevard ebm eta", [&](TrainingParams& p) { boulevard_ebm(p); p.eta = 1.25; },
       "invalid parameter `eta`: Boulevard's learning rate must be in (0, 1], got 1.25"},
      {"boulevard ebm base score", [&](TrainingParams& p) { boulevard_ebm(p); p.base_score = 0.0; },
       "invalid parameter `base_score`: the Boulevard EBM's centered terms leave the label mean as the intercept; "
       "leave it unset"},
      {"boulevard ebm alpha", [&](TrainingParams& p) { boulevard_ebm(p); p.alpha = 0.1; },
       "invalid parameter `alpha`: L1 regularization makes leaf values nonlinear in the labels, which Boulevard "
       "inference cannot represent; must be 0"},
  });
}

}  // namespace
}  // namespace tarnvelde::config::validate_test
