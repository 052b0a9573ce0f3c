// The quantile (pinball) and expectile (asymmetric squared) metrics over
// several levels at once.
//
// Each row holds K blocks of t predictions, K the number of levels and t
// the label columns: the prediction for level a and column j is the row's
// value a * t + j. Terms are computed in f32 in the order written and summed
// in f64 in row, level, column order; a row weight serves every level and
// column of its row.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/internal.hpp"
#include "metric/families.hpp"
#include "metric/metric.hpp"
#include "text/cat.hpp"

namespace tarnvelde::metric {

namespace {

enum class LevelLoss : std::uint8_t { Quantile, Expectile };

// The score over n_rows rows of labels (labels.size() / n_rows columns each).
// Unlike the element-wise metrics, an empty set is NaN: there is no level
// layout to check against.
double level_score(LevelLoss loss, std::span<const float> alphas, std::span<const float> predictions,
                   std::optional<std::span<const float>> labels, std::size_t n_rows, Weights weights) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (!labels || labels->empty() || n_rows == 0 || labels->size() % n_rows != 0) return nan;
  const std::size_t columns = labels->size() / n_rows;
  const std::size_t levels = alphas.size();
  std::size_t expected = 0;
  if (__builtin_mul_overflow(labels->size(), levels, &expected) || expected != predictions.size()) return nan;
  if (weights && weights->size() != n_rows) return nan;

  const std::size_t row_width = levels * columns;
  double sum = 0.0;
  double total = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const float w = weights ? (*weights)[r] : 1.0f;
    const double wd = static_cast<double>(w);
    const float* y_row = labels->data() + r * columns;
    const float* p_row = predictions.data() + r * row_width;
    for (std::size_t a = 0; a < levels; ++a) {
      const float alpha = alphas[a];
      const float one_minus_alpha = 1.0f - alpha;
      const float* p_level = p_row + a * columns;
      for (std::size_t j = 0; j < columns; ++j) {
        const float y = y_row[j];
        const float p = p_level[j];
        float term;
        if (loss == LevelLoss::Quantile) {
          // alpha * s * d - (1 - s) * (1 - alpha) * d, s = 1 for d >= 0.
          const float d = y - p;
          const float s = d >= 0.0f ? 1.0f : 0.0f;
          term = (alpha * s * d - (1.0f - s) * one_minus_alpha * d) * w;
        } else {
          // Over-prediction (d >= 0) weighs by 1 - alpha, under-prediction
          // (and a NaN d) by alpha.
          const float d = p - y;
          const float f = d >= 0.0f ? one_minus_alpha : alpha;
          term = f * d * d * w;
        }
        total += wd;
        sum += static_cast<double>(term);
      }
    }
  }
  return total > 0.0 ? sum / total : 0.0;
}

class LevelMetric final : public Metric {
 public:
  LevelMetric(LevelLoss loss, std::vector<float> alphas) : loss_(loss), alphas_(std::move(alphas)) {}

  std::string_view name() const override { return loss_ == LevelLoss::Quantile ? "quantile" : "expectile"; }
  bool higher_is_better() const override { return false; }
  // Each label is a row of one column with its own weight.
  double evaluate(std::span<const float> predictions, std::span<const float> labels,
                  Weights weights) const override {
    return level_score(loss_, alphas_, predictions, labels, labels.size(), weights);
  }
  double evaluate_info(std::span<const float> predictions, const InfoView& view) const override {
    return level_score(loss_, alphas_, predictions, view.labels, view.n_rows, view.weights);
  }
  bool supports_multi_target() const override { return true; }
  Status check_labels(const InfoView& view) const override { return check_labels_present(view, name()); }
  std::optional<std::size_t> expected_columns(const InfoView& view) const override {
    return label_columns(view) * alphas_.size();
  }

 private:
  LevelLoss loss_;
  std::vector<float> alphas_;
};

}  // namespace

MetricPtr make_quantile_metric(const MetricKind& kind) {
  const LevelLoss loss = [&] {
    switch (kind.id()) {
      case MetricId::Quantile:
        return LevelLoss::Quantile;
      case MetricId::Expectile:
        return LevelLoss::Expectile;
      default:
        break;
    }
    error::internal_failure(text::cat("make_quantile_metric: metric id ", static_cast<unsigned>(kind.code()),
                                      " is not a quantile or expectile metric"));
  }();
  const std::vector<double>* alphas = kind.alphas();
  TARNVELDE_ASSERT(alphas != nullptr, "quantile metric: kind without levels");
  std::vector<float> levels;
  levels.reserve(alphas->size());
  for (const double a : *alphas) levels.push_back(static_cast<float>(a));
  return std::make_unique<LevelMetric>(loss, std::move(levels));
}

}  // namespace tarnvelde::metric
