// "auc" and "aucpr": ranking quality of predictions against binary labels,
// one curve per label column, averaged over the columns.
//
// Both sort an index list by prediction (stable, in parallel on the pool for
// long inputs; the parallel merge sort gives the serial order) and then walk
// it on the calling thread in a fixed order, so scores never depend on the
// worker count.

#include "metric/curve.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/alloc.hpp"
#include "data/sort.hpp"
#include "error/internal.hpp"
#include "metric/families.hpp"
#include "metric/metric.hpp"
#include "objective/argsort.hpp"
#include "text/cat.hpp"

namespace tarnvelde::metric {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline bool is_positive(float label) noexcept { return label > 0.5f; }

}  // namespace

double roc_auc(ColumnView predictions, ColumnView labels) {
  const std::size_t n = labels.count();
  // Ascending IEEE total order: -NaN, -inf, ..., -0, +0, ..., +inf, +NaN.
  const std::vector<std::size_t> order = objective::stable_argsort(n, [&](std::size_t a, std::size_t b) {
    return data::order_key(predictions[a]) < data::order_key(predictions[b]);
  });

  // Average 1-based ranks over runs of equal predictions (ordinary equality,
  // so -0 and +0 share a run and a NaN is always alone).
  std::vector<double> rank = data::detail::alloc_vector<double>(n);
  std::size_t a = 0;
  while (a < n) {
    const float first = predictions[order[a]];
    std::size_t b = a + 1;
    while (b < n && predictions[order[b]] == first) ++b;
    const double r = (static_cast<double>(a) + static_cast<double>(b) + 1.0) / 2.0;
    for (std::size_t i = a; i < b; ++i) rank[order[i]] = r;
    a = b;
  }

  double sum_ranks = 0.0;
  double pos = 0.0;
  double neg = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    if (is_positive(labels[j])) {
      sum_ranks += rank[j];
      pos += 1.0;
    } else {
      neg += 1.0;
    }
  }
  if (pos == 0.0 || neg == 0.0) return 0.5;
  return (sum_ranks - pos * (pos + 1.0) / 2.0) / (neg * pos);
}

double pr_auc(ColumnView predictions, ColumnView labels, std::optional<std::span<const float>> weights) {
  const std::size_t n = labels.count();
  auto weight = [&](std::size_t j) -> double { return weights ? static_cast<double>((*weights)[j]) : 1.0; };

  double total_pos = 0.0;
  double total_neg = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    if (is_positive(labels[j])) {
      total_pos += weight(j);
    } else {
      total_neg += weight(j);
    }
  }
  if (total_pos <= 0.0 || total_neg <= 0.0) return 0.0;

  // Highest prediction first; where a NaN is involved the total order decides
  // (a positive NaN first, a negative NaN last).
  const std::vector<std::size_t> order = objective::stable_argsort(n, [&](std::size_t a, std::size_t b) {
    const float x = predictions[a];
    const float y = predictions[b];
    if (!std::isnan(x) && !std::isnan(y)) return x > y;
    return data::order_key(x) > data::order_key(y);
  });

  double area = 0.0;
  double tp = 0.0;  // cumulative positive weight up to the current group
  double fp = 0.0;  // cumulative negative weight
  double tp_prev = 0.0;
  double fp_prev = 0.0;
  std::size_t i = 0;
  while (i < n) {
    const float first = predictions[order[i]];
    do {
      const std::size_t j = order[i];
      if (is_positive(labels[j])) {
        tp += weight(j);
      } else {
        fp += weight(j);
      }
      ++i;
    } while (i < n && predictions[order[i]] == first);
    if (fp + tp > 0.0) {
      const double precision = tp / (fp + tp);
      const double precision_prev = fp_prev + tp_prev > 0.0 ? tp_prev / (fp_prev + tp_prev) : precision;
      area += (precision + precision_prev) * (tp / total_pos - tp_prev / total_pos) * 0.5;
    }
    tp_prev = tp;
    fp_prev = fp;
  }
  return area;
}

namespace {

class CurveMetric final : public Metric {
 public:
  explicit CurveMetric(bool precision_recall) : pr_(precision_recall) {}

  std::string_view name() const override { return pr_ ? "aucpr" : "auc"; }
  bool higher_is_better() const override { return true; }

  double evaluate(std::span<const float> predictions, std::span<const float> labels,
                  Weights weights) const override {
    if (predictions.size() != labels.size()) return kNaN;
    if (weights && weights->size() != labels.size()) return kNaN;
    return curve(ColumnView{predictions}, ColumnView{labels}, weights);
  }

  double evaluate_info(std::span<const float> predictions, const InfoView& view) const override {
    const std::span<const float> labels = view.labels ? *view.labels : std::span<const float>{};
    const std::size_t c = label_columns(view);
    if (c == 0) return kNaN;
    if (c == 1) {
      if (predictions.size() != labels.size()) return kNaN;
      if (view.weights && view.weights->size() != labels.size()) return kNaN;
      return curve(ColumnView{predictions}, ColumnView{labels}, view.weights);
    }
    // One curve per label column over strided views of the row-major blocks;
    // the row weights serve every column. A failing column makes the mean NaN.
    double sum = 0.0;
    for (std::size_t j = 0; j < c; ++j) {
      const ColumnView p{predictions, j, c};
      const ColumnView l{labels, j, c};
      double score = kNaN;
      if (p.count() == l.count() && (!view.weights || view.weights->size() == l.count())) {
        score = curve(p, l, view.weights);
      }
      sum += score;
    }
    return sum / static_cast<double>(c);
  }

  bool supports_multi_target() const override { return true; }
  Status check_labels(const InfoView& view) const override { return check_labels_present(view, name()); }
  std::optional<std::size_t> expected_columns(const InfoView& view) const override { return label_columns(view); }

 private:
  // auc is unweighted: its callers check the weights' length only.
  double curve(ColumnView p, ColumnView l, Weights weights) const {
    return pr_ ? pr_auc(p, l, weights) : roc_auc(p, l);
  }

  bool pr_;
};

}  // namespace

MetricPtr make_curve_metric(const MetricKind& kind) {
  switch (kind.id()) {
    case MetricId::Auc:
      return std::make_unique<CurveMetric>(false);
    case MetricId::Aucpr:
      return std::make_unique<CurveMetric>(true);
    default:
      break;
  }
  error::internal_failure(text::cat("make_curve_metric: metric id ", static_cast<unsigned>(kind.code()),
                                    " is not a curve metric"));
}

}  // namespace tarnvelde::metric
