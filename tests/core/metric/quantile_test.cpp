// The quantile and expectile metrics over several levels.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "metric/families.hpp"
#include "metric/metric_fixtures.hpp"

namespace tarnvelde::metric {
namespace {

using test::view_of;

// Both helpers go through the one factory, make_quantile_metric; only the MetricId tells it which
// loss to score.
MetricPtr quantile(std::vector<double> alphas) {
  return make_quantile_metric(MetricKind::with_alphas(MetricId::Quantile, std::move(alphas)));
}
MetricPtr expectile(std::vector<double> alphas) {
  return make_quantile_metric(MetricKind::with_alphas(MetricId::Expectile, std::move(alphas)));
}

TEST(QuantileMetricValues, OneLabelColumn) {
  struct Case {
    const char* what;
    MetricPtr metric;
    std::vector<float> predictions;  // per label, one per level
    std::vector<float> labels;
    std::optional<std::vector<float>> weights;
    double expected;
    // 0 asks for exact equality. The first case needs slack because its levels are rounded to f32,
    // while the expected 0.2 is written in decimal.
    double tolerance;
  };
  std::vector<Case> cases;
  // Under-prediction weighs by alpha, over-prediction by 1 - alpha.
  cases.push_back({"quantile (0.1, 0.9), label 10, predictions (8, 12)", quantile({0.1, 0.9}), {8, 12}, {10},
                   std::nullopt, 0.2, 1e-7});
  // A prediction of 0 for label 1 is under by 1, so the score is the level itself. The widened
  // 0.1f differs from the double 0.1, so exact equality would fail if the level were kept as a
  // double.
  cases.push_back({"quantile levels held as f32", quantile({0.1}), {0}, {1}, std::nullopt, double{0.1f}, 0});
  cases.push_back({"quantile exact hit", quantile({0.3}), {5}, {5}, std::nullopt, 0.0, 0});
  // Expectile at 0.5 is half the mean squared error.
  cases.push_back({"expectile 0.5", expectile({0.5}), {1, 3}, {2, 0}, std::nullopt, 2.5, 0});
  // Over by 2 gives 4 x 0.8 and under by 1 gives 1 x 0.2, halved for two rows. The 1 - 0.2 is
  // computed in f32 and then widened, as the exact comparison needs.
  cases.push_back({"expectile 0.2: over-prediction by 0.8, under by 0.2", expectile({0.2}), {3, 0}, {1, 1},
                   std::nullopt, (double{1.0f - 0.2f} * 4 + double{0.2f} * 1) / 2, 0});
  // Weights (2, 0) count only the first row.
  cases.push_back({"quantile weights (2, 0)", quantile({0.5}), {0, 100}, {4, 0}, std::vector<float>{2, 0}, 2.0, 0});
  // A weight sum of 0 must give 0 here, not the NaN of 0 / 0.
  cases.push_back({"all weights 0", quantile({0.5}), {0, 100}, {4, 0}, std::vector<float>{0, 0}, 0.0, 0});
  for (const Case& c : cases) {
    const double score = c.metric->evaluate(c.predictions, c.labels, test::weights_of(c.weights));
    if (c.tolerance == 0.0) {
      EXPECT_EQ(score, c.expected) << c.what;
    } else {
      EXPECT_NEAR(score, c.expected, c.tolerance) << c.what;
    }
  }
}

TEST(QuantileMetricValues, LevelBlocksOfLabelColumns) {
  // One row, two label columns (0, 10), levels (0.25, 0.75). The row's
  // predictions are level 0 column 0, level 0 column 1, level 1 column 0,
  // level 1 column 1.
  const MetricPtr metric = quantile({0.25, 0.75});
  const std::vector<float> labels = {0, 10};
  const std::vector<float> predictions = {1, 10, 0, 6};
  // Terms: over by 1 at 0.25 (0.75), 0, 0, under by 4 at 0.75 (3).
  EXPECT_EQ(metric->evaluate_info(predictions, view_of(&labels, 1, 2)), 3.75 / 4.0);

  // Two rows with row weights: a weight serves every level and column.
  const std::vector<float> two_rows = {0, 10, 0, 10};
  const std::vector<float> both = {1, 10, 0, 6, 1, 10, 0, 6};
  const std::vector<float> weights = {3, 1};
  // Each weight counts once for each of the row's four terms, so the divisor is (3 + 1) x 4 = 16
  // and the score is 15 / 16.
  EXPECT_EQ(metric->evaluate_info(both, view_of(&two_rows, 2, 2, &weights)), (3 * 3.75 + 3.75) / 16.0);
  // With labels the width is 2 label columns x 2 levels. Without labels the target count is
  // ignored and only the 2 levels remain.
  EXPECT_EQ(metric->expected_columns(view_of(&two_rows, 2, 2)), 4u);
  EXPECT_EQ(metric->expected_columns(view_of(nullptr, 2, 2)), 2u);
}

TEST(QuantileMetricValues, UnfitInputsGiveNaN) {
  const MetricPtr metric = quantile({0.1, 0.9});
  const std::vector<float> labels = {1, 2, 3, 4};
  const std::vector<float> empty;
  const std::vector<float> two_weights = {1, 1};
  const std::vector<float> three_weights = {1, 1, 1};
  struct Case {
    const char* what;
    data::InfoView view;
    std::size_t n_predictions;
    bool nan;
  };
  // The first entry is the control: 4 labels x 2 levels need 8 predictions. The others each break
  // one length rule or leave nothing to score.
  const std::vector<Case> cases = {
      {"fits: 2 rows of 2 columns, 2 levels", view_of(&labels, 2, 2, &two_weights), 8, false},
      {"labels absent", view_of(nullptr, 2), 0, true},
      {"labels empty", view_of(&empty, 0), 0, true},
      {"no rows", view_of(&labels, 0), 8, true},
      {"labels not a multiple of the rows", view_of(&labels, 3), 8, true},
      {"predictions not labels x levels", view_of(&labels, 2, 2), 4, true},
      {"weights not one per row", view_of(&labels, 2, 2, &three_weights), 8, true},
  };
  for (const Case& c : cases) {
    // The values are constant, so only the lengths can decide between NaN and a number.
    const std::vector<float> predictions(c.n_predictions, 2.0f);
    EXPECT_EQ(std::isnan(metric->evaluate_info(predictions, c.view)), c.nan) << c.what;
  }
  // The plain form: each label is a row with its own weight.
  EXPECT_TRUE(std::isnan(metric->evaluate({}, {}, std::nullopt)));
  // Two labels at two levels need 4 predictions, and 3 are given.
  EXPECT_TRUE(std::isnan(metric->evaluate(std::vector<float>(3, 0.0f), std::vector<float>{1, 2}, std::nullopt)));
  EXPECT_TRUE(std::isnan(metric->evaluate(std::vector<float>(4, 0.0f), std::vector<float>{1, 2},
                                          std::span<const float>(three_weights))));
  // The same call as the one before with a weight count that fits, which shows that the third
  // weight caused the NaN.
  EXPECT_FALSE(std::isnan(metric->evaluate(std::vector<float>(4, 0.0f), std::vector<float>{1, 2},
                                           std::span<const float>(two_weights))));
}

TEST(QuantileMetricValues, Operations) {
  for (const MetricPtr& metric : {quantile({0.5}), expectile({0.5, 0.7})}) {
    EXPECT_FALSE(metric->higher_is_better());
    EXPECT_TRUE(metric->supports_multi_target());
    // A view with no rows passes even without labels; the error needs at least one row that lacks
    // them.
    EXPECT_TRUE(metric->check_labels(view_of(nullptr, 0)).has_value());
    const Status missing = metric->check_labels(view_of(nullptr, 3));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(),
              std::string("invalid labels: missing; metric `") + std::string(metric->name()) + "` needs labels");
  }
  EXPECT_EQ(quantile({0.5})->name(), "quantile");
  EXPECT_EQ(expectile({0.5})->name(), "expectile");
}

}  // namespace
}  // namespace tarnvelde::metric
