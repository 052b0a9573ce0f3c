// The metric list of a run (build_metric, build_metrics), the common labels
// check and the custom metric adapter.

#include "metric/metric.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "error/internal.hpp"
#include "metric/families.hpp"
#include "objective/common.hpp"
#include "objective/objective.hpp"
#include "text/cat.hpp"

namespace tarnvelde::metric {

// Only presence is tested here: a label array of the wrong length passes, and for a custom metric
// it shows up later as a NaN score from evaluate_info.
Status check_labels_present(const InfoView& view, std::string_view metric_name) {
  if (view.n_rows == 0) return {};
  if (!view.labels || view.labels->empty()) {
    return fail(Error::invalid_data("labels", text::cat("missing; metric `", metric_name, "` needs labels")));
  }
  return {};
}

// The id alone picks the family factory, whose own error, if it gives one, goes back to the caller
// unchanged. The switch has no default, so a compiler that warns about unhandled enumerators can
// point out a new MetricId.
Result<MetricPtr> build_metric(const MetricKind& kind, std::uint64_t n_outputs) {
  switch (kind.id()) {
    case MetricId::Rmse:
    case MetricId::Rmsle:
    case MetricId::Mae:
    case MetricId::Mape:
    case MetricId::Mphe:
      return make_regression_metric(kind);
    case MetricId::Logloss:
    case MetricId::Error:
      return make_classification_metric(kind, n_outputs);
    case MetricId::Mlogloss:
    case MetricId::Merror:
      // One probability per class: a single-output model has nothing to score.
      if (n_outputs <= 1) {
        // A count of 0 is refused like 1, so 2 is the smallest that reaches the factory. Logloss
        // and Error pass any count on to that same factory.
        return fail(Error::invalid_parameter(
            "eval_metric", text::cat("`", kind.name(), "` scores one probability per class and needs a multiclass model, got ",
                                     n_outputs, " output(s)")));
      }
      return make_classification_metric(kind, n_outputs);
    case MetricId::Auc:
    case MetricId::Aucpr:
      return make_curve_metric(kind);
    case MetricId::PoissonNloglik:
    case MetricId::GammaNloglik:
    case MetricId::TweedieNloglik:
      return make_count_metric(kind);
    case MetricId::Ndcg:
    case MetricId::Map:
    case MetricId::Pre:
      return make_ranking_metric(kind);
    case MetricId::Quantile:
    case MetricId::Expectile:
      return make_quantile_metric(kind);
    case MetricId::CoxNloglik:
    case MetricId::AftNloglik:
    case MetricId::IntervalRegressionAccuracy:
      return make_survival_metric(kind);
    case MetricId::Nll:
    case MetricId::Crps:
      return make_distributional_metric(kind);
  }
  // Every case returns, so only an id outside the list gets here. This call must not come back, as
  // no return value follows it.
  error::internal_failure(text::cat("build_metric: metric id ", static_cast<unsigned>(kind.code()), " is not defined"));
}

Result<std::vector<MetricPtr>> build_metrics(std::span<const MetricKind> eval_metric,
                                             const objective::Objective& objective) {
  const std::uint64_t n_outputs = objective.n_outputs();
  std::vector<MetricPtr> metrics;
  // The default metric goes through build_metric too, so it can be refused for the output count
  // just like a listed one.
  if (eval_metric.empty()) {
    auto metric = build_metric(objective.default_metric(), n_outputs);
    if (!metric) return fail(std::move(metric.error()));
    metrics.push_back(std::move(*metric));
    return metrics;
  }
  metrics.reserve(eval_metric.size());
  for (const MetricKind& kind : eval_metric) {
    auto metric = build_metric(kind, n_outputs);
    // Returning here destroys the metrics built so far, so the caller never gets a partial list.
    if (!metric) return fail(std::move(metric.error()));
    metrics.push_back(std::move(*metric));
  }
  return metrics;
}

namespace {

// The hook is called only for labels it can pair with the predictions: at
// least one label, a whole number of predictions per label, and one weight
// per label when weights are given.
double call_hook(const MetricHook& hook, std::span<const float> predictions, std::span<const float> labels,
                 Weights weights) {
  const std::size_t n_labels = labels.size();
  const std::size_t n_predictions = predictions.size();
  // The zero test comes first to keep the remainder from dividing by 0. With 3 labels, 6
  // predictions pass and 7 do not; 0 predictions leave remainder 0, so only the size comparison
  // stops them.
  if (n_labels == 0 || n_labels > n_predictions || n_predictions % n_labels != 0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Weights that are given but empty are refused too; absent ones reach the hook as nullopt.
  if (weights && weights->size() != n_labels) return std::numeric_limits<double>::quiet_NaN();
  return hook(predictions, labels, weights);
}

}  // namespace

double CustomMetric::evaluate(std::span<const float> predictions, std::span<const float> labels,
                              Weights weights) const {
  return call_hook(hook_, predictions, labels, weights);
}

double CustomMetric::evaluate_info(std::span<const float> predictions, const InfoView& view) const {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (!objective::check_label_lengths(view)) return nan;
  const std::span<const float> labels = objective::labels_or_empty(view);
  // With one target a row has one label, so the row weights already fit call_hook's size test.
  if (!view.labels || view.n_targets <= 1) return call_hook(hook_, predictions, labels, view.weights);
  // Several label columns: the hook sees one weight per label value.
  auto expanded = objective::expand_weights_per_target(view);
  if (!expanded) return nan;
  Weights weights;
  // With 4 rows and 3 targets, 4 row weights must become 12, or call_hook would return NaN. The
  // span owns nothing, so `expanded` stays in scope until the hook returns. Without weights the
  // inner optional is empty and `weights` stays nullopt.
  if (*expanded) weights = std::span<const float>(**expanded);
  return call_hook(hook_, predictions, labels, weights);
}

}  // namespace tarnvelde::metric
