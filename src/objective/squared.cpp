/*
 * Turns margins, labels and optional weights into gradient and hessian pairs for three regression
 * losses, one row at a time. The whole-dataset gradients go through a shared driver that checks
 * lengths once and then hands row chunks to a per-loss formula. The info-based entry points unpack
 * the dataset view and forward to the same code. Starting margins come from a label mean or from a
 * Newton step on the objective's own gradients. The factory at the end picks the loss and fills in
 * default parameters.
 */
#include "objective/squared.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "error/internal.hpp"
#include "objective/common.hpp"
#include "text/cat.hpp"

namespace tarnvelde::objective {

namespace {

// Runs row(x, y, w) -> GradientPair over every row of out under the
// row-parallel driver; w is 1 without weights. Shorter inputs than out are an
// internal error.
template <class Row>
void run_rows(std::string_view who, std::span<const float> margins, std::span<const float> labels,
              std::optional<std::span<const float>> weights, std::span<GradientPair> out, Row row) {
  // The length of out sets the row count; longer inputs are accepted and their surplus ignored.
  // The check has to come before the raw pointers are used, since these carry no length.
  const std::size_t n = out.size();
  if (margins.size() < n || labels.size() < n || (weights && weights->size() < n)) {
    throw error::InternalError(text::cat(who, ": gradient inputs shorter than the output (", n, " pairs, ",
                                         margins.size(), " margins, ", labels.size(), " labels)"));
  }
  const bool agree = gradient_lengths_agree(margins, labels, weights, out, 1);
  const float* x = margins.data();
  const float* y = labels.data();
  GradientPair* o = out.data();
  // The weight test sits outside the loops so that it is not repeated per row. A row's result
  // depends on that row's inputs alone and goes to its own slot, so the chunks may run in any
  // order.
  if (weights) {
    const float* w = weights->data();
    for_each_row_chunk(n, agree, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) o[i] = row(x[i], y[i], w[i]);
    });
  } else {
    for_each_row_chunk(n, agree, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) o[i] = row(x[i], y[i], 1.0f);
    });
  }
}

}  // namespace

// ---- reg:squarederror ------------------------------------------------------

namespace {

// Shared by gradient and gradient_rows so both give identical pairs. With x = 0.5, y = 1, w = 2
// and spw = 3, a is 6 and the pair is (-3, 6). The comparison is exact, so a label of 0.999 gets
// no extra weight.
GradientPair squared_error_row(float x, float y, float w, float spw) noexcept {
  const float a = y == 1.0f ? w * spw : w;
  return GradientPair{(x - y) * a, a};
}

}  // namespace

void SquaredErrorObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                                     std::optional<std::span<const float>> weights,
                                     std::span<GradientPair> out) const {
  const float spw = scale_pos_weight_;
  run_rows(name(), margins, labels, weights, out,
           [spw](float x, float y, float w) { return squared_error_row(x, y, w, spw); });
}

// Fills just rows [lo, hi) of out. The indices are absolute, so out must span the full dataset and
// not merely the requested slice. The round number has no influence because this loss does not
// change between rounds.
void SquaredErrorObjective::gradient_rows(std::span<const float> margins, const InfoView& info,
                                          std::span<GradientPair> out, std::uint64_t round, std::size_t lo,
                                          std::size_t hi) const {
  (void)round;
  const std::size_t n = margins.size();
  check_gradient_rows(n, lo, hi);
  const std::span<const float> labels = labels_or_empty(info);
  const std::optional<std::span<const float>> weights = info.weights;
  // Lengths are measured against the margins here, while run_rows measures them against out.
  if (out.size() < n || labels.size() < n || (weights && weights->size() < n))
    error::internal_failure(text::cat(name(), ": gradient inputs shorter than the margins (", n, " margins, ",
                                      labels.size(), " labels, ", out.size(), " pairs)"));
  const float spw = scale_pos_weight_;
  const float* w = weights ? weights->data() : nullptr;
  for (std::size_t i = lo; i < hi; ++i) out[i] = squared_error_row(margins[i], labels[i], w ? w[i] : 1.0f, spw);
}

void SquaredErrorObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                          std::span<GradientPair> out) const {
  gradient(margins, labels_or_empty(info), info.weights, out);
}

std::vector<float> SquaredErrorObjective::initial_margins(const InfoView& info) const {
  const float diff = std::fabs(scale_pos_weight_ - 1.0f);
  // With a factor within 1e-6 of 1 the weighted label mean minimises the squared error directly. A
  // larger deviation reweights the rows labelled 1, which the plain mean would miss, so the
  // intercept is then derived from the gradients, which include the factor.
  if (!(diff > 1e-6f)) return {weighted_label_mean(labels_or_empty(info), info.weights)};
  return newton_intercept_of(*this, info);
}

std::optional<PointwiseLoss> SquaredErrorObjective::pointwise_loss() const {
  const double spw = static_cast<double>(scale_pos_weight_);
  // The factor is captured by value, so the returned loss does not depend on this object's
  // lifetime. Its derivative in the margin is c * r, matching the unweighted gradient; row weights
  // are not part of it. Margin 3, label 1 and a factor of 2 give 0.5 * 2 * 4 = 4.
  return PointwiseLoss([spw](float margin, float label) {
    const double c = label == 1.0f ? spw : 1.0;
    const double r = static_cast<double>(margin) - static_cast<double>(label);
    return 0.5 * c * (r * r);
  });
}

metric::MetricKind SquaredErrorObjective::default_metric() const {
  return metric::MetricKind::plain(metric::MetricId::Rmse);
}

// ---- reg:squaredlogerror ---------------------------------------------------

void SquaredLogErrorObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                                        std::optional<std::span<const float>> weights,
                                        std::span<GradientPair> out) const {
  run_rows(name(), margins, labels, weights, out, [](float x, float y, float w) {
    // The bound keeps log1p finite and xp1 above zero, so the divisions below have a positive
    // divisor.
    const float xc = std::fmax(x, -0.999999f);  // a NaN margin becomes the bound
    const float u = std::log1p(xc);
    const float v = std::log1p(y);
    const float xp1 = xc + 1.0f;
    const float g = (u - v) / xp1 * w;
    // The exact second derivative turns negative once u exceeds v + 1. For u = 2 and v = 0 the
    // numerator is -1, and the floor of 1e-6 below takes over.
    const float h_num = (v - u) + 1.0f;
    const double den = static_cast<double>(xp1) * static_cast<double>(xp1);
    const float h = static_cast<float>(static_cast<double>(h_num) / den);
    // NaN needs its own test because std::max(h, 1e-6f) would return a NaN first argument
    // unchanged. The floor applies before the weight, so a zero weight still gives a zero hessian.
    const float hc = std::isnan(h) ? 1e-6f : std::max(h, 1e-6f);
    return GradientPair{g, hc * w};
  });
}

void SquaredLogErrorObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                             std::span<GradientPair> out) const {
  gradient(margins, labels_or_empty(info), info.weights, out);
}

std::vector<float> SquaredLogErrorObjective::initial_margins(const InfoView& info) const {
  return newton_intercept_of(*this, info);
}

Status SquaredLogErrorObjective::check_labels(const InfoView& info) const {
  if (!info.labels) return {};
  for (float y : *info.labels) {
    // Exactly -1 is refused as well, since log1p(-1) is minus infinity and smaller values have no
    // real logarithm. A label of -0.5 passes, and so does a dataset without labels.
    if (y <= -1.0f) return std::unexpected(Error::invalid_data("labels", "outside the objective's valid domain"));
  }
  return {};
}

metric::MetricKind SquaredLogErrorObjective::default_metric() const {
  return metric::MetricKind::plain(metric::MetricId::Rmsle);
}

// ---- reg:pseudohubererror --------------------------------------------------

void PseudoHuberObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                                    std::optional<std::span<const float>> weights,
                                    std::span<GradientPair> out) const {
  // With d = sqrt(1 + r^2 / s^2) the gradient is r / d, which stays within the slope in magnitude,
  // and the hessian equals 1 / d^3, which is positive for finite residuals. For s = 1 and r =
  // 0.75, d is 1.25 and the pair is (0.6, 0.512). The unweighted branch merely leaves out the
  // multiplication.
  const float s2 = huber_slope_f32_ * huber_slope_f32_;
  if (weights) {
    run_rows(name(), margins, labels, weights, out, [s2](float x, float y, float w) {
      const float r = x - y;
      const float q = r * r;
      const float d = std::sqrt(q / s2 + 1.0f);
      return GradientPair{r / d * w, s2 / ((s2 + q) * d) * w};
    });
  } else {
    run_rows(name(), margins, labels, weights, out, [s2](float x, float y, float) {
      const float r = x - y;
      const float q = r * r;
      const float d = std::sqrt(q / s2 + 1.0f);
      return GradientPair{r / d, s2 / ((s2 + q) * d)};
    });
  }
}

void PseudoHuberObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                         std::span<GradientPair> out) const {
  gradient(margins, labels_or_empty(info), info.weights, out);
}

std::vector<float> PseudoHuberObjective::initial_margins(const InfoView& info) const {
  return newton_intercept_of(*this, info);
}

std::optional<PointwiseLoss> PseudoHuberObjective::pointwise_loss() const {
  // Starts from the single-precision slope so that the loss uses the same value as the gradient.
  const double s = static_cast<double>(huber_slope_f32_);
  const double s2 = s * s;
  return PointwiseLoss([s2](float margin, float label) {
    const double r = static_cast<double>(margin) - static_cast<double>(label);
    const double r2 = r * r;
    // Algebraically equal to s2 * (sqrt(1 + r2 / s2) - 1), but without subtracting two nearly
    // equal numbers when the residual is small. For s = 1 and r = 0.75 it gives 0.5625 / 2.25 =
    // 0.25.
    return r2 / (std::sqrt(r2 / s2 + 1.0) + 1.0);
  });
}

metric::MetricKind PseudoHuberObjective::default_metric() const { return metric::MetricKind::mphe(huber_slope_); }

// ---- factory entry ---------------------------------------------------------

ObjectivePtr make_squared(const ObjectiveSpec& spec) {
  // Parameters missing from the choice default to 1, which for squared error means that positive
  // labels get no extra weight.
  switch (spec.id()) {
    case ObjectiveId::SquaredError:
      return std::make_shared<SquaredErrorObjective>(static_cast<float>(spec.scale_pos_weight().value_or(1.0)));
    case ObjectiveId::SquaredLogError:
      return std::make_shared<SquaredLogErrorObjective>();
    case ObjectiveId::PseudoHuberError:
      return std::make_shared<PseudoHuberObjective>(spec.huber_slope().value_or(1.0));
    default:
      throw error::InternalError(text::cat("make_squared: objective id ", spec.code(), " is not a squared-error id"));
  }
}

}  // namespace tarnvelde::objective
