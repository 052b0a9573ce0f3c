// The survival metrics: cox-nloglik (mean negative Cox partial
// log-likelihood per observed event, Breslow ties), aft-nloglik (mean
// negative log-likelihood of an accelerated-failure-time model with
// censoring) and interval-regression-accuracy (share of rows whose predicted
// time lies inside the row's label interval).
//
// Cox reads hazard ratios (the objective's evaluation transform already took
// the exponential); AFT and the interval accuracy read the margins, the
// predicted mean of the log time.

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/enums.hpp"
#include "data/alloc.hpp"
#include "error/internal.hpp"
#include "metric/families.hpp"
#include "metric/metric.hpp"
#include "objective/common.hpp"
#include "objective/survival/aft.hpp"
#include "objective/survival/cox.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"

namespace tarnvelde::metric {

namespace {

using config::AftDistribution;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Below this many rows, or with one worker, the per-row AFT and interval
// values are computed on the calling thread.
constexpr std::size_t kSurvivalSerialBelow = 16384;
// Smallest piece of rows one task of the parallel walk takes.
constexpr std::size_t kSurvivalMinPiece = 4096;
// Floor of an AFT row likelihood: no row's loss exceeds -ln(1e-12).
constexpr double kLikelihoodFloor = 1e-12;
constexpr double kSqrt2Pi = 2.5066282746310002;

// ---------------------------------------------------------------- cox

double cox_evaluate(std::span<const float> predictions, std::span<const float> labels, Weights weights) {
  if (predictions.size() != labels.size()) return kNan;
  if (weights && weights->size() != labels.size()) return kNan;
  const std::size_t n = labels.size();
  if (n == 0) return kNan;

  // The risk set of the first (shortest) time holds every row.
  double risk = 0.0;
  for (const float p : predictions) risk += static_cast<double>(p);

  const std::vector<std::size_t> order = objective::argsort_survival_times(labels);
  TARNVELDE_ASSERT(order.size() == n, "cox-nloglik: the time order does not cover every row");

  double loss = 0.0;
  double events = 0.0;
  double tie_sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    const float y = labels[i];
    const float p = predictions[i];
    if (y > 0.0f) {
      loss -= static_cast<double>(std::log(p)) - std::log(risk);
      events += 1.0;
    }
    tie_sum += static_cast<double>(p);
    // Rows of equal time share one risk-set sum: the set shrinks only after
    // the last row of a time.
    if (k + 1 == n || std::fabs(labels[order[k + 1]]) > std::fabs(y)) {
      risk -= tie_sum;
      tie_sum = 0.0;
    }
  }
  return loss / events;
}

class CoxNloglik final : public Metric {
 public:
  std::string_view name() const override { return "cox-nloglik"; }
  bool higher_is_better() const override { return false; }
  double evaluate(std::span<const float> predictions, std::span<const float> labels,
                  Weights weights) const override {
    return cox_evaluate(predictions, labels, weights);
  }
  double evaluate_info(std::span<const float> predictions, const InfoView& view) const override {
    if (!objective::check_label_lengths(view)) return kNan;
    return cox_evaluate(predictions, objective::labels_or_empty(view), view.weights);
  }
  bool supports_multi_target() const override { return false; }
  Status check_labels(const InfoView& view) const override { return check_labels_present(view, name()); }
  std::optional<std::size_t> expected_columns(const InfoView& view) const override { return label_columns(view); }
};

// ---------------------------------------------------------------- aft

// The distribution function C(z) of the standardised error.
double aft_cdf(AftDistribution d, double z) {
  switch (d) {
    case AftDistribution::Normal:
      return objective::aft_erfc(z);
    case AftDistribution::Logistic: {
      const double h = std::exp(z);
      if (h == kInf) return 1.0;
      return h / (1.0 + h);
    }
    case AftDistribution::Extreme:
      return 1.0 - std::exp(-std::exp(z));
  }
  error::unreachable("aft-nloglik: unknown distribution");
}

// The likelihood of an exact time t = l, with z = z(l): the density of the
// time, the error's density divided by sigma * l.
double aft_density(AftDistribution d, double z, double sigma, double l) {
  switch (d) {
    case AftDistribution::Normal:
      return std::exp(-(z * z) / 2.0) / kSqrt2Pi / (sigma * l);
    case AftDistribution::Logistic: {
      const double h = std::exp(z);
      if (h == kInf || h * h == kInf) return 0.0;
      return h / ((1.0 + h) * (1.0 + h)) / (sigma * l);
    }
    case AftDistribution::Extreme: {
      const double h = std::exp(z);
      if (h == kInf) return 0.0;
      return std::exp(-h) * h / (sigma * l);
    }
  }
  error::unreachable("aft-nloglik: unknown distribution");
}

// The negative log-likelihood of one row with bounds [lo, hi] and margin mu.
double aft_row_loss(AftDistribution d, double sigma, float lo, float hi, float mu) {
  const double l = static_cast<double>(lo);
  const double u = static_cast<double>(hi);
  const double m = static_cast<double>(mu);
  auto z_of = [&](double t) { return (std::log(t) - m) / sigma; };
  double v = 0.0;
  if (l == u) {
    // Exact time (equal bounds exclude NaN).
    v = aft_density(d, z_of(l), sigma, l);
  } else {
    // Censored: the probability of the interval. An infinite upper bound is
    // certain at +inf and impossible at -inf; a lower bound of 0 or below
    // starts at probability 0.
    double f_u = 0.0;
    if (u == kInf) {
      f_u = 1.0;
    } else if (u == -kInf) {
      f_u = 0.0;
    } else {
      f_u = aft_cdf(d, z_of(u));
    }
    const double f_l = l <= 0.0 ? 0.0 : aft_cdf(d, z_of(l));
    v = f_u - f_l;
  }
  // max(v, floor), with NaN taken as the floor.
  if (!(v > kLikelihoodFloor)) v = kLikelihoodFloor;
  return -std::log(v);
}

// 1 when l <= e^mu <= u, else 0 (a NaN anywhere is a miss).
double interval_row_hit(float lo, float hi, float mu) {
  const double t = std::exp(static_cast<double>(mu));
  return (static_cast<double>(lo) <= t && t <= static_cast<double>(hi)) ? 1.0 : 0.0;
}

// The weighted mean of row_value(lo, hi, mu) over the rows of the view, with
// the bounds (or the labels as both bounds) and the count checks shared by
// aft-nloglik and interval-regression-accuracy.
template <class RowValue>
double bounded_row_mean(std::span<const float> predictions, const InfoView& view, const RowValue& row_value) {
  std::span<const float> lower;
  std::span<const float> upper;
  if (view.label_bounds) {
    lower = view.label_bounds->lower;
    upper = view.label_bounds->upper;
    if (lower.size() != upper.size()) return kNan;
  } else if (view.labels) {
    lower = *view.labels;
    upper = *view.labels;
  }
  const std::size_t n = predictions.size();
  if (lower.size() != n) return kNan;
  const Weights& weights = view.weights;
  if (weights && weights->size() != n) return kNan;

  double numerator = 0.0;
  double denominator = 0.0;
  auto add = [&](std::size_t i, double value) {
    if (weights) {
      const double w = static_cast<double>((*weights)[i]);
      numerator += value * w;
      denominator += w;
    } else {
      numerator += value;
    }
  };

  if (n < kSurvivalSerialBelow || pool::current_num_threads() <= 1) {
    for (std::size_t i = 0; i < n; ++i) add(i, row_value(lower[i], upper[i], predictions[i]));
  } else {
    // Per-row values on the pool, then one sum in row order: the score does
    // not depend on how the rows were split.
    std::vector<double> values = data::detail::alloc_vector<double>(n);
    pool::for_range(0, n, kSurvivalMinPiece, [&](std::size_t a, std::size_t b) {
      for (std::size_t i = a; i < b; ++i) values[i] = row_value(lower[i], upper[i], predictions[i]);
    });
    for (std::size_t i = 0; i < n; ++i) add(i, values[i]);
  }
  if (!weights) denominator = static_cast<double>(n);
  if (denominator == 0.0) return numerator;
  return numerator / denominator;
}

// The view Metric::evaluate scores: the given labels as both bounds, and the
// given weights.
InfoView labels_only_view(std::span<const float> labels, Weights weights) {
  InfoView view;
  view.labels = labels;
  view.n_targets = 1;
  view.n_rows = labels.size();
  view.weights = weights;
  return view;
}

// Label bounds or, failing them, labels: "missing; metric `{}` needs label
// bounds or labels" when a view with rows has neither.
Status check_bounds_or_labels(const InfoView& view, std::string_view metric_name) {
  if (view.n_rows == 0 || view.label_bounds) return {};
  if (view.labels && !view.labels->empty()) return {};
  return fail(Error::invalid_data("label_bounds",
                                  text::cat("missing; metric `", metric_name, "` needs label bounds or labels")));
}

class AftNloglik final : public Metric {
 public:
  AftNloglik(float scale, AftDistribution distribution) : scale_(scale), distribution_(distribution) {}

  std::string_view name() const override { return "aft-nloglik"; }
  bool higher_is_better() const override { return false; }
  double evaluate(std::span<const float> predictions, std::span<const float> labels,
                  Weights weights) const override {
    return evaluate_info(predictions, labels_only_view(labels, weights));
  }
  double evaluate_info(std::span<const float> predictions, const InfoView& view) const override {
    const double sigma = static_cast<double>(scale_);
    const AftDistribution d = distribution_;
    return bounded_row_mean(predictions, view,
                            [sigma, d](float lo, float hi, float mu) { return aft_row_loss(d, sigma, lo, hi, mu); });
  }
  bool supports_multi_target() const override { return false; }
  Status check_labels(const InfoView& view) const override { return check_bounds_or_labels(view, name()); }
  std::optional<std::size_t> expected_columns(const InfoView& view) const override { return label_columns(view); }

 private:
  float scale_;
  AftDistribution distribution_;
};

class IntervalRegressionAccuracy final : public Metric {
 public:
  std::string_view name() const override { return "interval-regression-accuracy"; }
  bool higher_is_better() const override { return true; }
  double evaluate(std::span<const float> predictions, std::span<const float> labels,
                  Weights weights) const override {
    return evaluate_info(predictions, labels_only_view(labels, weights));
  }
  double evaluate_info(std::span<const float> predictions, const InfoView& view) const override {
    return bounded_row_mean(predictions, view, interval_row_hit);
  }
  bool supports_multi_target() const override { return false; }
  Status check_labels(const InfoView& view) const override { return check_bounds_or_labels(view, name()); }
  std::optional<std::size_t> expected_columns(const InfoView& view) const override { return label_columns(view); }
};

}  // namespace

MetricPtr make_survival_metric(const MetricKind& kind) {
  switch (kind.id()) {
    case MetricId::CoxNloglik:
      return std::make_unique<CoxNloglik>();
    case MetricId::AftNloglik: {
      const AftMetricParams* p = kind.aft_params();
      TARNVELDE_ASSERT(p != nullptr, "aft-nloglik: kind without scale and distribution");
      return std::make_unique<AftNloglik>(static_cast<float>(p->scale), p->distribution);
    }
    case MetricId::IntervalRegressionAccuracy:
      return std::make_unique<IntervalRegressionAccuracy>();
    default:
      break;
  }
  error::internal_failure(text::cat("make_survival_metric: metric id ", static_cast<unsigned>(kind.code()),
                                    " is not a survival metric"));
}

}  // namespace tarnvelde::metric
