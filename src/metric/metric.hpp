#pragma once
// The Metric interface, the metric list of a run, and the custom metric.
//
// A metric is immutable after construction; its eight operations come in a
// fixed order. Only check_labels reports an error: every evaluation returns
// an f64 score, NaN for inputs whose lengths do not fit. Scores are f64 sums
// of per-element terms in element order; a row weight serves every label
// column of its row.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/meta.hpp"
#include "error/error.hpp"
#include "metric/kind.hpp"

namespace tarnvelde::objective {
class Objective;
}

namespace tarnvelde::metric {

using data::InfoView;

using Weights = std::optional<std::span<const float>>;
using Groups = std::optional<std::span<const std::uint64_t>>;

// The weights argument of the element-wise kernels: element i takes the
// weight at index i / stride.
struct BroadcastWeights {
  Weights weights;
  std::size_t stride = 1;
};

class Metric {
 public:
  virtual ~Metric() = default;

  // 0: the name text.
  virtual std::string_view name() const = 0;
  // 1
  virtual bool higher_is_better() const = 0;
  // 2: predictions, labels, optional weights (one per label).
  virtual double evaluate(std::span<const float> predictions, std::span<const float> labels,
                          Weights weights) const = 0;
  // 3: as evaluate, with query-group offsets; ignored unless the metric ranks.
  virtual double evaluate_grouped(std::span<const float> predictions, std::span<const float> labels,
                                  Weights weights, Groups groups) const {
    (void)groups;
    return evaluate(predictions, labels, weights);
  }
  // 4: the per-round call: a set's transformed margins (rows x outputs) and
  // its metadata view.
  virtual double evaluate_info(std::span<const float> predictions, const InfoView& view) const = 0;
  // 5
  virtual bool supports_multi_target() const = 0;
  // 6: refuses a data set the metric cannot score (Error::InvalidData).
  virtual Status check_labels(const InfoView& view) const = 0;
  // 7: prediction columns per row, or none (custom metrics).
  virtual std::optional<std::size_t> expected_columns(const InfoView& view) const = 0;
};

using MetricPtr = std::unique_ptr<Metric>;

// The metric of `kind` for a model of `n_outputs` outputs. mlogloss and
// merror need n_outputs > 1: "`{}` scores one probability per class and
// needs a multiclass model, got {} output(s)" (InvalidParameter
// `eval_metric`).
Result<MetricPtr> build_metric(const MetricKind& kind, std::uint64_t n_outputs);

// Every entry in order (the first error is returned); an empty list gives
// the objective's default metric alone.
Result<std::vector<MetricPtr>> build_metrics(std::span<const MetricKind> eval_metric,
                                             const objective::Objective& objective);

// The common labels check: a view with at least one row whose labels are
// absent or empty gives InvalidData "labels" "missing; metric `{}` needs
// labels"; zero rows pass.
Status check_labels_present(const InfoView& view, std::string_view metric_name);

// Label columns of a view: n_targets with labels, 1 without.
inline std::size_t label_columns(const InfoView& view) noexcept {
  return view.labels ? view.n_targets : 1;
}

// The Python function behind a custom metric: (predictions, labels,
// optional weights) -> score; NaN when it raised (the binding holds the
// exception).
using MetricHook = std::function<double(std::span<const float> predictions,
                                        std::span<const float> labels, Weights weights)>;

class CustomMetric final : public Metric {
 public:
  CustomMetric(std::string name, MetricHook hook, bool maximize)
      : name_(std::move(name)), hook_(std::move(hook)), maximize_(maximize) {}

  std::string_view name() const override { return name_; }
  bool higher_is_better() const override { return maximize_; }
  double evaluate(std::span<const float> predictions, std::span<const float> labels,
                  Weights weights) const override;
  double evaluate_info(std::span<const float> predictions, const InfoView& view) const override;
  bool supports_multi_target() const override { return true; }
  Status check_labels(const InfoView& view) const override { return check_labels_present(view, name_); }
  std::optional<std::size_t> expected_columns(const InfoView&) const override { return std::nullopt; }

 private:
  std::string name_;
  MetricHook hook_;
  bool maximize_;
};

}  // namespace tarnvelde::metric
