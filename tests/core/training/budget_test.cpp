/*
 * Covers budget mode, where one number between 0 and 5 determines the learning rate, the round cap
 * and the patience. The first tests check the settings and formulas alone, against printed
 * six-digit values or against the same arithmetic written out here. The later ones train through
 * `train_with_budget` and look at the refusals, the stop reason and the trees. Refusals are
 * checked in order: settings first, then parameters, then the data, so one input with two faults
 * shows which check runs earlier. The final test calls the inner training function inside pools of
 * different sizes.
 */
#include "training/budget/train.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "training/budget/losses.hpp"
#include "training/budget/settings.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::training::budget {
namespace {

using config::ParamPair;
using testing::error_of;
using testing::params_of;
using testing::regression_set;
using tree::builder::budget::ChildFoldRecord;

// Six significant digits let the tables below hold readable values without asking for bit
// equality.
std::string six_digits(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// The other settings keep their defaults, so the cap and patience are derived from the budget.
BudgetSettings budget_of(double b) {
  BudgetSettings s;
  s.budget = b;
  return s;
}

// Unlike calling the inner training function, this goes through all the entry checks.
Result<BudgetTrainResult> train_budget(std::vector<ParamPair> pairs, const data::DMatrix& d, BudgetSettings s) {
  const config::TrainingParams p = params_of(std::move(pairs));
  return train_with_budget(p, d, s);
}

TEST(BudgetSettingsTest, BudgetAndCountsAreChecked) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both ends of the range are excluded. NaN compares false with everything, so the check has to
  // be written in a form that refuses it.
  const std::pair<double, const char*> bad[] = {
      {0.0, "0"}, {5.0, "5"}, {-1.0, "-1"}, {nan, "NaN"}, {7.5, "7.5"}};
  for (const auto& [b, shown] : bad) {
    EXPECT_EQ(error_of(budget_of(b).validate()),
              std::string("invalid parameter `budget`: must be in (0, 5), got ") + shown);
  }
  EXPECT_TRUE(budget_of(4.999).validate().has_value());
  EXPECT_TRUE(budget_of(1e-300).validate().has_value());

  BudgetSettings s = budget_of(1.0);
  // Both counts are wrong at once, which shows that `iteration_limit` is reported first; once it
  // is mended, `stopping_rounds` is reported.
  s.iteration_limit = 0;
  s.stopping_rounds = 0;
  EXPECT_EQ(error_of(s.validate()), "invalid parameter `iteration_limit`: must be at least 1");
  s.iteration_limit = 1;
  EXPECT_EQ(error_of(s.validate()), "invalid parameter `stopping_rounds`: must be at least 1");
  s.budget = 9.0;  // the budget is checked first
  EXPECT_EQ(error_of(s.validate()), "invalid parameter `budget`: must be in (0, 5), got 9");
}

TEST(BudgetSettingsTest, DerivedSettings) {
  struct Row {
    double budget;
    const char* eta;
    std::uint64_t cap;
    std::uint64_t patience;
  };
  // The rates fit 10^-b up to b = 1 and 10^-(1 + 0.65 (b - 1)) beyond: b = 2 gives 10^-1.65 =
  // 0.0223872. The caps fit 1000 * 10^(0.35 (b - 1)), rounded and held between 1000 and 4000: b =
  // 2 gives 2239, while b = 3 would give about 5012 and is held at 4000.
  const Row rows[] = {
      {0.5, "0.316228", 1000, 3}, {1.0, "0.1", 1000, 3},         {1.5, "0.0473151", 1496, 6},
      {2.0, "0.0223872", 2239, 10}, {3.0, "0.00501187", 4000, 18},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.budget);
    const BudgetSettings s = budget_of(r.budget);
    EXPECT_EQ(six_digits(budget_learning_rate(r.budget)), r.eta);
    EXPECT_EQ(s.round_cap(), r.cap);
    EXPECT_EQ(budget_patience(s), r.patience);
  }
  BudgetSettings s = budget_of(2.0);
  s.iteration_limit = 7;
  s.stopping_rounds = 2;
  // The limit can only lower the cap: the smaller of 7 and 2239 applies.
  EXPECT_EQ(s.round_cap(), 7u);
  // A given patience replaces the derived 10.
  EXPECT_EQ(budget_patience(s), 2u);
  s.iteration_limit = 100000;  // above the cap: no effect
  EXPECT_EQ(s.round_cap(), 2239u);
  // Cap and patience are the same as at b = 3, so neither grows any further near the top of the
  // range.
  EXPECT_EQ(budget_of(4.999).round_cap(), 4000u);
  EXPECT_EQ(budget_patience(budget_of(4.999)), 18u);
}

TEST(BudgetSettingsTest, RoundScale) {
  // b = 1: 0.0106667 (0.1 L + 0.9 L0); b = 2: 0.0018 (0.15 L + 0.85 L0).
  const double l0 = 2.5;
  const double l = 1.25;
  // Dividing by the mix of current and initial loss leaves just the constant factor, so a wrong
  // mix shows up as a wrong quotient.
  EXPECT_EQ(six_digits(budget_round_scale(1.0, l0, l) / (0.1 * l + 0.9 * l0)), "0.0106667");
  EXPECT_EQ(six_digits(budget_round_scale(2.0, l0, l) / (0.15 * l + 0.85 * l0)), "0.0018");
  // Up to 0.2 the target follows the initial loss alone.
  EXPECT_EQ(budget_round_scale(0.2, l0, l), budget_round_scale(0.2, l0, 0.01));
  EXPECT_DOUBLE_EQ(budget_round_scale(0.1, 2.0 * l0, l), 2.0 * budget_round_scale(0.1, l0, l));
  // The loss floor 2^-23 keeps the target positive.
  EXPECT_GT(budget_round_scale(1.0, 0.0, 0.0), 0.0);
  EXPECT_EQ(budget_round_scale(1.0, 0.0, 0.0), budget_round_scale(1.0, 0x1p-23, 0x1p-23));
}

TEST(BudgetLossesTest, QualityOfTheChildRecords) {
  // Without child records the quality is zero in both modes, with no division by an empty weight
  // sum.
  EXPECT_EQ(budget_tree_quality({}, false), 0.0);
  EXPECT_EQ(budget_tree_quality({}, true), 0.0);
  // Weights that agree fully: c = 1, o = J; the peak and the clamped mean.
  std::vector<ChildFoldRecord> recs = {
      {1.2, {0.5, 0.5, 0.5, 0.5, 0.5}, 100},
      {0.9, {-0.5, -0.5, -0.5, -0.5, -0.5}, 400},
  };
  // The unaveraged mode takes the largest value among the records.
  EXPECT_DOUBLE_EQ(budget_tree_quality(recs, false), 1.2);
  // The averaged mode clamps each value to 0.95..1.05 and weights it by the square root of its
  // count: 1.2 becomes 1.05 with weight 10, 0.9 becomes 0.95 with weight 20, giving about 0.983.
  EXPECT_DOUBLE_EQ(budget_tree_quality(recs, true), (1.05 * 10.0 + 0.95 * 20.0) / 30.0);
  // Weights of mixed sign: agreement 3/5 over (sd / s + 1), at least 0.5.
  recs = {{1.0, {1.0, -1.0, 1.0, -1.0, 0.5}, 0}};
  const double mean = 1.5 / 5.0;
  // The mean is 0.3, so the deviations are 0.7 twice, 1.3 twice and 0.2.
  const double sd = std::sqrt((2 * (0.7 * 0.7) + 2 * (1.3 * 1.3) + (0.2 * 0.2)) / 5.0);
  const double s = 4.5 / 5.0;
  // Three of the five weights share a sign, hence 0.6. Divided by about 2.04 that is 0.29, so the
  // floor of 0.5 decides.
  const double c = std::max(0.5, 0.6 / (sd / s + 1.0));
  (void)mean;
  EXPECT_NEAR(budget_tree_quality(recs, false), (0.01 * c + 0.99) * 1.0, 1e-15);
  EXPECT_EQ(c, 0.5);
  // Here four of five agree, and c2 is about 0.52, just above the floor, so this case tests the
  // formula itself.
  recs = {{1.0, {1.0, 1.1, 0.9, 1.0, -0.1}, 0}};
  const double m2 = 3.9 / 5.0;
  double ss = 0.0;
  for (double a : {1.0, 1.1, 0.9, 1.0, -0.1}) ss += (a - m2) * (a - m2);
  const double c2 = 0.8 / (std::sqrt(ss / 5.0) / (4.1 / 5.0) + 1.0);
  EXPECT_NEAR(budget_tree_quality(recs, false), (0.01 * c2 + 0.99), 1e-12);
}

TEST(BudgetParamsTest, DerivedParametersAreRefused) {
  const char* reason = "invalid parameter `budget`: budget mode derives the learning rate, tree shape, and round "
                       "count itself; leave ";
  struct Case {
    std::vector<ParamPair> pairs;
    std::string want;  // empty: accepted
  };
  // The refusal names all offending parameters in one message, and not in the order they were
  // given: `max_depth` before `eta` is reported the other way round. `max_delta_step` is refused
  // for the default objective but accepted with Poisson.
  const Case cases[] = {
      {{{"max_depth", 3}, {"eta", 0.2}}, std::string(reason) + "`eta`, `max_depth` at the default"},
      {{{"seed", 7}}, std::string(reason) + "`seed` at the default"},
      {{{"eval_metric", "mae"}}, std::string(reason) + "`eval_metric` at the default"},
      {{{"tree_method", "hist"}, {"lambda", 2.0}}, std::string(reason) + "`lambda`, `tree_method` at the default"},
      {{{"max_delta_step", 0.5}}, std::string(reason) + "`max_delta_step` at the default"},
      {{{"max_bin", 64}, {"nthread", 2}, {"base_score", 0.5}}, ""},
      {{{"objective", "count:poisson"}, {"max_delta_step", 0.5}}, ""},
      {{{"objective", "reg:pseudohubererror"}, {"huber_slope", 2.0}}, ""},
  };
  for (const Case& c : cases) {
    const config::TrainingParams p = params_of(c.pairs);
    EXPECT_EQ(error_of(check_budget_params(p)), c.want.empty() ? "<ok>" : c.want);
  }
}

TEST(BudgetTrainingTest, RefusalsInOrder) {
  const data::DMatrix d = regression_set(50, 3, 1);
  const char* objective_text =
      "` is not supported by budget mode (it needs a single-output objective with a pointwise loss)";
  for (const char* name : {"reg:absoluteerror", "binary:hinge", "rank:pairwise"}) {
    // Labels of 0 and 1 are set so that the objective is at fault and not the labels.
    const data::DMatrix labels01 = [&] {
      std::vector<float> y(50);
      for (std::size_t r = 0; r < 50; ++r) y[r] = static_cast<float>(r % 2);
      return *data::DMatrix::set_labels(d, y, 1);
    }();
    EXPECT_EQ(error_of(train_budget({{"objective", name}}, labels01, budget_of(1.0))),
              std::string("invalid parameter `objective`: `") + name + objective_text);
  }
  // Several label targets: a wrapped objective has several outputs.
  {
    // 100 labels over 50 rows make two targets.
    std::vector<float> y(100, 1.0f);
    const data::DMatrix two = *data::DMatrix::set_labels(d, y, 2);
    EXPECT_EQ(error_of(train_budget({}, two, budget_of(1.0))),
              std::string("invalid parameter `objective`: `") + "reg:squarederror" + objective_text);
  }
  // The settings come before the parameters, the parameters before the data.
  EXPECT_EQ(error_of(train_budget({{"eta", 0.5}}, d, budget_of(5.0))),
            "invalid parameter `budget`: must be in (0, 5), got 5");
  // Feature weights are refused before the labels are looked at.
  {
    // Twenty values as 10 rows of 2 columns. Neither matrix built from them has labels, so the
    // first refusal shows that feature weights are checked earlier.
    std::vector<float> x(20, 1.0f);
    auto m = data::DMatrix::from_dense(x, 10, 2, std::nanf(""));
    const std::vector<float> fw = {1.0f, 2.0f};
    auto weighted = data::DMatrix::set_feature_weights(std::move(*m), fw);
    ASSERT_TRUE(weighted.has_value());
    EXPECT_EQ(error_of(train_budget({}, *weighted, budget_of(1.0))),
              "invalid feature_weights: budget mode does not sample columns");
    auto unlabelled = data::DMatrix::from_dense(x, 10, 2, std::nanf(""));
    EXPECT_EQ(error_of(train_budget({}, *unlabelled, budget_of(1.0))),
              "empty dataset: train_with_budget: dtrain has no labels");
  }
  // Labels outside the objective's domain.
  EXPECT_NE(error_of(train_budget({{"objective", "count:poisson"}}, *data::DMatrix::set_labels(d, std::vector<float>(50, -1.0f), 1),
                                  budget_of(1.0)))
                .find("dtrain"),
            std::string::npos);
  // A pool that cannot be built.
  EXPECT_EQ(error_of(train_budget({{"nthread", 5000}}, d, budget_of(1.0))),
            "invalid parameter `nthread`: must be at most 4096, got 5000");
  // Row weights that make the root's hessian sum overflow f32 are the
  // weights' fault: unweighted, the same rows train.
  {
    // Each weight fits in a float, whose largest value is about 3.4e38, but the sum over 50 rows
    // does not.
    auto heavy = data::DMatrix::set_weights(d, std::vector<float>(50, 3e38f));
    ASSERT_TRUE(heavy.has_value());
    EXPECT_EQ(error_of(train_budget({}, *heavy, budget_of(1.0))),
              "invalid weights: the root's Hessian sum or leaf value is not a finite f32: the weighted gradient sums "
              "overflow (largest weight 300000000000000000000000000000000000000); scale the weights down");
    std::vector<float> mixed(50, 1.0f);
    // Two heavy rows are enough: 2e38 + 2e38 exceeds the float range. The message reports the
    // largest single weight, not the sum.
    mixed[7] = mixed[30] = 2e38f;
    auto two_heavy = data::DMatrix::set_weights(d, mixed);
    ASSERT_TRUE(two_heavy.has_value());
    EXPECT_EQ(error_of(train_budget({}, *two_heavy, budget_of(1.0))),
              "invalid weights: the root's Hessian sum or leaf value is not a finite f32: the weighted gradient sums "
              "overflow (largest weight 200000000000000000000000000000000000000); scale the weights down");
  }
  // Labels that overflow the root's leaf value fail the same way with unit
  // weights as without: the labels are at fault, not the weights.
  for (const bool weighted : {false, true}) {
    // Labels and intercept are finite, but 3e38 - (-3e38) = 6e38 does not fit in a float.
    auto extreme = data::DMatrix::set_labels(d, std::vector<float>(50, 3e38f), 1);
    ASSERT_TRUE(extreme.has_value());
    if (weighted) extreme = data::DMatrix::set_weights(std::move(*extreme), std::vector<float>(50, 1.0f));
    ASSERT_TRUE(extreme.has_value());
    EXPECT_EQ(error_of(train_budget({{"base_score", -3e38}}, *extreme, budget_of(0.01))),
              "model format error: training produced an invalid model: the root's Hessian sum or leaf value is "
              "not a finite f32 (extreme labels or sample weights)");
  }
}

TEST(BudgetTrainingTest, TrainsAndStops) {
  const data::DMatrix d = regression_set(600, 4, 3);
  auto r = train_budget({}, d, budget_of(1.0));
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_DOUBLE_EQ(r->learning_rate, 0.1);
  EXPECT_GT(r->model.trees().size(), 10u);
  EXPECT_NE(r->stop, BudgetStop::NonFiniteLoss);
  EXPECT_FALSE(r->model.best_iteration.has_value());
  // The trees carry the learning rate: the model fits far better than its
  // intercept.
  EXPECT_LT(testing::margin_rmse(r->model, d, true), 0.5 * testing::margin_rmse(r->model, d, false));

  BudgetSettings one = budget_of(1.0);
  // A limit of one round gives exactly one tree and must be reported as the round cap, not as a
  // lack of improvement.
  one.iteration_limit = 1;
  auto first = train_budget({}, d, one);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->model.trees().size(), 1u);
  EXPECT_EQ(first->stop, BudgetStop::RoundCap);
  // The first round of the full run is the same tree.
  const tree::RegTree& a = first->model.trees()[0];
  const tree::RegTree& b = r->model.trees()[0];
  // The loop indexes both trees by the first one's size, so a mismatch has to end the test here.
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    EXPECT_EQ(a.nodes[i].split_cond, b.nodes[i].split_cond);
    EXPECT_EQ(a.nodes[i].leaf_value, b.nodes[i].leaf_value);
  }

  // Patience 1 stops no later than the default patience.
  BudgetSettings impatient = budget_of(1.0);
  impatient.stopping_rounds = 1;
  auto quick = train_budget({}, d, impatient);
  ASSERT_TRUE(quick.has_value());
  // Rounds do not depend on patience until one run stops, so the shorter patience cannot give the
  // longer model.
  EXPECT_LE(quick->model.trees().size(), r->model.trees().size());
  EXPECT_TRUE(quick->stop == BudgetStop::NoImprovement || quick->stop == BudgetStop::WeakRounds ||
              quick->stop == BudgetStop::WeakStump);
}

// Both columns are constant, so no split exists although the labels vary. The run ends with a
// single tree that is only a root, and that tree is kept.
TEST(BudgetTrainingTest, ConstantFeaturesStopWithAWeakStump) {
  std::vector<float> x(80, 2.0f);
  std::vector<float> y(40);
  for (std::size_t r = 0; r < 40; ++r) y[r] = static_cast<float>(r);
  auto m = data::DMatrix::from_dense(x, 40, 2, std::nanf(""));
  auto d = data::DMatrix::set_labels(std::move(*m), y, 1);
  auto r = train_budget({}, *d, budget_of(0.5));
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(r->stop, BudgetStop::WeakStump);
  ASSERT_EQ(r->model.trees().size(), 1u);
  EXPECT_EQ(r->model.trees()[0].nodes.size(), 1u);
}

TEST(BudgetTrainingTest, ObjectivesWithAPointwiseLoss) {
  const data::DMatrix d = regression_set(300, 3, 9);
  std::vector<float> y01(300);
  std::vector<float> counts(300);
  const auto y = *d.labels();
  // Derives labels that fit each objective's domain from the same targets: 1.7 becomes class 1 and
  // count floor(3.4) = 3, while -0.4 becomes class 0 and count 0.
  for (std::size_t r = 0; r < 300; ++r) {
    y01[r] = y[r] > 1.0f ? 1.0f : 0.0f;
    counts[r] = std::floor(std::fabs(y[r]) * 2.0f);
  }
  const data::DMatrix binary = *data::DMatrix::set_labels(d, y01, 1);
  const data::DMatrix count = *data::DMatrix::set_labels(d, counts, 1);
  const std::pair<const char*, const data::DMatrix*> cases[] = {
      {"binary:logistic", &binary}, {"binary:logitraw", &binary},      {"reg:logistic", &binary},
      {"count:poisson", &count},    {"reg:pseudohubererror", &d},    {"reg:tweedie", &count},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    BudgetSettings s = budget_of(1.0);
    // Bounds each of the six runs; the check below asks only that training gets past its first
    // tree.
    s.iteration_limit = 30;
    auto r = train_budget({{"objective", name}}, *data, s);
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_GE(r->model.trees().size(), 2u);
  }
}

TEST(BudgetTrainingTest, SameModelForAnyWorkerCount) {
  // Large enough for every parallel loop of the builder, with missing cells.
  const data::DMatrix d = regression_set(12000, 5, 21, true);
  // The helper provides the pools of 1 and 8 workers, so the inner function is called directly
  // instead of the entry point that takes `nthread` from the parameters.
  tarnvelde::testing::expect_same_at_1_and_8([&] {
    BudgetSettings s = budget_of(1.0);
    s.iteration_limit = 8;
    auto r = run_budget_training(params_of({{"max_bin", 64}}), d, s);
    // The lambda returns a string, so it cannot use ASSERT_TRUE.
    EXPECT_TRUE(r.has_value()) << error_of(r);
    return testing::model_bytes(r->model);
  });
}

}  // namespace
}  // namespace tarnvelde::training::budget
