// The metric list of a run, the common labels check and the custom metric.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config/enums.hpp"
#include "metric/metric.hpp"
#include "metric/metric_fixtures.hpp"
#include "objective/factory.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::metric {
namespace {

using objective::ObjectiveId;
using objective::ObjectiveSpec;
using test::view_of;

// Checks how metrics are built from kinds and objectives, and how a metric around a user function
// guards its calls. Building goes two ways: a single kind plus an output count gives one metric,
// while a list plus an objective gives several, with the objective's own default standing in for
// an empty list. Failures come back as values, so the tests assert success or failure before they
// look inside a result. The later tests cover the missing-labels check and the custom metric,
// whose hook writes to variables of the test so that calls and weights can be inspected
// afterwards.
TEST(MetricFramework, BuildMetricDispatchesEveryId) {
  struct Case {
    MetricKind kind;
    const char* name;
    bool higher_is_better;
  };
  // The names pin which parameters are printed. The tweedie power is cut to six significant digits
  // (1.23456789 becomes 1.23457), and a ranking cutoff of 5 gives `@5` while 0 gives no suffix.
  // The mphe slope, the alphas and the aft settings do not show in the name at all.
  const std::vector<Case> cases = {
      {MetricKind::plain(MetricId::Rmse), "rmse", false},
      {MetricKind::plain(MetricId::Rmsle), "rmsle", false},
      {MetricKind::plain(MetricId::Mae), "mae", false},
      {MetricKind::plain(MetricId::Mape), "mape", false},
      {MetricKind::mphe(1.0), "mphe", false},
      {MetricKind::plain(MetricId::Logloss), "logloss", false},
      {MetricKind::plain(MetricId::Error), "error", false},
      {MetricKind::plain(MetricId::Auc), "auc", true},
      {MetricKind::plain(MetricId::Aucpr), "aucpr", true},
      {MetricKind::plain(MetricId::Mlogloss), "mlogloss", false},
      {MetricKind::plain(MetricId::Merror), "merror", false},
      {MetricKind::plain(MetricId::PoissonNloglik), "poisson-nloglik", false},
      {MetricKind::plain(MetricId::GammaNloglik), "gamma-nloglik", false},
      {MetricKind::tweedie(1.23456789), "tweedie-nloglik@1.23457", false},
      {MetricKind::ranking(MetricId::Ndcg, 5), "ndcg@5", true},
      {MetricKind::ranking(MetricId::Map, 0), "map", true},
      {MetricKind::ranking(MetricId::Pre, 0), "pre", true},
      {MetricKind::with_alphas(MetricId::Quantile, {0.5}), "quantile", false},
      {MetricKind::with_alphas(MetricId::Expectile, {0.5}), "expectile", false},
      {MetricKind::plain(MetricId::CoxNloglik), "cox-nloglik", false},
      {MetricKind::aft(1.0, config::AftDistribution::Normal), "aft-nloglik", false},
      {MetricKind::plain(MetricId::IntervalRegressionAccuracy), "interval-regression-accuracy", true},
      {MetricKind::distributional(MetricId::Nll, objective::DistFamily::Normal), "nll", false},
      {MetricKind::distributional(MetricId::Crps, objective::DistFamily::Normal), "crps", false},
  };
  for (const Case& c : cases) {
    // Three outputs let the multiclass kinds build alongside the others; with one output mlogloss
    // and merror are refused, as the next test shows.
    auto built = build_metric(c.kind, 3);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a metric.
    ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error().to_string();
    EXPECT_EQ((*built)->name(), c.name);
    EXPECT_EQ((*built)->higher_is_better(), c.higher_is_better) << c.name;
  }
}

TEST(MetricFramework, MulticlassMetricsNeedSeveralOutputs) {
  struct Case {
    MetricId id;
    std::uint64_t n_outputs;
    const char* message;  // nullptr: builds
  };
  // The limit lies between 1 and 2 outputs. Zero is refused like one, and the message carries the
  // count that was passed in.
  const std::vector<Case> cases = {
      {MetricId::Mlogloss, 1,
       "`mlogloss` scores one probability per class and needs a multiclass model, got 1 output(s)"},
      {MetricId::Merror, 1, "`merror` scores one probability per class and needs a multiclass model, got 1 output(s)"},
      {MetricId::Mlogloss, 0,
       "`mlogloss` scores one probability per class and needs a multiclass model, got 0 output(s)"},
      {MetricId::Mlogloss, 2, nullptr},
      {MetricId::Merror, 4, nullptr},
  };
  for (const Case& c : cases) {
    auto built = build_metric(MetricKind::plain(c.id), c.n_outputs);
    if (c.message == nullptr) {
      ASSERT_TRUE(built.has_value()) << built.error().to_string();
      const std::vector<float> labels = {0.0f};
      // A multiclass metric wants one prediction column per class, so its answer is the output
      // count given at build time: 2 for the mlogloss row, 4 for the merror row, even with a
      // single label column.
      EXPECT_EQ((*built)->expected_columns(view_of(&labels, 1)), c.n_outputs);
      // Everything below expects an error, which a built metric does not have.
      continue;
    }
    ASSERT_FALSE(built.has_value()) << c.message;
    const auto* e = built.error().get_if<Error::InvalidParameter>();
    ASSERT_NE(e, nullptr) << built.error().to_string();
    EXPECT_EQ(e->name, "eval_metric");
    EXPECT_EQ(e->message, c.message);
  }
}

TEST(MetricFramework, EmptyListGivesTheObjectiveDefault) {
  struct Case {
    ObjectiveSpec spec;
    const char* name;
    std::size_t columns;  // expected columns for one label column
  };
  // The parameters of the objective must reach its default metric: tweedie power 1.5 appears in
  // the name, three classes give three columns, and the two alphas 0.1 and 0.9 give two.
  const std::vector<Case> cases = {
      {ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), "rmse", 1},
      {ObjectiveSpec::plain(ObjectiveId::BinaryHinge), "error", 1},
      {ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, 3), "mlogloss", 3},
      {ObjectiveSpec::tweedie(1.5), "tweedie-nloglik@1.5", 1},
      {ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, {0.1, 0.9}), "quantile", 2},
  };
  const std::vector<float> labels = {0.0f};
  for (const Case& c : cases) {
    auto objective = objective::build_objective(c.spec, objective::ObjectiveSettings{});
    ASSERT_TRUE(objective.has_value()) << objective.error().to_string();
    // The empty list is what selects the default; the result is still a list, with exactly one
    // entry.
    auto metrics = build_metrics({}, **objective);
    ASSERT_TRUE(metrics.has_value()) << metrics.error().to_string();
    ASSERT_EQ(metrics->size(), 1u) << c.name;
    EXPECT_EQ(metrics->front()->name(), c.name);
    EXPECT_EQ(metrics->front()->expected_columns(view_of(&labels, 1)), c.columns) << c.name;
  }
}

// Answers n_outputs with a configurable count and counts how often it is asked.
class CountingObjective final : public objective::Objective {
 public:
  explicit CountingObjective(std::size_t outputs) : outputs_(outputs) {}
  std::string_view name() const override { return "counting"; }
  std::size_t n_outputs() const override {
    ++asked_;
    return outputs_;
  }
  // Gradients are left unwritten, because the tests use this objective only for its output count
  // and default metric.
  void gradient(std::span<const float>, std::span<const float>, std::optional<std::span<const float>>,
                std::span<objective::GradientPair>) const override {}
  void gradient_info(std::span<const float>, const objective::InfoView&,
                     std::span<objective::GradientPair>) const override {}
  std::vector<float> initial_margins(const objective::InfoView&) const override { return {0.0f}; }
  // Fixed to a multiclass metric whatever the output count, so an objective with one output has a
  // default that cannot be built.
  MetricKind default_metric() const override { return MetricKind::plain(MetricId::Mlogloss); }

  // Mutable because n_outputs() is const and still has to count; public so that the tests can read
  // it directly.
  mutable int asked_ = 0;

 private:
  std::size_t outputs_;
};

TEST(MetricFramework, ListIsBuiltInOrderAndStopsAtTheFirstError) {
  CountingObjective three(3);
  // Rmse sits between the two multiclass kinds, so a reordered or grouped result would show up in
  // the name checks below.
  const std::vector<MetricKind> kinds = {MetricKind::plain(MetricId::Merror), MetricKind::plain(MetricId::Rmse),
                                         MetricKind::plain(MetricId::Mlogloss)};
  auto built = build_metrics(kinds, three);
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_EQ(built->size(), 3u);
  EXPECT_EQ((*built)[0]->name(), "merror");
  EXPECT_EQ((*built)[1]->name(), "rmse");
  EXPECT_EQ((*built)[2]->name(), "mlogloss");
  // The count is read once and reused for the whole list; asking per metric would give 3 here.
  EXPECT_EQ(three.asked_, 1);

  // With one output both multiclass entries fail; the first one is reported.
  CountingObjective one(1);
  auto refused = build_metrics(kinds, one);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "invalid parameter `eval_metric`: `merror` scores one probability per class and needs a multiclass "
            "model, got 1 output(s)");
  EXPECT_EQ(one.asked_, 1);

  // The default metric is built for the same output count.
  CountingObjective single(1);
  auto default_refused = build_metrics({}, single);
  ASSERT_FALSE(default_refused.has_value());
  // Using the default must not cost a second question about the output count, even when the build
  // fails.
  EXPECT_EQ(single.asked_, 1);
}

TEST(MetricFramework, CommonLabelsCheck) {
  const std::vector<float> labels = {1.0f, 2.0f};
  const std::vector<float> empty;
  struct Case {
    const char* what;
    data::InfoView view;
    bool passes;
  };
  // The row count decides first: without rows nothing can be missing. With rows, absent labels and
  // an empty span are both treated as missing.
  const std::vector<Case> cases = {
      {"zero rows, no labels", view_of(nullptr, 0), true},
      {"zero rows, empty labels", view_of(&empty, 0), true},
      {"rows with labels", view_of(&labels, 2), true},
      {"rows, no labels", view_of(nullptr, 2), false},
      {"rows, empty labels", view_of(&empty, 2), false},
  };
  for (const Case& c : cases) {
    const Status st = check_labels_present(c.view, "rmse");
    EXPECT_EQ(st.has_value(), c.passes) << c.what;
    // A wrong outcome has already been reported above. Skipping here keeps error() from being
    // called on a status that holds success.
    if (st || c.passes) continue;
    const auto* e = st.error().get_if<Error::InvalidData>();
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(e->what, "labels");
    EXPECT_FALSE(e->dataset.has_value());
    EXPECT_EQ(e->detail, "missing; metric `rmse` needs labels");
  }
}

// A hook that records its calls and returns the prediction count.
struct RecordingHook {
  // Pointers let the const call operator write its records, and a copy of the hook still reports
  // to the same variables. Both targets must outlive every call.
  int* calls;
  std::vector<float>* seen_weights;
  double operator()(std::span<const float> p, std::span<const float>, Weights w) const {
    ++*calls;
    // Cleared first, so a call without weights leaves an empty vector instead of those of an
    // earlier call.
    seen_weights->clear();
    if (w) seen_weights->assign(w->begin(), w->end());
    // The score reveals how many predictions arrived: 8 predictions give 8.0.
    return static_cast<double>(p.size());
  }
};

TEST(MetricFramework, CustomMetricCallsTheHookOnlyForFittingLengths) {
  struct Case {
    std::size_t n_predictions;
    std::size_t n_labels;
    std::optional<std::size_t> n_weights;
    bool calls;
  };
  // The hook runs when there are labels, the predictions are a whole multiple of them and any
  // weights number one per label. 6 over 3 fits with two each; 5 over 3 leaves a remainder.
  const std::vector<Case> cases = {
      {6, 3, std::nullopt, true},   // two predictions per label
      {3, 3, 3, true},              // one per label, with weights
      {5, 3, std::nullopt, false},  // not a whole multiple
      {2, 3, std::nullopt, false},  // fewer predictions than labels
      {0, 0, std::nullopt, false},  // no labels
      {6, 3, 2, false},             // weights of the wrong count
      {6, 3, 6, false},             // one weight per prediction is not one per label
  };
  for (const Case& c : cases) {
    int calls = 0;
    std::vector<float> seen;
    CustomMetric metric("my-metric", RecordingHook{&calls, &seen}, true);
    const std::vector<float> predictions(c.n_predictions, 0.5f);
    const std::vector<float> labels(c.n_labels, 1.0f);
    std::optional<std::vector<float>> weights;
    if (c.n_weights) weights = std::vector<float>(*c.n_weights, 1.0f);
    const double score = metric.evaluate(predictions, labels, test::weights_of(weights));
    const std::string what = std::to_string(c.n_predictions) + "/" + std::to_string(c.n_labels);
    // Checked before the grouped evaluation below, which may call the hook again and raise the
    // count.
    EXPECT_EQ(calls, c.calls ? 1 : 0) << what;
    if (c.calls) {
      EXPECT_EQ(score, static_cast<double>(c.n_predictions)) << what;
    } else {
      // NaN compares unequal even to itself, so the refusal is tested with isnan.
      EXPECT_TRUE(std::isnan(score)) << what;
    }
    // The grouped form ignores the groups.
    const std::vector<std::uint64_t> groups = {0, 1};
    const double grouped = metric.evaluate_grouped(predictions, labels, test::weights_of(weights),
                                                   std::span<const std::uint64_t>(groups));
    EXPECT_EQ(std::isnan(grouped), !c.calls) << what;
  }
}

TEST(MetricFramework, CustomMetricOperations) {
  int calls = 0;
  std::vector<float> seen;
  CustomMetric metric("my-metric", RecordingHook{&calls, &seen}, true);
  EXPECT_EQ(metric.name(), "my-metric");
  EXPECT_TRUE(metric.higher_is_better());
  EXPECT_FALSE(CustomMetric("m", RecordingHook{&calls, &seen}, false).higher_is_better());
  EXPECT_TRUE(metric.supports_multi_target());
  const std::vector<float> labels = {1.0f};
  // No fixed column count can be given, since the hook accepts any whole number of predictions per
  // label.
  EXPECT_EQ(metric.expected_columns(view_of(&labels, 1)), std::nullopt);
  const Status missing = metric.check_labels(view_of(nullptr, 1));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "invalid labels: missing; metric `my-metric` needs labels");
  EXPECT_TRUE(metric.check_labels(view_of(nullptr, 0)).has_value());
}

TEST(MetricFramework, CustomMetricInfoRepeatsRowWeightsPerLabelColumn) {
  int calls = 0;
  std::vector<float> seen;
  CustomMetric metric("my-metric", RecordingHook{&calls, &seen}, false);
  const std::vector<float> labels = {1, 2, 3, 4};  // two rows of two columns
  const std::vector<float> row_weights = {2.0f, 0.5f};
  const std::vector<float> predictions(8, 0.0f);  // two outputs per label

  EXPECT_EQ(metric.evaluate_info(predictions, view_of(&labels, 2, 2, &row_weights)), 8.0);
  EXPECT_EQ(calls, 1);
  // The hook expects one weight per label, and labels are row-major. Row 0's weight 2.0 therefore
  // covers labels 1 and 2, and row 1's 0.5 covers labels 3 and 4.
  EXPECT_EQ(seen, (std::vector<float>{2.0f, 2.0f, 0.5f, 0.5f}));

  // One column: the row weights go through as they are.
  const std::vector<float> one_column = {1, 2};
  EXPECT_EQ(metric.evaluate_info(std::vector<float>(2, 0.0f), view_of(&one_column, 2, 1, &row_weights)), 2.0);
  EXPECT_EQ(seen, row_weights);
  EXPECT_EQ(calls, 2);

  // Inconsistent view lengths give NaN without a call.
  const std::vector<float> three_weights = {1, 1, 1};
  // Three weights do not match two rows.
  EXPECT_TRUE(std::isnan(metric.evaluate_info(predictions, view_of(&labels, 2, 2, &three_weights))));
  // Three rows of two columns would need six labels, but the view holds four. The 8 predictions do
  // fit 4 labels, so it is the view's own shape that is refused.
  EXPECT_TRUE(std::isnan(metric.evaluate_info(predictions, view_of(&labels, 3, 2))));
  // Still the two calls from the valid views above.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tarnvelde::metric
