/*
 * Checks how two parameter records are compared and how their differences are reported. Most cases
 * edit a default record, compare it with an untouched one and match the full message, which lists
 * the differing parameters by name in sorted order. Further cases fix what counts as equal for
 * numbers and for objective choices: negative zero equals zero, NaN differs even from itself, and
 * custom objectives are told apart by object. The last test parses one mapping twice and expects
 * equal records.
 */
#include <gtest/gtest.h>

#include "support/named_objective.hpp"

#include <functional>
#include <limits>
#include <memory>

#include "config/compare.hpp"
#include "config/params_support.hpp"
#include "objective/objective.hpp"

namespace tarnvelde::config {
namespace {

using metric::MetricId;
using metric::MetricKind;
using objective::DistFamily;
using objective::ObjectiveId;
using objective::ObjectiveSpec;
using testing::text_of;


// Handed to the comparison as its reason; it must reappear word for word in the middle of the
// message.
constexpr std::string_view kBudget = "budget mode derives the learning rate, tree shape, and round count itself";

// Both records start from the defaults and only p is edited, so the names in the message come from
// the edit alone. Each call builds fresh records, which keeps the cases independent.
std::string differences(const std::function<void(TrainingParams&)>& edit) {
  TrainingParams reference;
  TrainingParams p;
  edit(p);
  return text_of(TrainingParams::require_same(p, reference, "budget", kBudget));
}

// Names are sorted by their bytes, so `max_delta_step` comes before `max_depth` because l sorts
// before p. Some settings report under other names than their fields: the bagging pair has two
// names, one for each fraction, and a pair of (1, 1) counts as no bagging at all.
TEST(ParamsCompare, ListsEveryDifferenceInByteOrder) {
  struct Case {
    const char* what;
    std::function<void(TrainingParams&)> edit;
    std::string names;  // empty: no difference
  };
  const Case cases[] = {
      {"nothing", [](TrainingParams&) {}, ""},
      {"eta", [](TrainingParams& p) { p.eta = 0.1; }, "`eta`"},
      {"three", [](TrainingParams& p) { p.max_depth = 3; p.eta = 0.1; p.colsample_bytree = 0.5; },
       "`colsample_bytree`, `eta`, `max_depth`"},
      {"prefixes",
       [](TrainingParams& p) {
         // The fields are set in the reverse of the expected order, so a list that merely followed
         // the assignments would fail.
         p.max_leaves = 3;
         p.max_depth = 3;
         p.max_delta_step = MaxDeltaStep::unbounded();
         p.max_bin = 64;
         // Default Langevin settings are still a difference, because the reference record has
         // none.
         p.langevin = Langevin{};
         p.lambda = 2;
         p.eval_metric = {MetricKind::plain(MetricId::Rmse)};
         p.eta = 0.1;
       },
       "`eta`, `eval_metric`, `lambda`, `langevin`, `max_bin`, `max_delta_step`, `max_depth`, `max_leaves`"},
      {"negative zero", [](TrainingParams& p) { p.gamma = -0.0; }, ""},
      {"bagging pair (1, 1)", [](TrainingParams& p) { p.balanced_bagging = BalancedBagging{1.0, 1.0}; }, ""},
      {"both fractions", [](TrainingParams& p) { p.balanced_bagging = BalancedBagging{0.5, 0.5}; },
       "`neg_bagging_fraction`, `pos_bagging_fraction`"},
      {"one fraction", [](TrainingParams& p) { p.balanced_bagging = BalancedBagging{1.0, 0.5}; },
       "`neg_bagging_fraction`"},
      {"shrinkage on one side", [](TrainingParams& p) { p.model_shrink = ModelShrink{0.001, ShrinkMode::Constant}; },
       "`model_shrink_rate`"},
      {"refresh leaf", [](TrainingParams& p) { p.process_type = Process::update(false); }, "`process_type`"},
      {"dart settings", [](TrainingParams& p) { p.booster = Booster::dart({0.0, 0.0, true}); }, "`booster`"},
      {"metric cutoff",
       [](TrainingParams& p) { p.eval_metric = {MetricKind::ranking(MetricId::Ndcg, 0)}; }, "`eval_metric`"},
      {"objective parameter", [](TrainingParams& p) { p.objective = ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 2); },
       "`objective`"},
      {"base score NaN", [](TrainingParams& p) { p.base_score = std::numeric_limits<double>::quiet_NaN(); },
       "`base_score`"},
      {"everything",
       [](TrainingParams& p) {
         // Changes many fields at once, so a field that the comparison forgets shows up as a name
         // missing from the list. A new parameter needs an edit here and its name in the expected
         // text.
         p.booster = Booster::dart({});
         p.nthread = 2;
         p.seed = 1;
         p.device = Device::Gpu;
         p.objective = ObjectiveSpec::plain(ObjectiveId::AbsoluteError);
         p.base_score = 0.5;
         p.eval_metric = {MetricKind::plain(MetricId::Mae)};
         p.eta = 0.1;
         p.gamma = 1;
         p.max_depth = 2;
         p.max_leaves = 2;
         p.min_child_weight = 2;
         p.max_delta_step = MaxDeltaStep::bound(1);
         p.subsample = 0.5;
         // One assignment changes three fields, and each is reported under its own name.
         p.colsample_bytree = p.colsample_bylevel = p.colsample_bynode = 0.5;
         p.lambda = 2;
         p.alpha = 1;
         p.tree_method = TreeMethod::Hist;
         p.grow_policy = GrowPolicy::Lossguide;
         p.max_bin = 2;
         // A single entry without a direction is still reported, as is the single empty group on
         // the next line: the lists themselves are compared, not their effect on a tree.
         p.monotone_constraints = {MonotoneDirection::None};
         p.interaction_constraints = {{}};
         p.num_parallel_tree = 2;
         p.sampling_method = SamplingMethod::GradientBased;
         // Both fractions differ from 1, so this one field adds two names, placed far apart by the
         // sorting.
         p.balanced_bagging = BalancedBagging{0.5, 0.5};
         p.bagging_by_query = 0.5;
         p.multi_strategy = MultiStrategy::MultiOutputTree;
         p.process_type = Process::update(true);
         p.extra_trees = 6;
         p.path_smooth = 1;
         // Zero is reported too, so it is not the same as leaving the setting at its default.
         p.linear_tree = 0.0;
         p.use_quantized_grad = QuantizedGrad{};
         p.toad_penalty_feature = p.toad_penalty_threshold = 1;
         p.langevin = Langevin{};
         // Reported as `model_shrink_rate` alone; the shrink mode adds no name of its own.
         p.model_shrink = ModelShrink{};
         p.posterior_sampling = true;
       },
       "`alpha`, `bagging_by_query`, `base_score`, `booster`, `colsample_bylevel`, `colsample_bynode`, "
       "`colsample_bytree`, `device`, `eta`, `eval_metric`, `extra_trees`, `gamma`, `grow_policy`, "
       "`interaction_constraints`, `lambda`, `langevin`, `linear_tree`, `max_bin`, `max_delta_step`, `max_depth`, "
       "`max_leaves`, `min_child_weight`, `model_shrink_rate`, `monotone_constraints`, `multi_strategy`, "
       "`neg_bagging_fraction`, `nthread`, `num_parallel_tree`, `objective`, `path_smooth`, "
       "`pos_bagging_fraction`, `posterior_sampling`, `process_type`, `sampling_method`, `seed`, `subsample`, "
       "`toad_penalty_feature`, `toad_penalty_threshold`, `tree_method`, `use_quantized_grad`"},
  };
  // For the `eta` case the wanted text is the parameter `budget`, the reason, then "leave `eta` at
  // the default". An empty list of names stands for success.
  for (const Case& c : cases) {
    const std::string want = c.names.empty() ? std::string("<ok>")
                                             : "invalid parameter `budget`: " + std::string(kBudget) + "; leave " +
                                                   c.names + " at the default";
    EXPECT_EQ(differences(c.edit), want) << c.what;
  }
}

// Here the parameter name and the reason are short stand-alone strings, which shows that the
// message takes both from the caller.
TEST(ParamsCompare, ExtraTreeSeedsAndNaNAgainstItself) {
  TrainingParams a, b;
  // Both records set `extra_trees`, so the comparison has to look at the values 6 and 7 and not
  // just at whether one is set.
  a.extra_trees = 6;
  b.extra_trees = 7;
  EXPECT_EQ(text_of(TrainingParams::require_same(a, b, "params", "r")),
            "invalid parameter `params`: r; leave `extra_trees` at the default");
  TrainingParams n;
  n.base_score = std::numeric_limits<double>::quiet_NaN();
  // The same object is passed on both sides and still differs, because NaN is unequal to itself. A
  // shortcut that accepts identical addresses would break this.
  EXPECT_EQ(text_of(TrainingParams::require_same(n, n, "process_type", "r")),
            "invalid parameter `process_type`: r; leave `base_score` at the default");
}

// Two choices are the same only if the objective and its parameters agree. Quantile levels count
// in order, so {0.1, 0.9} differs from {0.9, 0.1}, and one list being the start of the other is
// not enough.
TEST(ParamsCompare, ObjectiveChoices) {
  // Shared by several cases: the same pointer on both sides is equal, while a second object also
  // called "loss" is not.
  auto loss = std::make_shared<tarnvelde::testing::NamedObjective>("loss");
  struct Case {
    ObjectiveSpec a, b;
    bool same;
  };
  // The family comes last so that it can default to Normal. Each distributional case then varies
  // one thing: the gradient, the split direction or the family. An unset direction differs from an
  // explicit Random.
  const auto dist = [](DistGradient g, std::optional<DistSplitDirection> d, DistFamily f = DistFamily::Normal) {
    return ObjectiveSpec::distributional(f, g, d);
  };
  // The `same` flag also records the number rules inside an objective: weights of 0.0 and -0.0 are
  // equal, and two NaN weights are not.
  const Case cases[] = {
      {ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, {0.1, 0.9}),
       ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, {0.1, 0.9}), true},
      {ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, {0.1, 0.9}),
       ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, {0.9, 0.1}), false},
      {ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, {0.1, 0.9}),
       ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, {0.1}), false},
      {ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, {0.5}),
       ObjectiveSpec::with_alphas(ObjectiveId::ExpectileError, {0.5}), false},
      {ObjectiveSpec::custom(loss), ObjectiveSpec::custom(loss), true},
      {ObjectiveSpec::custom(loss), ObjectiveSpec::custom(std::make_shared<tarnvelde::testing::NamedObjective>("loss")), false},
      {dist(DistGradient::Fisher, std::nullopt), dist(DistGradient::Fisher, std::nullopt), true},
      {dist(DistGradient::Fisher, std::nullopt), dist(DistGradient::Fisher, DistSplitDirection::Random), false},
      {dist(DistGradient::Fisher, std::nullopt), dist(DistGradient::Hessian, std::nullopt), false},
      {dist(DistGradient::Fisher, std::nullopt), dist(DistGradient::Fisher, std::nullopt, DistFamily::Gamma), false},
      {ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0),
       ObjectiveSpec::with_scale_pos_weight(ObjectiveId::RegLogistic, 1.0), false},
      {ObjectiveSpec::with_scale_pos_weight(ObjectiveId::RegGamma, 0.0),
       ObjectiveSpec::with_scale_pos_weight(ObjectiveId::RegGamma, -0.0), true},
      {ObjectiveSpec::with_scale_pos_weight(ObjectiveId::RegGamma, std::numeric_limits<double>::quiet_NaN()),
       ObjectiveSpec::with_scale_pos_weight(ObjectiveId::RegGamma, std::numeric_limits<double>::quiet_NaN()), false},
      {ObjectiveSpec::aft(1.0, AftDistribution::Normal), ObjectiveSpec::aft(1.0, AftDistribution::Extreme), false},
      {ObjectiveSpec::multiclass(ObjectiveId::MultiSoftmax, 3), ObjectiveSpec::multiclass(ObjectiveId::MultiSoftmax, 4),
       false},
      {ObjectiveSpec::ranking(ObjectiveId::RankMap, 8), ObjectiveSpec::ranking(ObjectiveId::RankMap, 8), true},
      {ObjectiveSpec::plain(ObjectiveId::RankXendcg), ObjectiveSpec::plain(ObjectiveId::RankXendcg), true},
      {ObjectiveSpec::tweedie(1.5), ObjectiveSpec::tweedie(1.25), false},
      {ObjectiveSpec::pseudo_huber(1.0), ObjectiveSpec::pseudo_huber(1.0), true},
  };
  for (const Case& c : cases) EXPECT_EQ(objective_choice_eq(c.a, c.b), c.same) << c.a.name() << " / " << c.b.name();
}

// The records are parsed separately, so they can be equal only through their values. The mapping
// mixes strings, numbers and lists to take several kinds of field through that comparison.
TEST(ParamsCompare, RecordsFromTheSameMappingAreTheSame) {
  const testing::Pairs pairs = {{"booster", "ebm"},
                                {"ebm_early_stopping_rounds", 3},
                                {"ebm_bag_fraction", 0.5},
                                {"objective", "reg:quantileerror"},
                                {"quantile_alpha", testing::list({0.2, 0.8})},
                                {"eval_metric", testing::list({"quantile", "mae"})},
                                {"monotone_constraints", "(1,0)"}};
  auto a = params_from_pairs(pairs);
  auto b = params_from_pairs(pairs);
  ASSERT_TRUE(a && b) << text_of(a);
  EXPECT_TRUE(TrainingParams::require_same(*a, *b, "params", "r"));
}

}  // namespace
}  // namespace tarnvelde::config
