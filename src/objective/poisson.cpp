/*
 * Computes gradient and hessian pairs, starting margins, label checks and pointwise losses for
 * three losses whose predicted mean is exp(margin). Each gradient override wraps its formula in a
 * small per-row kernel, and rows() supplies the weight and spreads the work over row chunks. The
 * kernels do not look at the label domain themselves; check_labels is a separate call that returns
 * a Status. The objects keep just their constructor parameters, which the const methods read.
 */
#include "objective/poisson.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "error/internal.hpp"
#include "objective/common.hpp"

namespace tarnvelde::objective {

namespace {

Error domain_error() { return Error::invalid_data("labels", "outside the objective's valid domain"); }

// Runs kernel(i, w_i) for every row through the row-parallel driver.
template <class Kernel>
void rows(std::span<const float> margins, std::span<const float> labels,
          std::optional<std::span<const float>> weights, std::span<GradientPair> out, Kernel&& kernel) {
  const std::size_t n = margins.size();
  // Longer slices are accepted, and entries past the margin count are neither read nor written by
  // the loops below.
  TARNVELDE_ASSERT(labels.size() >= n && out.size() >= n && (!weights || weights->size() >= n),
                   "gradient slices shorter than the margins");
  const float* w = weights ? weights->data() : nullptr;
  for_each_row_chunk(n, gradient_lengths_agree(margins, labels, weights, out, 1),
                     [&](std::size_t lo, std::size_t hi) {
                       // The weight test is made once per chunk. Unweighted rows pass 1.0f, so one
                       // kernel signature serves both cases, and out[i] depends on row i alone,
                       // which lets chunks run in any order.
                       if (w) {
                         for (std::size_t i = lo; i < hi; ++i) out[i] = kernel(margins[i], labels[i], w[i]);
                       } else {
                         for (std::size_t i = lo; i < hi; ++i) out[i] = kernel(margins[i], labels[i], 1.0f);
                       }
                     });
}

// Accepted when every label is >= 0 (NaN fails).
Status check_nonnegative_labels(const InfoView& info) {
  for (float y : labels_or_empty(info)) {
    if (!(y >= 0.0f)) return fail(domain_error());
  }
  return {};
}

double poisson_loss(float margin, float label) {
  const double x = margin, y = label;
  const double mu = std::exp(x);
  // Twice this is the Poisson deviance, so it is 0 when exp(margin) equals the label. Label 0 is
  // split off because log(0) * 0 is NaN, while the limit is mu. Margin 0 with label 2 gives 0.693
  // * 2 - (2 - 1) = 0.386.
  return y > 0.0 ? (std::log(y) - x) * y - (y - mu) : mu;
}

}  // namespace

void exp_in_place(std::span<float> values) noexcept {
  for (float& v : values) v = std::exp(v);
}

void ln_in_place(std::span<float> values) noexcept {
  for (float& v : values) v = std::log(v);
}

Status check_positive_base_score(double base_score) {
  // Zero has to be refused because ln_in_place would turn it into a margin of minus infinity.
  if (base_score > 0.0) return {};
  return fail(Error::invalid_parameter("base_score", "is outside the objective's valid output domain"));
}

std::vector<float> log_mean_intercept(const InfoView& info) {
  // Taking the log makes exp(margin) equal the mean again: unweighted labels 1 and 3 have mean 2,
  // so the margin is 0.693.
  return {std::log(weighted_label_mean(labels_or_empty(info), info.weights))};
}

void LogLinkObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                     std::span<GradientPair> out) const {
  gradient(margins, labels_or_empty(info), info.weights, out);
}

// ---- Poisson ----

void PoissonObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const {
  const float mds = max_delta_step_;
  rows(margins, labels, weights, out, [mds](float x, float y, float w) {
    // The hessian is the exact exp(x) enlarged by exp(mds), which shortens Newton steps. With mds
    // = 0.7 the factor is about 2.01, so x = 0, y = 3, w = 1 gives the pair (-2, 2.01).
    return GradientPair{(std::exp(x) - y) * w, std::exp(x + mds) * w};
  });
}

Status PoissonObjective::check_labels(const InfoView& info) const {
  return check_nonnegative_labels(info);
}

std::optional<PointwiseLoss> PoissonObjective::pointwise_loss() const { return PointwiseLoss(poisson_loss); }

// ---- gamma ----

void GammaObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                              std::optional<std::span<const float>> weights, std::span<GradientPair> out) const {
  const float spw = scale_pos_weight_;
  rows(margins, labels, weights, out, [spw](float x, float y, float w) {
    // The extra factor applies to rows whose label is exactly 1; the pointwise loss uses the same
    // test and must stay in step.
    const float wp = y == 1.0f ? w * spw : w;
    const float e = std::exp(x);
    const float r = y / e;
    return GradientPair{(1.0f - r) * wp, r * wp};
  });
}

std::vector<float> GammaObjective::initial_margins(const InfoView& info) const {
  // The closed form holds just for an effective factor of 1, since another factor reweights the
  // rows labelled 1. The negated test sends a NaN factor here too.
  if (!(std::fabs(scale_pos_weight_ - 1.0f) > 1e-6f)) return log_mean_intercept(info);
  std::vector<float> s = newton_intercept_of(*this, info);
  // This round trip through output space is not an identity in f32. Dropping it could change the
  // last bits of the starting margin.
  exp_in_place(s);
  ln_in_place(s);
  return s;
}

Status GammaObjective::check_labels(const InfoView& info) const {
  for (float y : labels_or_empty(info)) {
    // Zero is refused as well: the pointwise loss takes log(y), and the hessian y / exp(x) would
    // vanish.
    if (!(y > 0.0f)) return fail(domain_error());
  }
  return {};
}

std::optional<PointwiseLoss> GammaObjective::pointwise_loss() const {
  const double spw = scale_pos_weight_;
  return PointwiseLoss([spw](float margin, float label) {
    const double x = margin, y = label;
    const double c = label == 1.0f ? spw : 1.0;
    // Zero when exp(x) equals y. For x = 0, y = 2 and c = 1 it is 2 + 0 - 0.693 - 1 = 0.307.
    return ((std::exp(-x) * y + x) - std::log(y) - 1.0) * c;
  });
}

// ---- Tweedie ----

void TweedieObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const {
  // With power 1.5, b is -0.5 and c is 0.5, so x = 0 and y = 3 give gradient 1 - 3 = -2 and
  // hessian 0.5 + 1.5 = 2.
  const float b = 1.0f - rho_f32_;
  const float c = 2.0f - rho_f32_;
  if (!weights) {
    rows(margins, labels, weights, out, [b, c](float x, float y, float) {
      const float g = std::exp(b * x);
      const float h = std::exp(x * c);
      return GradientPair{h - y * g, c * h - (b * y) * g};
    });
    return;
  }
  rows(margins, labels, weights, out, [b, c](float x, float y, float w) {
    const float g = std::exp(b * x);
    const float h = std::exp(x * c);
    return GradientPair{(h - y * g) * w, (c * h - (b * y) * g) * w};
  });
}

Status TweedieObjective::check_labels(const InfoView& info) const {
  return check_nonnegative_labels(info);
}

std::optional<PointwiseLoss> TweedieObjective::pointwise_loss() const {
  const double rho = rho_f32_;
  // At power 1 the general formula divides by b = 0, so its limit, the Poisson loss, is used near
  // that point.
  if (std::fabs(rho - 1.0) < 1e-9) return PointwiseLoss(poisson_loss);
  const double a = 2.0 - rho;
  const double b = 1.0 - rho;
  return PointwiseLoss([a, b](float margin, float label) {
    const double x = margin, y = label;
    // The middle term depends on the label alone and brings the loss to 0 at a perfect fit: power
    // 1.5, x = 0, y = 1 gives 2 - 4 + 2 = 0.
    return std::exp(a * x) / a + (std::pow(y, a) / (a * b) - std::exp(b * x) * y / b);
  });
}

metric::MetricKind TweedieObjective::default_metric() const {
  // The power the user wrote: the shortest text of the f32 power read back
  // as f64, so an f32 power of 1.2 reports 1.2 rather than its binary value.
  char buf[64];
  const auto printed = std::to_chars(buf, buf + sizeof buf, rho_f32_);
  double value = std::numeric_limits<double>::quiet_NaN();
  if (printed.ec == std::errc{}) {
    const auto parsed = std::from_chars(buf, printed.ptr, value);
    if (parsed.ec != std::errc{}) value = std::numeric_limits<double>::quiet_NaN();
  }
  // A failed conversion leaves NaN, which isfinite rejects, so it falls back to the f64 power
  // given to the constructor, as an out-of-range value does.
  const bool usable = std::isfinite(value) && value >= 0.9999999701976776 && value < 1.9999999403953552;
  return metric::MetricKind::tweedie(usable ? value : rho_);
}

ObjectivePtr make_poisson(const ObjectiveSpec& spec, double max_delta_step) {
  (void)spec;
  return std::make_shared<PoissonObjective>(static_cast<float>(max_delta_step));
}

ObjectivePtr make_gamma(const ObjectiveSpec& spec) {
  // An unset factor becomes 1, which leaves the weights unscaled and selects the closed-form
  // intercept.
  return std::make_shared<GammaObjective>(static_cast<float>(spec.scale_pos_weight().value_or(1.0)));
}

ObjectivePtr make_tweedie(const ObjectiveSpec& spec) {
  return std::make_shared<TweedieObjective>(spec.tweedie_variance_power().value_or(1.5));
}

}  // namespace tarnvelde::objective
