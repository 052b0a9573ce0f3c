/*
 * Implements the logistic objectives and the binary hinge objective: gradients, starting margins,
 * and the conversions between margins and probabilities. The three logistic kinds share one
 * gradient and differ in their output scale, which is why the conversions test for
 * binary:logitraw. Gradient calls split the rows into chunks, with SIMD kernels doing the logistic
 * work and hinge_rows the hinge work. Starting margins come from the label mean when positives are
 * not reweighted, and otherwise from a Newton estimate that calls back into the objective.
 */
#include "objective/logistic.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "error/internal.hpp"
#include "objective/common.hpp"
#include "simd/mod.hpp"
#include "simd/scalar.hpp"
#include "simd/sigmoid.hpp"

namespace tarnvelde::objective {

namespace {

constexpr float kLogitLow = 1e-6f;        // 0x358637BD
constexpr float kLogitHigh = 0.999999f;   // 0x3F7FFFEF
constexpr float kHingeFlatHess = 1.17549435e-38f;  // 0x00800000
// The assertions pin the exact float bits, so a changed literal that rounds to another value fails
// to compile instead of shifting results slightly.
static_assert(std::bit_cast<std::uint32_t>(kLogitLow) == 0x358637BDu);
static_assert(std::bit_cast<std::uint32_t>(kLogitHigh) == 0x3F7FFFEFu);
static_assert(std::bit_cast<std::uint32_t>(kHingeFlatHess) == 0x00800000u);

bool lengths_agree(std::span<const float> margins, std::span<const float> labels,
                   std::optional<std::span<const float>> weights, std::span<const GradientPair> out) {
  return gradient_lengths_agree(margins, labels, weights, out, 1);
}

std::optional<std::span<const float>> sub(std::optional<std::span<const float>> w, std::size_t lo, std::size_t hi) {
  if (!w) return std::nullopt;
  return w->subspan(lo, hi - lo);
}

void hinge_rows(std::span<const float> margins, std::span<const float> labels, const float* w,
                std::span<GradientPair> out, std::size_t lo, std::size_t hi) {
  for (std::size_t i = lo; i < hi; ++i) {
    const float wi = w ? w[i] : 1.0f;
    // Maps labels 0 and 1 to -1 and +1. For label 0 and margin -0.4 the product below is 0.4,
    // under the required 1, so the row gets gradient +wi and hessian wi.
    const double yp = 2.0 * static_cast<double>(labels[i]) - 1.0;
    if (static_cast<double>(margins[i]) * yp < 1.0) {
      out[i] = {static_cast<float>(-yp * static_cast<double>(wi)), wi};
    } else {
      // Rows at or beyond the margin get no gradient, but a tiny positive hessian that does not
      // depend on the weight, so a sum over such rows alone is still above zero. A NaN margin also
      // ends up here.
      out[i] = {0.0f, kHingeFlatHess};
    }
  }
}

}  // namespace

void sigmoid_in_place(std::span<float> values) noexcept { simd::sigmoid_in_place(values); }

void logit_in_place(std::span<float> values) noexcept {
  for (float& v : values) {
    if (std::isnan(v)) continue;
    // Clamping first keeps the logarithm finite at 0 and 1, with results within about -14 and 14.
    // An input of 0.75 gives -log(1/3), about 1.0986.
    float p = v < kLogitLow ? kLogitLow : v;
    p = p > kLogitHigh ? kLogitHigh : p;
    v = -std::log(1.0f / p - 1.0f);
  }
}

void step_in_place(std::span<float> values) noexcept {
  // Zero itself maps to 0, as does NaN, because the comparison is strict.
  for (float& v : values) v = v > 0.0f ? 1.0f : 0.0f;
}

Status check_probability_labels(const InfoView& info) {
  for (float y : labels_or_empty(info)) {
    // The negated range test also rejects NaN, which a test for y < 0 or y > 1 would let through.
    if (!(y >= 0.0f && y <= 1.0f)) return fail(Error::invalid_data("labels", "outside the objective's valid domain"));
  }
  return {};
}

std::string_view LogisticObjective::name() const {
  switch (kind_) {
    case LogisticKind::BinaryLogistic: return "binary:logistic";
    case LogisticKind::RegLogistic: return "reg:logistic";
    case LogisticKind::BinaryLogitraw: return "binary:logitraw";
  }
  error::unreachable("logistic kind");
}

void LogisticObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                                 std::optional<std::span<const float>> weights,
                                 std::span<GradientPair> out) const {
  // The margins set the row count; labels, weights and output may be longer, but not shorter.
  const std::size_t n = margins.size();
  TARNVELDE_ASSERT(labels.size() >= n && out.size() >= n && (!weights || weights->size() >= n),
                   "logistic gradient slices shorter than the margins");
  for_each_row_chunk(n, lengths_agree(margins, labels, weights, out), [&](std::size_t lo, std::size_t hi) {
    // Every slice is cut to the same [lo, hi), so the kernel sees matching rows starting at index
    // 0. The output ranges of separate chunks do not overlap.
    simd::logistic_gradients(margins.subspan(lo, hi - lo), labels.subspan(lo, hi - lo), sub(weights, lo, hi),
                             scale_pos_weight_, out.subspan(lo, hi - lo));
  });
}

void LogisticObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                      std::span<GradientPair> out) const {
  gradient(margins, labels_or_empty(info), info.weights, out);
}

void LogisticObjective::gradient_rows(std::span<const float> margins, const InfoView& info,
                                      std::span<GradientPair> out, std::uint64_t round, std::size_t lo,
                                      std::size_t hi) const {
  (void)round;
  check_gradient_rows(margins.size(), lo, hi);
  // Unlike gradient, this passes the full slices along with the range, so lo and hi index the
  // original rows. The range is checked before the kernel runs.
  simd::logistic_gradient_rows(margins, labels_or_empty(info), info.weights, scale_pos_weight_, out, lo, hi);
}

void LogisticObjective::transform(std::span<float> values) const {
  if (kind_ != LogisticKind::BinaryLogitraw) sigmoid_in_place(values);
}

void LogisticObjective::base_score_to_margin(std::span<float> values) const {
  if (kind_ != LogisticKind::BinaryLogitraw) logit_in_place(values);
}

Status LogisticObjective::check_base_score(double base_score) const {
  // Both ends are excluded because the logit is infinite there, and NaN fails too. The raw kind
  // takes any value, as its base score is already a margin.
  if (kind_ == LogisticKind::BinaryLogitraw || (base_score > 0.0 && base_score < 1.0)) return {};
  return fail(Error::invalid_parameter("base_score", "is outside the objective's valid output domain"));
}

std::vector<float> LogisticObjective::initial_margins(const InfoView& info) const {
  const float diff = std::fabs(scale_pos_weight_ - 1.0f);
  // With a weight factor of 1 the optimal constant probability is the weighted label mean, so no
  // Newton step is needed. Three positives among four equally weighted rows give 0.75 and a margin
  // near 1.0986; binary:logitraw returns the 0.75 itself.
  if (!(diff > 1e-6f)) {
    std::vector<float> m{weighted_label_mean(labels_or_empty(info), info.weights)};
    if (kind_ != LogisticKind::BinaryLogitraw) logit_in_place(m);
    return m;
  }
  // Inconsistent metadata gives NaN, which the intercept step refuses.
  if (!check_label_lengths(info)) return {std::numeric_limits<float>::quiet_NaN()};
  std::vector<float> s = newton_intercept_of(*this, info);
  // The round trip through a probability applies the clamp of logit_in_place, so an estimate of 20
  // comes back near 13.8. NaN is kept as it is, so that the failure stays visible.
  if (kind_ != LogisticKind::BinaryLogitraw && !std::isnan(s[0])) {
    sigmoid_in_place(s);
    logit_in_place(s);
  }
  return s;
}

std::optional<PointwiseLoss> LogisticObjective::pointwise_loss() const {
  // Copied into the closure so that the returned loss does not depend on this object's lifetime.
  const double spw = scale_pos_weight_;
  return PointwiseLoss([spw](float margin, float label) {
    const double x = margin;
    const double y = label;
    const double c = label == 1.0f ? spw : 1.0;
    // Equals log(1 + exp(x)) - y * x, rearranged so that exp never sees a positive argument: at x
    // = 1000 and y = 1 it gives 0 rather than infinity. The factor c applies to labels of exactly
    // 1, so a label of 0.9 keeps factor 1.
    return (std::fmax(x, 0.0) + std::log1p(std::exp(-std::fabs(x))) - y * x) * c;
  });
}

metric::MetricKind LogisticObjective::default_metric() const {
  return metric::MetricKind::plain(kind_ == LogisticKind::RegLogistic ? metric::MetricId::Rmse
                                                                      : metric::MetricId::Logloss);
}

void HingeObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                              std::optional<std::span<const float>> weights, std::span<GradientPair> out) const {
  const std::size_t n = margins.size();
  TARNVELDE_ASSERT(labels.size() >= n && out.size() >= n && (!weights || weights->size() >= n),
                   "hinge gradient slices shorter than the margins");
  // A null pointer stands for unit weights in hinge_rows, which indexes the full slices by
  // absolute row.
  const float* w = weights ? weights->data() : nullptr;
  for_each_row_chunk(n, lengths_agree(margins, labels, weights, out),
                     [&](std::size_t lo, std::size_t hi) { hinge_rows(margins, labels, w, out, lo, hi); });
}

void HingeObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                   std::span<GradientPair> out) const {
  gradient(margins, labels_or_empty(info), info.weights, out);
}

std::vector<float> HingeObjective::initial_margins(const InfoView& info) const {
  std::vector<float> s = newton_intercept_of(*this, info);
  // The Newton estimate is reduced to its class, so training starts from a margin of exactly 0 or
  // 1.
  step_in_place(s);
  return s;
}

ObjectivePtr make_logistic(const ObjectiveSpec& spec) {
  LogisticKind kind = LogisticKind::BinaryLogistic;
  switch (spec.id()) {
    case ObjectiveId::RegLogistic: kind = LogisticKind::RegLogistic; break;
    case ObjectiveId::BinaryLogistic: kind = LogisticKind::BinaryLogistic; break;
    case ObjectiveId::BinaryLogitraw: kind = LogisticKind::BinaryLogitraw; break;
    default: error::unreachable("make_logistic called for another objective");
  }
  // An absent scale_pos_weight becomes 1, which leaves positives unscaled and selects the
  // label-mean start in initial_margins.
  const double spw = spec.scale_pos_weight().value_or(1.0);
  return std::make_shared<LogisticObjective>(static_cast<float>(spw), kind);
}

ObjectivePtr make_hinge(const ObjectiveSpec& spec) {
  (void)spec;
  return std::make_shared<HingeObjective>();
}

}  // namespace tarnvelde::objective
