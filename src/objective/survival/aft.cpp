/*
 * Fits survival times whose exact value may be known just as a range, by comparing the margin with
 * the logarithm of the bounds under a normal, logistic or extreme-value distribution. Each row is
 * classified by its bounds, turned into numerators and denominators of the gradient and hessian,
 * and then divided, repaired and clamped. The density helpers supply the pieces, and a table of
 * limits replaces quotients that break down far in the tails. Bounds should pass
 * check_aft_label_bounds first, because the gradient loop checks lengths but not values. Margins
 * are log times, so outputs pass through the exponential.
 */
#include "objective/survival/aft.hpp"

#include <cmath>
#include <limits>

#include "error/internal.hpp"
#include "objective/common.hpp"
#include "objective/poisson.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::objective {

namespace {

// Inputs with fewer rows than this are processed on the calling thread.
constexpr std::size_t kAftSerialBelow = 8192;
constexpr std::size_t kAftMinPiece = 4096;
constexpr double kMinHess = 1e-16;
// The clamps apply before the row weight, so with weight 2 a stored gradient can reach 30 in
// magnitude.
constexpr double kMaxGrad = 15.0;
constexpr double kMaxHess = 15.0;
constexpr double kSqrt2Pi = 2.5066282746310002;

enum class Censor : std::uint8_t { Uncensored, Right, Left, Interval };

// Density at the standardised residual z. For large z, exp(z) overflows and the formulas would
// become inf / inf or 0 * inf, both NaN, so the guards return the true limit 0. At z = 0 the
// logistic density is 1 / 4.
double pdf(AftDistribution d, double z) {
  const double w = std::exp(z);
  switch (d) {
    case AftDistribution::Normal:
      return std::exp(-0.5 * (z * z)) / kSqrt2Pi;
    case AftDistribution::Logistic:
      if (std::isinf(w) || std::isinf(w * w)) return 0.0;
      return w / ((1.0 + w) * (1.0 + w));
    case AftDistribution::Extreme:
      if (std::isinf(w)) return 0.0;
      return std::exp(-w) * w;
  }
  return 0.0;
}

// Probability mass below z. The overflow guards return the limit 1, which for the logistic case
// avoids inf / inf.
double cdf(AftDistribution d, double z) {
  const double w = std::exp(z);
  switch (d) {
    case AftDistribution::Normal:
      return aft_erfc(z);
    case AftDistribution::Logistic:
      if (std::isinf(w)) return 1.0;
      return w / (1.0 + w);
    case AftDistribution::Extreme:
      if (std::isinf(w)) return 1.0;
      return 1.0 - std::exp(-w);
  }
  return 0.0;
}

// First derivative of the density, written as the density times a factor in w = exp(z). When w
// overflows, the density is 0 and the factor infinite, so 0 is returned in place of NaN.
double grad_pdf(AftDistribution d, double z) {
  const double w = std::exp(z);
  const double f = pdf(d, z);
  switch (d) {
    case AftDistribution::Normal:
      return f * (-z);
    case AftDistribution::Logistic:
      if (std::isinf(w)) return 0.0;
      return ((1.0 - w) * f) / (1.0 + w);
    case AftDistribution::Extreme:
      if (std::isinf(w)) return 0.0;
      return (1.0 - w) * f;
  }
  return 0.0;
}

// f''(z) * f(z).
double hess_pdf_times_pdf(AftDistribution d, double z) {
  const double w = std::exp(z);
  const double f = pdf(d, z);
  switch (d) {
    case AftDistribution::Normal:
      return ((z * z - 1.0) * f) * f;
    case AftDistribution::Logistic:
      if (std::isinf(w) || std::isinf(w * w)) return 0.0;
      return f * (w * w + w * (-4.0) + 1.0) / ((1.0 + w) * (1.0 + w)) * f;
    case AftDistribution::Extreme:
      if (std::isinf(w) || std::isinf(w * w)) return 0.0;
      return (w * w + w * (-3.0) + 1.0) * f * f;
  }
  return 0.0;
}

// Gives the values that gradient and hessian approach as z runs to plus or minus infinity. A true
// z_sign means the margin lies far below the log bound, so the gradient is negative or, for left
// censoring, zero. An unbounded limit is entered as 15 and a vanishing hessian as kMinHess. Limits
// such as 1 / sigma may still exceed 15, so the caller has to clamp afterwards.
void limits(AftDistribution d, Censor c, bool z_sign, double sigma, double& g, double& h) {
  const double inv_s2 = 1.0 / (sigma * sigma);
  const double inv_s = 1.0 / sigma;
  switch (d) {
    case AftDistribution::Normal:
      switch (c) {
        case Censor::Uncensored:
        case Censor::Interval:
          g = z_sign ? -15.0 : 15.0;
          h = inv_s2;
          return;
        case Censor::Right:
          g = z_sign ? -15.0 : 0.0;
          h = z_sign ? inv_s2 : kMinHess;
          return;
        case Censor::Left:
          g = z_sign ? 0.0 : 15.0;
          h = z_sign ? kMinHess : inv_s2;
          return;
      }
      return;
    case AftDistribution::Logistic:
      h = kMinHess;
      switch (c) {
        case Censor::Uncensored:
        case Censor::Interval:
          g = z_sign ? -1.0 / sigma : inv_s;
          return;
        case Censor::Right:
          g = z_sign ? -1.0 / sigma : 0.0;
          return;
        case Censor::Left:
          g = z_sign ? 0.0 : inv_s;
          return;
      }
      return;
    case AftDistribution::Extreme:
      switch (c) {
        case Censor::Uncensored:
        case Censor::Interval:
          g = z_sign ? -15.0 : inv_s;
          h = z_sign ? 15.0 : kMinHess;
          return;
        case Censor::Right:
          g = z_sign ? -15.0 : 0.0;
          h = z_sign ? 15.0 : kMinHess;
          return;
        case Censor::Left:
          g = z_sign ? 0.0 : inv_s;
          h = kMinHess;
          return;
      }
      return;
  }
}

GradientPair aft_row(double sigma, AftDistribution d, float lo, float hi, float margin, float weight) {
  const double p = static_cast<double>(margin);
  double num_g = 0.0, den_g = 0.0, num_h = 0.0, den_h = 0.0;
  bool z_sign = false;
  Censor c = Censor::Interval;
  // Equal bounds mean an exactly observed time. For the normal distribution the quotients reduce
  // to -z / sigma and 1 / sigma^2: a time of e with margin 0 and sigma 1 has z = 1 and gives
  // gradient -1 and hessian 1.
  if (lo == hi) {
    c = Censor::Uncensored;
    const double z = (std::log(static_cast<double>(lo)) - p) / sigma;
    const double f = pdf(d, z);
    const double f1 = grad_pdf(d, z);
    num_g = f1;
    den_g = sigma * f;
    num_h = -(hess_pdf_times_pdf(d, z) - f1 * f1);
    den_h = sigma * sigma * f * f;
    z_sign = z > 0.0;
  } else {
    const bool right = std::isinf(hi);
    const bool left = lo <= 0.0f;
    // Left wins when both ends are open. For [0, inf) the defaults below stay in place, so dF is 1
    // and df is 0, and the row gets gradient 0 and the minimum hessian.
    c = left ? Censor::Left : (right ? Censor::Right : Censor::Interval);
    // An open upper end keeps density 0 and mass 1, the values at infinity; the lower end likewise
    // keeps 0 and 0, which also avoids taking the logarithm of zero.
    double fu = 0.0, Fu = 1.0, f1u = 0.0;
    if (!right) {
      const double zu = (std::log(static_cast<double>(hi)) - p) / sigma;
      fu = pdf(d, zu);
      Fu = cdf(d, zu);
      f1u = grad_pdf(d, zu);
      z_sign = z_sign || zu > 0.0;
    }
    double fl = 0.0, Fl = 0.0, f1l = 0.0;
    if (!left) {
      const double zl = (std::log(static_cast<double>(lo)) - p) / sigma;
      fl = pdf(d, zl);
      Fl = cdf(d, zl);
      f1l = grad_pdf(d, zl);
      z_sign = z_sign || zl > 0.0;
    }
    // Works on the probability of the interval. For the normal case with sigma 1, zl = 0 and zu =
    // 1, df is -0.157 and dF is 0.341, so the gradient is -0.46 and pulls the margin up.
    const double dF = Fu - Fl;
    const double df = fu - fl;
    const double df1 = f1u - f1l;
    num_g = df;
    den_g = sigma * dF;
    num_h = -(dF * df1 - df * df);
    den_h = (sigma * dF) * (sigma * dF);
  }
  double g = num_g / den_g;
  double h = num_h / den_h;
  double lim_g = 0.0, lim_h = 0.0;
  limits(d, c, z_sign, sigma, lim_g, lim_h);
  // Both conditions must hold, so a finite quotient is kept even over a tiny denominator. This has
  // to precede the clamps: NaN compares false with their bounds and would pass through them.
  if (den_g < 1e-12 && !std::isfinite(g)) g = lim_g;
  if (den_h < 1e-12 && !std::isfinite(h)) h = lim_h;
  if (g < -kMaxGrad) g = -kMaxGrad;
  if (g > kMaxGrad) g = kMaxGrad;
  if (h < kMinHess) h = kMinHess;
  if (h > kMaxHess) h = kMaxHess;
  return {static_cast<float>(g) * weight, static_cast<float>(h) * weight};
}

Error bound_error(std::string detail) { return Error::invalid_data("label_bounds", std::move(detail)); }

}  // namespace

// Returns the standard normal distribution function, the mass below z: 0 gives 0.5 and large z
// tends to 1. The divisor is the square root of 2.
double aft_erfc(double z) noexcept { return (std::erf(z / 1.4142135623730951) + 1.0) * 0.5; }

void aft_gradients(double sigma, AftDistribution dist, std::span<const float> margins,
                   std::span<const float> lower, std::span<const float> upper,
                   std::optional<std::span<const float>> weights, std::span<GradientPair> out) {
  const std::size_t n = out.size();
  TARNVELDE_ASSERT(margins.size() >= n && lower.size() >= n && upper.size() >= n && (!weights || weights->size() >= n),
                   "aft: margins, bounds or weights shorter than the output");
  // A row reads and writes its own index alone, so the range can be split across threads without
  // changing the result.
  auto body = [&](std::size_t a, std::size_t b) {
    for (std::size_t i = a; i < b; ++i) {
      const float w = weights ? (*weights)[i] : 1.0f;
      out[i] = aft_row(sigma, dist, lower[i], upper[i], margins[i], w);
    }
  };
  if (n < kAftSerialBelow || pool::current_num_threads() <= 1) {
    body(0, n);
  } else {
    pool::for_range(0, n, kAftMinPiece, body);
  }
}

Status check_aft_label_bounds(const InfoView& info) {
  if (!info.label_bounds) {
    return std::unexpected(bound_error(
        "missing; survival:aft needs `label_lower_bound` and `label_upper_bound` (DMatrix::with_label_bounds)"));
  }
  const auto lower = info.label_bounds->lower;
  const auto upper = info.label_bounds->upper;
  // Covers the rows that both bound arrays have; a length mismatch is not reported here.
  const std::size_t n = std::min(lower.size(), upper.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float lo = lower[i];
    const float hi = upper[i];
    // The negated comparisons also reject NaN. Zero and infinity pass, since a lower bound of 0
    // marks left censoring and an infinite upper bound right censoring.
    if (!(lo >= 0.0f) || !(hi >= 0.0f)) {
      return std::unexpected(bound_error(text::cat("row ", i, " has bounds [", text::format_f32(lo), ", ",
                                                   text::format_f32(hi), "]; survival times must be at least 0")));
    }
    if (lo > hi) {
      return std::unexpected(bound_error(text::cat("row ", i, " has lower bound ", text::format_f32(lo),
                                                   " above upper bound ", text::format_f32(hi))));
    }
  }
  return {};
}

void AftObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                            std::optional<std::span<const float>> weights, std::span<GradientPair> out) const {
  // Passing the labels as both bounds makes lower equal upper, so the rows count as exactly
  // observed.
  aft_gradients(static_cast<double>(scale_), distribution_, margins, labels, labels, weights, out);
}

void AftObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                 std::span<GradientPair> out) const {
  // Bounds take precedence over labels when a dataset carries both.
  if (info.label_bounds) {
    aft_gradients(static_cast<double>(scale_), distribution_, margins, info.label_bounds->lower,
                  info.label_bounds->upper, info.weights, out);
  } else {
    const auto labels = labels_or_empty(info);
    aft_gradients(static_cast<double>(scale_), distribution_, margins, labels, labels, info.weights, out);
  }
}

void AftObjective::transform(std::span<float> values) const { exp_in_place(values); }
void AftObjective::margin_to_output(std::span<float> values) const { exp_in_place(values); }
void AftObjective::base_score_to_margin(std::span<float> values) const { ln_in_place(values); }
Status AftObjective::check_base_score(double base_score) const { return check_positive_base_score(base_score); }

// The start does not depend on the data; exp(-0.6931472) is about 0.5, so the initial predicted
// time is one half.
std::vector<float> AftObjective::initial_margins(const InfoView&) const { return {-0.6931472f}; }

Status AftObjective::check_labels(const InfoView& info) const { return check_aft_label_bounds(info); }

metric::MetricKind AftObjective::default_metric() const { return metric::MetricKind::aft(1.0, distribution_); }

ObjectivePtr make_aft(const ObjectiveSpec& spec) {
  TARNVELDE_ASSERT(spec.id() == ObjectiveId::SurvivalAft, "make_aft: not survival:aft");
  const auto* p = spec.aft_params();
  // Without parameters the objective uses scale 1 and the normal distribution. The scale becomes
  // sigma, by which aft_row divides, so it must not be zero.
  const double scale = p ? p->aft_loss_distribution_scale : 1.0;
  const AftDistribution dist = p ? p->aft_loss_distribution : AftDistribution::Normal;
  return std::make_shared<const AftObjective>(static_cast<float>(scale), dist);
}

}  // namespace tarnvelde::objective
