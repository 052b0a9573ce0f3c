/*
 * Builds prediction intervals from a trained model and a held-out labelled set. Calibration checks
 * alpha and the data, predicts on the set, gives each row a score for how far its label lies from
 * the prediction or outside the band, and keeps one quantile of those scores. Prediction then
 * moves the bounds by that stored number: around a point prediction for SplitConformal, and around
 * the two edges of a QuantileBand for ConformalizedQuantile. An infinite number means the whole
 * real line is returned, though the model is still run so that its errors surface. Bounds are
 * stored interleaved, lower at 2 * i and upper at 2 * i + 1.
 */
#include "conformal/calibrate.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "conformal/quantile.hpp"
#include "data/alloc.hpp"
#include "model/distributions.hpp"
#include "model/predict_values.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::conformal {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Status check_alpha(double alpha) {
  // Written as a negated conjunction so that NaN, for which both comparisons are false, is refused
  // as well.
  if (!(alpha > 0.0 && alpha < 1.0)) {
    return fail(Error::invalid_parameter(
        "alpha", text::cat("miscoverage level must be in (0, 1), got ", text::format_f64(alpha))));
  }
  return {};
}

Status check_single_output(const model::BoostedModel& m) {
  if (m.n_outputs != 1) {
    return fail(Error::incompatible_model("model",
                                          text::cat("expected a single-output model, got ", m.n_outputs, " outputs")));
  }
  return {};
}

Error not_finite(std::size_t index, float value) {
  return Error::incompatible_model(
      "model", text::cat("prediction ", index, " is not finite (", text::format_f32(value), ")"));
}

// Single-output predictions of one model of a band.
Result<model::PredictionMatrix> single_checked(const model::BoostedModel& m, const data::DMatrix& data) {
  // The output count is tested before predicting, so an unsuitable model is refused without the
  // cost of a prediction run.
  if (auto ok = check_single_output(m); !ok) return fail(std::move(ok.error()));
  return predict_checked(m, data, 1);
}

Intervals everything(std::size_t n_rows) {
  Intervals out;
  out.n_rows = n_rows;
  out.bounds = data::detail::alloc_vector<float>(data::detail::alloc_product(n_rows, 2), 0.0f);
  for (std::size_t i = 0; i < n_rows; ++i) {
    out.bounds[2 * i] = -std::numeric_limits<float>::infinity();
    out.bounds[2 * i + 1] = std::numeric_limits<float>::infinity();
  }
  return out;
}

}  // namespace

// Checks rows, then labels, then label width, then weights, and the first failure is the result.
// The returned span views the label storage and is not a copy, so that storage must outlive its
// use.
Result<std::span<const float>> check_calibration_set(const data::DMatrix& data) {
  if (data.n_rows() == 0) return fail(Error::empty_dataset("conformal calibration set has no rows"));
  const auto labels = data.labels();
  if (!labels) return fail(Error::empty_dataset("conformal calibration set has no labels"));
  if (data.n_targets() != 1) {
    return fail(Error::invalid_data("labels", text::cat("conformal calibration needs one label per row, got a ",
                                                        data.n_targets(), "-column label matrix")));
  }
  if (const auto w = data.weights(); w && !w->empty()) {
    // Equal weights of whatever size pass, for example all 2. The negated comparison also refuses
    // NaN, even when it is the first weight, because NaN does not equal itself.
    const float first = (*w)[0];
    for (const float v : *w) {
      if (!(v == first)) {
        return fail(Error::invalid_data("weights", "conformal calibration does not support non-uniform instance weights"));
      }
    }
  }
  return *labels;
}

Result<model::PredictionMatrix> predict_checked(const model::BoostedModel& m, const data::DMatrix& data,
                                                std::uint64_t expected, const util::StopSignal& stop) {
  auto p = model::predict_values(m, data, stop);
  if (!p) return p;
  // Callers index the values as row * width + output, so the width has to match before they touch
  // them.
  if (p->width != expected) {
    return fail(Error::incompatible_model(
        "model", text::cat("predictions must have one value per output (", expected, "), got ", p->width, " per row")));
  }
  for (std::size_t i = 0; i < p->values.size(); ++i) {
    // The reported index is the flat position: with 3 outputs, row 2 and output 1 give 7. A single
    // non-finite value fails the whole call, which keeps NaN out of the scores and bounds computed
    // from these values.
    if (!std::isfinite(p->values[i])) return fail(not_finite(i, p->values[i]));
  }
  return p;
}

// ---- split conformal ----

Result<SplitConformal> SplitConformal::calibrate(ModelRef model, const data::DMatrix& data, double alpha,
                                                 const util::StopSignal& stop) {
  if (auto ok = check_alpha(alpha); !ok) return fail(std::move(ok.error()));
  auto labels = check_calibration_set(data);
  if (!labels) return fail(std::move(labels.error()));
  if (auto ok = check_single_output(*model); !ok) return fail(std::move(ok.error()));
  auto p = predict_checked(*model, data, 1, stop);
  if (!p) return fail(std::move(p.error()));
  const std::size_t n = labels->size();
  std::vector<double> scores = data::detail::alloc_vector<double>(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const float y = (*labels)[i];
    const float f = p->values[i];
    // The larger of the two signed differences is the absolute residual. A label of 3 and a
    // prediction of 2.5 give 0.5 and -0.5, so the score is 0.5.
    scores[i] = std::max(upward_difference(y, f), upward_difference(f, y));
  }
  SplitConformal out;
  out.half_width_ = conformal_quantile(scores, alpha);
  // The model is moved only now, after its last use through the pointer above.
  out.model_ = std::move(model);
  out.alpha_ = alpha;
  out.n_calibration_ = n;
  return out;
}

Result<Intervals> SplitConformal::predict_interval(const data::DMatrix& data) const {
  if (auto ok = check_single_output(*model_); !ok) return fail(std::move(ok.error()));
  auto p = predict_checked(*model_, data, 1);
  if (!p) return fail(std::move(p.error()));
  const std::size_t n = p->n_rows;
  // Tested after the prediction, so a model that does not fit the data still fails here instead of
  // yielding unbounded intervals.
  if (half_width_ == kInf) return everything(n);
  Intervals out;
  out.n_rows = n;
  out.bounds = data::detail::alloc_vector<float>(data::detail::alloc_product(n, 2), 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    // Widened to double so that the half width is applied before the result is narrowed to float.
    const double c = p->values[i];
    out.bounds[2 * i] = outward_lower(c - half_width_);
    out.bounds[2 * i + 1] = outward_upper(c + half_width_);
  }
  return out;
}

// ---- quantile bands ----

Distribution Distribution::from_alpha(ModelRef model, double alpha) {
  // Splits the miscoverage evenly between the tails: alpha 0.1 gives levels 0.05 and 0.95.
  return Distribution{std::move(model), 0.5 * alpha, 1.0 - 0.5 * alpha};
}

// Runs the model or models for their errors alone and discards the values. It serves the cases
// where the correction is infinite and the band's edges would not matter. The distribution case
// stops at the predicted distributions and evaluates no quantiles.
Status QuantileBand::validate(const data::DMatrix& data) const {
  if (const auto* two = std::get_if<TwoModels>(&source_)) {
    if (auto lo = single_checked(*two->lower, data); !lo) return fail(std::move(lo.error()));
    if (auto hi = single_checked(*two->upper, data); !hi) return fail(std::move(hi.error()));
    return {};
  }
  if (const auto* outs = std::get_if<Outputs>(&source_)) {
    if (auto p = predict_checked(*outs->model, data, outs->model->n_outputs); !p) return fail(std::move(p.error()));
    return {};
  }
  const auto& dist = std::get<Distribution>(source_);
  if (auto d = model::predict_distributions(*dist.model, data, model::IterationRange::all()); !d)
    return fail(std::move(d.error()));
  return {};
}

// Reduces the three kinds of source to one interleaved array of lower and upper edges. The edges
// are not sorted, so a lower edge above its upper edge is passed on as it is.
Result<std::vector<float>> QuantileBand::predict(const data::DMatrix& data) const {
  if (const auto* two = std::get_if<TwoModels>(&source_)) {
    auto lo = single_checked(*two->lower, data);
    if (!lo) return fail(std::move(lo.error()));
    auto hi = single_checked(*two->upper, data);
    if (!hi) return fail(std::move(hi.error()));
    const std::size_t n = std::min(lo->n_rows, hi->n_rows);
    auto out = data::detail::alloc_vector<float>(data::detail::alloc_product(n, 2), 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      out[2 * i] = lo->values[i];
      out[2 * i + 1] = hi->values[i];
    }
    return out;
  }
  if (const auto* outs = std::get_if<Outputs>(&source_)) {
    const std::uint64_t k = outs->model->n_outputs;
    auto p = predict_checked(*outs->model, data, k);
    if (!p) return fail(std::move(p.error()));
    const std::size_t n = p->n_rows;
    auto out = data::detail::alloc_vector<float>(data::detail::alloc_product(n, 2), 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      // Picks two columns out of a row of k values. With k = 3, outputs 0 and 2, row 1 reads
      // positions 3 and 5.
      out[2 * i] = p->values[i * k + outs->lower_output];
      out[2 * i + 1] = p->values[i * k + outs->upper_output];
    }
    return out;
  }
  const auto& dist = std::get<Distribution>(source_);
  auto rows = model::predict_distributions(*dist.model, data, model::IterationRange::all());
  if (!rows) return fail(std::move(rows.error()));
  const std::size_t n = rows->size();
  auto out = data::detail::alloc_vector<float>(data::detail::alloc_product(n, 2), 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = outward_lower(objective::family::quantile((*rows)[i], dist.lower_level));
    out[2 * i + 1] = outward_upper(objective::family::quantile((*rows)[i], dist.upper_level));
  }
  // The other two sources are tested inside predict_checked; here the quantiles are computed
  // afterwards and need their own test. The index counts edges, so 7 is the upper edge of row 3.
  for (std::size_t j = 0; j < out.size(); ++j) {
    if (!std::isfinite(out[j])) return fail(not_finite(j, out[j]));
  }
  return out;
}

// ---- conformalized quantile ----

Result<ConformalizedQuantile> ConformalizedQuantile::calibrate(QuantileBand band, const data::DMatrix& data,
                                                               double alpha) {
  if (auto ok = check_alpha(alpha); !ok) return fail(std::move(ok.error()));
  auto labels = check_calibration_set(data);
  if (!labels) return fail(std::move(labels.error()));
  const std::size_t n = labels->size();
  double correction = kInf;
  // Rank 0 leaves the correction infinite, so no scores are needed and the band is only validated.
  if (conformal_rank(n, alpha) == 0) {
    if (auto ok = band.validate(data); !ok) return fail(std::move(ok.error()));
  } else {
    auto b = band.predict(data);
    if (!b) return fail(std::move(b.error()));
    std::vector<double> scores = data::detail::alloc_vector<double>(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const float y = (*labels)[i];
      // The score is positive outside the band and negative inside. For a band from 1 to 4, label
      // 5 scores max(-4, 1) = 1 and label 2 scores max(-1, -2) = -1. The correction can therefore
      // be negative.
      scores[i] = std::max(upward_difference((*b)[2 * i], y), upward_difference(y, (*b)[2 * i + 1]));
    }
    correction = conformal_quantile(scores, alpha);
  }
  ConformalizedQuantile out(std::move(band));
  out.alpha_ = alpha;
  out.n_calibration_ = n;
  out.correction_ = correction;
  return out;
}

Result<ConformalizedQuantile> ConformalizedQuantile::calibrate_outputs(ModelRef model, std::uint64_t lower_output,
                                                                       std::uint64_t upper_output,
                                                                       const data::DMatrix& data, double alpha) {
  // Both indices are tested here because QuantileBand::predict uses them as column offsets without
  // a further range test. They must differ, but neither has to be the smaller.
  const std::uint64_t k = model->n_outputs;
  if (lower_output >= k) {
    return fail(Error::incompatible_model(
        "lower_output", text::cat("output index ", lower_output, " is out of range for a model with ", k, " outputs")));
  }
  if (upper_output >= k) {
    return fail(Error::incompatible_model(
        "upper_output", text::cat("output index ", upper_output, " is out of range for a model with ", k, " outputs")));
  }
  if (lower_output == upper_output) return fail(Error::invalid_parameter("upper_output", "must differ from lower_output"));
  return calibrate(QuantileBand(Outputs{std::move(model), lower_output, upper_output}), data, alpha);
}

Result<Intervals> ConformalizedQuantile::predict_interval(const data::DMatrix& data) const {
  if (correction_ == kInf) {
    if (auto ok = band_.validate(data); !ok) return fail(std::move(ok.error()));
    return everything(data.n_rows());
  }
  auto b = band_.predict(data);
  if (!b) return fail(std::move(b.error()));
  Intervals out;
  // The row count is read before the vector is moved out on the next line.
  out.n_rows = b->size() / 2;
  out.bounds = std::move(*b);
  for (std::size_t i = 0; i < out.n_rows; ++i) {
    // The edges are rewritten in place. A band from 1 to 4 becomes 0.5 to 4.5 with correction 0.5,
    // and narrows to 1.25 to 3.75 with correction -0.25.
    out.bounds[2 * i] = outward_lower(static_cast<double>(out.bounds[2 * i]) - correction_);
    out.bounds[2 * i + 1] = outward_upper(static_cast<double>(out.bounds[2 * i + 1]) + correction_);
  }
  return out;
}

}  // namespace tarnvelde::conformal
