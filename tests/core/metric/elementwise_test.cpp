// The element-wise regression metrics and the kernel every element-wise
// metric shares.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "metric/elementwise.hpp"
#include "metric/families.hpp"
#include "metric/metric_fixtures.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::metric {
namespace {

using test::view_of;

using ::tarnvelde::testing::kNaN;

// Every metric built on the shared element-wise kernel.
std::vector<MetricPtr> every_elementwise_metric() {
  // A new metric on the shared kernel belongs in this list, since the kernel tests below loop over
  // it. The kinds come from three different factories, and mphe and tweedie need a parameter to be
  // built.
  std::vector<MetricPtr> out;
  for (MetricId id : {MetricId::Rmse, MetricId::Rmsle, MetricId::Mae, MetricId::Mape}) {
    out.push_back(make_regression_metric(MetricKind::plain(id)));
  }
  out.push_back(make_regression_metric(MetricKind::mphe(1.0)));
  out.push_back(make_classification_metric(MetricKind::plain(MetricId::Logloss), 1));
  out.push_back(make_classification_metric(MetricKind::plain(MetricId::Error), 1));
  out.push_back(make_count_metric(MetricKind::plain(MetricId::PoissonNloglik)));
  out.push_back(make_count_metric(MetricKind::plain(MetricId::GammaNloglik)));
  out.push_back(make_count_metric(MetricKind::tweedie(1.5)));
  return out;
}

TEST(ElementwiseMetricKernel, LengthsEmptyAndZeroWeights) {
  struct Case {
    const char* what;
    std::vector<float> predictions;
    std::vector<float> labels;
    std::optional<std::vector<float>> weights;
    double expected;  // NaN: expect NaN
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A total weight that is not above 0, NaN included, gives 0 instead of a division. For mape this
  // also shows that the total decides, not the sum: its term for the label 0 is infinite, and the
  // score must still be 0. Length errors give NaN, so they stay distinct from empty input.
  const std::vector<Case> cases = {
      {"3 predictions, 2 labels", {0.5f, 0.5f, 0.5f}, {0.0f, 1.0f}, std::nullopt, nan},
      {"2 predictions, 3 weights", {0.5f, 0.5f}, {0.0f, 1.0f}, std::vector<float>{1, 1, 1}, nan},
      {"no elements", {}, {}, std::nullopt, 0.0},
      {"no elements, no weights given as empty", {}, {}, std::vector<float>{}, 0.0},
      {"all weights 0", {0.5f, 0.3f}, {0.0f, 1.0f}, std::vector<float>{0, 0}, 0.0},
      {"weights sum below 0", {0.5f, 0.3f}, {0.0f, 1.0f}, std::vector<float>{1, -2}, 0.0},
      {"NaN weight total", {0.5f, 0.3f}, {0.0f, 1.0f}, std::vector<float>{1, kNaN}, 0.0},
  };
  for (const MetricPtr& metric : every_elementwise_metric()) {
    for (const Case& c : cases) {
      const double score = metric->evaluate(c.predictions, c.labels, test::weights_of(c.weights));
      // NaN is not equal to itself, so it needs its own check.
      if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(score)) << metric->name() << ": " << c.what << " gave " << score;
      } else {
        EXPECT_EQ(score, c.expected) << metric->name() << ": " << c.what;
      }
    }
  }
}

TEST(ElementwiseMetricKernel, OperationsOfTheFamily) {
  const std::vector<float> labels = {1, 2, 3, 4, 5, 6};
  for (const MetricPtr& metric : every_elementwise_metric()) {
    EXPECT_FALSE(metric->higher_is_better()) << metric->name();
    EXPECT_TRUE(metric->supports_multi_target()) << metric->name();
    // The fixture takes rows first, so this is 2 rows of 3 label columns. With labels there is one
    // prediction per label column; without labels the answer falls back to 1, whatever column
    // count the view holds.
    EXPECT_EQ(metric->expected_columns(view_of(&labels, 2, 3)), 3u) << metric->name();
    EXPECT_EQ(metric->expected_columns(view_of(nullptr, 2, 3)), 1u) << metric->name();
    // No rows means no labels are needed, while two rows without labels must be refused with the
    // name of the metric in the message.
    EXPECT_TRUE(metric->check_labels(view_of(nullptr, 0)).has_value()) << metric->name();
    const Status missing = metric->check_labels(view_of(nullptr, 2));
    ASSERT_FALSE(missing.has_value()) << metric->name();
    EXPECT_EQ(missing.error().to_string(),
              std::string("invalid labels: missing; metric `") + std::string(metric->name()) + "` needs labels");
  }
}

TEST(ElementwiseMetricKernel, RowWeightsServeEveryLabelColumn) {
  // Two rows of two label columns; row weights (2, 1).
  const std::vector<float> labels = {0, 0, 0, 0};
  // The array runs row by row: 1 and 2 belong to the first row and carry weight 2, 3 and 4 belong
  // to the second and carry weight 1. Reading it by columns would give 12 / 6 instead.
  const std::vector<float> predictions = {1, 2, 3, 4};
  const std::vector<float> row_weights = {2, 1};
  const MetricPtr mae = make_regression_metric(MetricKind::plain(MetricId::Mae));
  // (2*1 + 2*2 + 1*3 + 1*4) / (2 + 2 + 1 + 1)
  EXPECT_EQ(mae->evaluate_info(predictions, view_of(&labels, 2, 2, &row_weights)), 13.0 / 6.0);

  // The same as spelling the weights out per element, bit for bit.
  for (const MetricPtr& metric : every_elementwise_metric()) {
    // No label is 0, because mape would be infinite there and the finiteness check at the end
    // would fail.
    const std::vector<float> y = {0.2f, 1.0f, 0.4f, 3.0f, 0.7f, 2.0f};
    const std::vector<float> p = {0.3f, 0.9f, 0.1f, 2.0f, 0.6f, 1.5f};
    const std::vector<float> w = {0.5f, 3.0f};
    // Each row weight is written once per label column, three times here. Using each weight once
    // in the divisor would change every score by a factor, so the divisor must be spread in the
    // same way as the terms.
    const std::vector<float> spelled = {0.5f, 0.5f, 0.5f, 3.0f, 3.0f, 3.0f};
    const double info = metric->evaluate_info(p, view_of(&y, 2, 3, &w));
    const double plain = metric->evaluate(p, y, std::span<const float>(spelled));
    EXPECT_EQ(info, plain) << metric->name();
    EXPECT_TRUE(std::isfinite(info)) << metric->name();
  }
}

TEST(ElementwiseMetricKernel, InfoViewsThatDoNotFit) {
  const MetricPtr rmse = make_regression_metric(MetricKind::plain(MetricId::Rmse));
  const std::vector<float> four = {1, 2, 3, 4};
  const std::vector<float> two_weights = {1, 1};
  const std::vector<float> three_weights = {1, 1, 1};
  struct Case {
    const char* what;
    data::InfoView view;
    std::size_t n_predictions;
    bool nan;
  };
  // Each failing case breaks one relation: one weight per row, labels equal to rows times columns
  // (3 x 2 is 6, not 4), or one prediction per label. A view with rows but no labels is a misfit
  // too, while one with no rows is simply empty.
  const std::vector<Case> cases = {
      {"fits", view_of(&four, 2, 2, &two_weights), 4, false},
      {"weights per row wrong", view_of(&four, 2, 2, &three_weights), 4, true},
      {"labels not rows x columns", view_of(&four, 3, 2), 4, true},
      {"predictions per label column wrong", view_of(&four, 2, 2), 2, true},
      {"rows but no labels", view_of(nullptr, 2, 1), 2, true},
      {"no rows, no labels", view_of(nullptr, 0, 1), 0, false},
  };
  for (const Case& c : cases) {
    const std::vector<float> predictions(c.n_predictions, 1.0f);
    const double score = rmse->evaluate_info(predictions, c.view);
    // Only NaN or not is compared here; the values themselves are covered by the other tests.
    EXPECT_EQ(std::isnan(score), c.nan) << c.what << " gave " << score;
  }
}

// One expected score of a regression metric. A NaN in `expected` takes precedence over the
// tolerance, and a tolerance of 0 asks for equality to the last bit.
struct ValueCase {
  const char* what;
  MetricKind kind;
  std::vector<float> predictions;
  std::vector<float> labels;
  std::optional<std::vector<float>> weights;
  double expected;
  double tolerance;  // 0: exact
};

void expect_values(const std::vector<ValueCase>& cases) {
  for (const ValueCase& c : cases) {
    // The kind goes straight to the regression factory, so classification and count kinds do not
    // belong in these case lists.
    const MetricPtr metric = make_regression_metric(c.kind);
    const double score = metric->evaluate(c.predictions, c.labels, test::weights_of(c.weights));
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(score)) << c.what << " gave " << score;
    } else if (c.tolerance == 0.0) {
      EXPECT_EQ(score, c.expected) << c.what;
    } else {
      EXPECT_NEAR(score, c.expected, c.tolerance) << c.what;
    }
  }
}

// The terms are averaged with the weights first, and rmse and rmsle take the root of that mean:
// errors 0 and 2 with weights (1, 3) give sqrt(12 / 4). For mape, 0.5/2 and 1/2 average to 0.375;
// label 0 gives 1/0 = infinity, or 0/0 = NaN when the prediction is 0 too. A prediction below -1
// has no real log1p, and its NaN carries through the mean. The mphe term is delta^2 (sqrt(1 +
// (error/delta)^2) - 1), so delta 2 and error 2 give 4 (sqrt(2) - 1).
TEST(ElementwiseMetricRegression, Values) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const MetricKind rmse = MetricKind::plain(MetricId::Rmse);
  const MetricKind rmsle = MetricKind::plain(MetricId::Rmsle);
  const MetricKind mae = MetricKind::plain(MetricId::Mae);
  const MetricKind mape = MetricKind::plain(MetricId::Mape);
  expect_values({
      {"rmse", rmse, {1, 2}, {1, 4}, std::nullopt, std::sqrt(2.0), 0},
      {"rmse weights (1, 0)", rmse, {1, 2}, {1, 4}, std::vector<float>{1, 0}, 0.0, 0},
      {"rmse weights (0, 0)", rmse, {1, 2}, {1, 4}, std::vector<float>{0, 0}, 0.0, 0},
      {"rmse weights (1, 3)", rmse, {1, 2}, {1, 4}, std::vector<float>{1, 3}, std::sqrt(12.0 / 4.0), 0},
      {"mae", mae, {1, 2, 0}, {1, 4, -1}, std::nullopt, 1.0, 0},
      {"mae weighted", mae, {1, 2}, {2, 4}, std::vector<float>{3, 1}, 5.0 / 4.0, 0},
      {"mape", mape, {1.5f, 3}, {2, 2}, std::nullopt, 0.375, 0},
      {"mape label 0", mape, {1, 1}, {0, 1}, std::nullopt, inf, 0},
      {"mape label 0, prediction 0", mape, {0}, {0}, std::nullopt, nan, 0},
      {"rmsle", rmsle, {0}, {1}, std::nullopt, std::log(2.0), 1e-6},
      {"rmsle prediction below -1", rmsle, {-2, 1}, {1, 1}, std::nullopt, nan, 0},
      {"mphe delta 1, no error", MetricKind::mphe(1.0), {3}, {3}, std::nullopt, 0.0, 0},
      {"mphe delta 1, error 1", MetricKind::mphe(1.0), {0}, {1}, std::nullopt, std::sqrt(2.0) - 1.0, 1e-6},
      {"mphe delta 2, error 2", MetricKind::mphe(2.0), {0}, {2}, std::nullopt, 4.0 * (std::sqrt(2.0) - 1.0), 1e-6},
      // Far from the label the loss grows like delta * |p - y| - delta^2.
      {"mphe delta 1, error 1e4", MetricKind::mphe(1.0), {1e4f}, {0}, std::nullopt, 1e4 - 1.0, 1e-2},
      {"mphe delta 0.5, error 1e4", MetricKind::mphe(0.5), {0}, {1e4f}, std::nullopt, 0.5e4 - 0.25, 1e-2},
  });
}

// Each metric computes its term in its own precision: a term in f32 shows
// in the low bits of the f64 score.
TEST(ElementwiseMetricRegression, TermPrecision) {
  const float tiny = 1e-8f;
  // A float argument selects the float overload, so this is the f32 result. The double overload
  // would differ in the low bits that the exact comparison looks at.
  const float log2f = std::log1p(1.0f);
  // All tolerances are 0, since the difference between the two precisions is what is being tested.
  // Floats near 1 are about 6e-8 apart, too coarse to hold 1 - 1e-8. For the f32 metrics the
  // braces enclose the finished float expression, so it is rounded in f32 before it is widened;
  // widening an operand earlier would give another value. For rmsle the square is taken in f32 and
  // only the root in f64.
  expect_values({
      // Widened first: 1 - 1e-8 survives, while in f32 it would round to 1.
      {"rmse in f64", MetricKind::plain(MetricId::Rmse), {1}, {tiny}, std::nullopt, 1.0 - double{tiny}, 0},
      {"mae in f64", MetricKind::plain(MetricId::Mae), {1}, {tiny}, std::nullopt, 1.0 - double{tiny}, 0},
      // In f32, then widened.
      {"mape in f32", MetricKind::plain(MetricId::Mape), {1}, {3}, std::nullopt, double{2.0f / 3.0f}, 0},
      {"rmsle in f32", MetricKind::plain(MetricId::Rmsle), {0}, {1}, std::nullopt,
       std::sqrt(double{log2f * log2f}), 0},
      {"mphe in f32", MetricKind::mphe(1.0), {0}, {1}, std::nullopt, double{std::sqrt(2.0f) - 1.0f}, 0},
      // The slope is held as an f32: 0.1 rounds before it divides.
      {"mphe slope as f32", MetricKind::mphe(0.1), {0}, {0.1f}, std::nullopt,
       double{(std::sqrt(1.0f + 1.0f) - 1.0f) * (0.1f * 0.1f)}, 0},
  });
}

// The name of mphe leaves out its slope, unlike tweedie-nloglik, which appends its variance power.
// Metrics with different slopes therefore share one name.
TEST(ElementwiseMetricRegression, Names) {
  const std::vector<std::pair<MetricKind, const char*>> cases = {
      {MetricKind::plain(MetricId::Rmse), "rmse"},   {MetricKind::plain(MetricId::Rmsle), "rmsle"},
      {MetricKind::plain(MetricId::Mae), "mae"},     {MetricKind::plain(MetricId::Mape), "mape"},
      {MetricKind::mphe(2.5), "mphe"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(make_regression_metric(kind)->name(), name);
}

}  // namespace
}  // namespace tarnvelde::metric
