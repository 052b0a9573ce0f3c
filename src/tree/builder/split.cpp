/*
 * Scores candidate splits from the gradient and hessian sums of their two children and keeps the
 * winner in the caller's NodeSplit. SplitEvaluator::evaluate picks the standard or the smoothed
 * scorer by what gain_source holds. Both scorers go through the same stages: reject on the
 * hessians, compute and limit the two weights, check the monotone direction, then work out the
 * gain. A rejected candidate comes back with valid false and leaves the best split untouched.
 */
#include "tree/builder/split.hpp"

#include <cmath>

#include "error/internal.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::tree::builder {

namespace {

// The four validity tests, in order; each fails on NaN.
inline bool children_valid(double min_child_weight, double left_hess, double right_hess) noexcept {
  // The tests against 0 still matter when min_child_weight is 0: a child with no hessian would
  // otherwise pass, and divide by zero when reg_lambda is 0 too.
  return right_hess >= min_child_weight && left_hess > 0.0 && right_hess > 0.0 &&
         left_hess >= min_child_weight;
}

// The weight of evaluate_split: raw, rounded to f32, clamped to the f32 bounds.
inline float clamped_weight(const SplitParams& params, double grad, double hess, float lower,
                            float upper) noexcept {
  // Rounding comes before the clamp, so it cannot push the weight back over a bound. A NaN weight
  // fails both comparisons and passes through.
  float w = static_cast<float>(raw_weight(params, grad, hess));
  if (w < lower) {
    w = lower;
  } else if (w > upper) {
    w = upper;
  }
  return w;
}

// Equal weights satisfy either direction; a NaN weight fails whenever a direction is set.
inline bool monotone_ok(std::int8_t monotone, double left, double right) noexcept {
  if (monotone > 0) return left <= right;
  if (monotone < 0) return left >= right;
  return true;
}

[[noreturn]] void clamp_bounds_failure(double lower, double upper) {
  error::internal_failure(text::cat("min > max, or either was NaN. min = ", text::format_f64(lower),
                                    ", max = ", text::format_f64(upper)));
}

// v limited to [lower, upper]; a NaN v stays NaN. The limits must be ordered
// and neither NaN.
inline double checked_clamp(double v, double lower, double upper) {
  // Written as a negation so that a NaN limit fails as well; lower > upper would let it through.
  if (!(lower <= upper)) [[unlikely]]
    clamp_bounds_failure(lower, upper);
  if (v < lower) v = lower;
  if (v > upper) v = upper;
  return v;
}

// Estimated rows of the left child: round-half-away(count_factor * H_left),
// limited to [0, node_rows] (node_rows >= 0 is asserted by the clamp).
inline double estimated_left_rows(const SmoothingContext& s, double left_hess) {
  // With 100 rows and a node hessian of 25 the factor is 4, so a left hessian of 6.2 gives 24.8,
  // rounded to 25 rows.
  return checked_clamp(std::round(s.count_factor * left_hess), 0.0, s.node_rows);
}

}  // namespace

double raw_weight(const SplitParams& params, double grad, double hess) noexcept {
  // For grad -6, reg_alpha 1, hess 4 and reg_lambda 1, the thresholded gradient is -5 and the
  // weight 5 / 5 = 1. A max_delta_step of 0.5 would then cut it to 0.5, keeping the sign.
  double w = -soft_threshold(grad, params.reg_alpha) / (hess + params.reg_lambda);
  if (params.max_delta_step != 0.0 && params.max_delta_step < std::fabs(w))
    w = std::copysign(std::fabs(params.max_delta_step), w);
  return w;
}

float child_term(const SplitParams& params, double grad, double hess, float weight) noexcept {
  const double w = static_cast<double>(weight);
  // Squared in f32 and only then widened: squaring in f64 would give different low bits from the
  // scan kernels.
  const double q = static_cast<double>(weight * weight);
  const double a = (hess + params.reg_lambda) * q;
  const double b = (2.0 * grad) * w;
  const double c = (2.0 * params.reg_alpha) * std::fabs(w);
  // For grad -6, hess 4, weight 1 and both penalties 1 this is 5 - 12 + 2 = -5: a good child has a
  // negative term. The grouping fixes the order of rounding.
  return static_cast<float>((a + b) + c);
}

SplitEvaluation evaluate_split(const EvaluationContext& context, double left_grad,
                               double left_hess, double right_grad, double right_hess) noexcept {
  const SplitParams& p = context.params;
  if (!children_valid(p.min_child_weight, left_hess, right_hess)) return {};
  const float lower = static_cast<float>(context.lower);
  const float upper = static_cast<float>(context.upper);
  const float wl = clamped_weight(p, left_grad, left_hess, lower, upper);
  const float wr = clamped_weight(p, right_grad, right_hess, lower, upper);
  if (!monotone_ok(context.monotone, wl, wr)) return {};
  const float tl = child_term(p, left_grad, left_hess, wl);
  const float tr = child_term(p, right_grad, right_hess, wr);
  // The terms are negated, so child terms of -5 and -3 against a parent_gain of 6 give a gain of
  // 2.
  const float gain = (-tr - tl) - context.parent_gain;
  return {true, gain, wl, wr};
}

SmoothedEvaluation evaluate_split_smoothed(const SmoothingContext& s, double left_grad,
                                           double left_hess, double right_grad,
                                           double right_hess, const SplitParams& params,
                                           double lower, double upper, std::int8_t monotone) {
  if (!children_valid(params.min_child_weight, left_hess, right_hess)) return {};
  const double n_left = estimated_left_rows(s, left_hess);
  // Taken as the remainder so that both estimates add up to the node's rows; the clamp on n_left
  // keeps it from going negative.
  const double n_right = s.node_rows - n_left;
  auto smoothed = [&](double grad, double hess, double n) {
    const double w = raw_weight(params, grad, hess);
    // With n 30 and path_smooth 10, three quarters of the child's own weight is kept and a quarter
    // of the parent's output added: 2 and 1 blend to 1.75. At n 0 the parent's output is used
    // alone, and a positive path_smooth keeps the division defined.
    const double keep = n / (n + s.path_smooth);
    const double pull = s.path_smooth / (n + s.path_smooth);
    return checked_clamp(w * keep + s.parent_output * pull, lower, upper);
  };
  const double wl = smoothed(left_grad, left_hess, n_left);
  const double wr = smoothed(right_grad, right_hess, n_right);
  if (!monotone_ok(monotone, wl, wr)) return {};
  auto child_gain = [&](double grad, double hess, double w) {
    // The full quadratic is needed because a smoothed or clamped weight is no longer the optimum.
    // The sign is already turned here, so a good child is positive: a thresholded gradient of -5,
    // a denominator of 5 and weight 1 give -(5 - 10) = 5.
    return -(((hess + params.reg_lambda) * w) * w +
             (2.0 * soft_threshold(grad, params.reg_alpha)) * w);
  };
  const double gain = child_gain(left_grad, left_hess, wl) +
                      child_gain(right_grad, right_hess, wr) - s.parent_gain;
  return {true, gain, wl, wr};
}

EvaluationContext SplitEvaluator::context() const noexcept {
  // Null when a SmoothingContext is held; parent_gain is then 0 here, and the smoothed scorer
  // reads its own.
  const float* plain = std::get_if<float>(&gain_source);
  return EvaluationContext{params, lower, upper, plain ? *plain : 0.0f, monotone};
}

void SplitEvaluator::evaluate(NodeSplit& best, NumericRule rule, const ChildSums& sums,
                              std::uint8_t default_left) const {
  float gain = 0.0f;
  float wl = 0.0f;
  float wr = 0.0f;
  if (const auto* smoothing = std::get_if<SmoothingContext>(&gain_source)) {
    const SmoothedEvaluation e =
        evaluate_split_smoothed(*smoothing, sums.left_grad, sums.left_hess, sums.right_grad,
                                sums.right_hess, params, lower, upper, monotone);
    if (!e.valid) return;
    // Narrowed so that both scorers compete under the same f32 tie rule.
    gain = static_cast<float>(e.gain);
    wl = static_cast<float>(e.left_weight);
    wr = static_cast<float>(e.right_weight);
  } else {
    const SplitEvaluation e = evaluate_split(context(), sums.left_grad, sums.left_hess,
                                             sums.right_grad, sums.right_hess);
    if (!e.valid) return;
    gain = e.gain;
    wl = e.left_weight;
    wr = e.right_weight;
  }
  // A non-finite gain (NaN included: it would otherwise beat any best of a
  // higher feature) is no candidate.
  if (!std::isfinite(gain)) return;
  // If feature 5 holds the best at 1.5, feature 3 with 1.5 replaces it but feature 7 does not, so
  // ties go to the lowest feature whatever the scan order. From the initial split (feature 0, gain
  // 0) a candidate needs a gain above 0.
  if (!replaces(gain, feature, static_cast<float>(best.gain), best.feature)) return;
  store_numeric_split(best, rule, sums, default_left, gain, wl, wr, feature);
}

void store_numeric_split(NodeSplit& best, NumericRule rule, const ChildSums& sums,
                         std::uint8_t default_left, float gain, float left_weight,
                         float right_weight, std::uint32_t feature) {
  best.rule = SplitRule::of(rule);
  // Widening is exact, so evaluate gets the same f32 back when it compares the next candidate.
  best.gain = static_cast<double>(gain);
  best.left_grad = sums.left_grad;
  best.left_hess = sums.left_hess;
  best.right_grad = sums.right_grad;
  best.right_hess = sums.right_hess;
  best.left_weight = static_cast<double>(left_weight);
  best.right_weight = static_cast<double>(right_weight);
  best.feature = feature;
  best.default_left = default_left;
  best.monotone_flipped = 0;
}

// Each pair is a side's gradient sum, then its hessian sum. The weight is recomputed here without
// reg_alpha or reg_lambda.
bool children_weights_finite(double max_delta_step, float learning_rate, double gain,
                             std::pair<double, double> left, std::pair<double, double> right) {
  if (!std::isfinite(static_cast<float>(gain))) return false;
  auto side_ok = [&](std::pair<double, double> side) {
    if (!std::isfinite(static_cast<float>(side.second))) return false;
    // The small constant keeps a hessian sum of 0 from dividing by zero.
    double w = -side.first / (side.second + 1e-8);
    if (max_delta_step > 0.0) {
      if (w < -max_delta_step) w = -max_delta_step;
      if (w > max_delta_step) w = max_delta_step;
    }
    // The product is formed in f32, so a weight that is finite by itself but overflows once scaled
    // is refused.
    return std::isfinite(static_cast<float>(w) * learning_rate);
  };
  return side_ok(left) && side_ok(right);
}

}  // namespace tarnvelde::tree::builder
