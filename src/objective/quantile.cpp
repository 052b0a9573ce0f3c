/*
 * Fits several alpha levels at once, with one output per alpha, for quantiles and for expectiles.
 * The quantile gradient smooths the pinball loss with a tanh whose width follows a residual scale
 * per output. The expectile gradient first maps margins to outputs through a softplus chain, then
 * carries the output gradients back to the margins by the chain rule. Its starting values are
 * found in output space and pass through the inverse chain last. Both classes keep the alphas
 * twice, as f64 for the metric and as f32 for the arithmetic.
 */
#include "objective/quantile.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numeric>

#include "error/internal.hpp"
#include "objective/absolute.hpp"
#include "objective/common.hpp"
#include "simd/scalar.hpp"

namespace tarnvelde::objective {

namespace {

// Serves both as the extra gap between neighbouring chain outputs and as the smallest gap the
// inverse accepts, so the two directions must share it.
constexpr float kChainStep = 1e-6f;          // 0x358637BD
// The literal 12.5 in the quantile hessian is 0.5 / 0.04, so a change of width has to change that
// factor too.
constexpr float kQuantileWidth = 0.04f;      // 0x3D23D70A
constexpr float kQuantileHessFloor = 0.0003f;  // 0x399D4952
// These checks pin the exact f32 bits, so an edited literal stops the build until its pattern is
// updated as well.
static_assert(std::bit_cast<std::uint32_t>(kChainStep) == 0x358637BDu);
static_assert(std::bit_cast<std::uint32_t>(kQuantileWidth) == 0x3D23D70Au);
static_assert(std::bit_cast<std::uint32_t>(kQuantileHessFloor) == 0x399D4952u);

std::vector<float> to_f32(const std::vector<double>& v) {
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i]);
  return out;
}

float softplus(float v) noexcept {
  // Both branches equal log(1 + exp(v)). The positive one keeps the exponent negative: at v = 100,
  // exp(v) would overflow f32, while this form returns 100.
  return v > 0.0f ? std::log1p(std::exp(-v)) + v : std::log1p(std::exp(v));
}

// Whether rows x k margins and pairs and one label (and weight) per row agree.
bool row_lengths_agree(std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, std::span<const GradientPair> out,
                       std::size_t k) {
  const std::size_t n = labels.size();
  // The order of the tests matters: k is checked before dividing by it, and the division rules out
  // overflow before n * k is formed.
  return k != 0 && n <= std::numeric_limits<std::size_t>::max() / k && margins.size() == n * k &&
         out.size() == n * k && (!weights || weights->size() == n);
}

}  // namespace

void sort_rows_in_place(std::span<float> values, std::size_t k) noexcept {
  if (k <= 1) return;
  const std::size_t rows = values.size() / k;
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = values.data() + r * k;
    for (std::size_t i = 1; i < k; ++i) {
      const float v = row[i];
      std::size_t j = i;
      // The strict comparison stops at an equal value, which keeps the sort stable. A row 3, 1, 2
      // becomes 1, 3, 2 and then 1, 2, 3.
      while (j > 0 && row[j - 1] > v) {
        row[j] = row[j - 1];
        --j;
      }
      row[j] = v;
    }
  }
}

void softplus_chain_in_place(std::span<float> values, std::size_t k) noexcept {
  if (k <= 1) return;
  const std::size_t rows = values.size() / k;
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = values.data() + r * k;
    // Must run left to right, since row[j - 1] has to be an output already while row[j] is still a
    // margin. Margins 1, 0 become 1 and 1 + 0.693 + 0.000001.
    for (std::size_t j = 1; j < k; ++j) row[j] = row[j - 1] + (softplus(row[j]) + kChainStep);
  }
}

void inverse_softplus_chain(std::span<float> q) noexcept {
  // Runs from the last entry down so that q[k - 1] is still an output when it is subtracted. Empty
  // and single-entry rows skip the loop.
  for (std::size_t k = q.size(); k-- > 1;) {
    const float d = (q[k] - q[k - 1]) + (-kChainStep);
    // Equal or falling outputs also get the floor, which keeps the argument of the logarithm below
    // above zero.
    const float a = d > kChainStep ? d : kChainStep;  // NaN gives the floor
    // Equals log(exp(a) - 1), the inverse of softplus, without forming a large exp(a). For a =
    // 0.693 it is log(0.5) + 0.693 = 0.
    q[k] = std::log(-std::expm1(-a)) + a;
  }
}

Status check_single_label_column(const InfoView& info) {
  if (!info.labels) return {};
  return check_label_column_count(info, 1);
}

// ---- quantile ----

QuantileObjective::QuantileObjective(std::vector<double> alphas)
    : alphas_(std::move(alphas)), alphas_f32_(to_f32(alphas_)) {}

void QuantileObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                                 std::optional<std::span<const float>> weights,
                                 std::span<GradientPair> out) const {
  const std::size_t k = alphas_f32_.size();
  TARNVELDE_ASSERT(k > 0, "quantile objective without alphas");
  const std::size_t n = margins.size() / k;
  TARNVELDE_ASSERT(labels.size() >= n && out.size() >= n * k && (!weights || weights->size() >= n),
                   "quantile gradient slices shorter than the rows");
  // Computed once over the whole input, before any chunk starts, because all rows share scale[j].
  // A scale per chunk would make the result depend on how rows are split.
  const std::vector<float> scale = residual_scale(margins, labels, weights, k, 1);
  const float* w = weights ? weights->data() : nullptr;
  const float* alpha = alphas_f32_.data();
  for_each_row_chunk(n, row_lengths_agree(margins, labels, weights, out, k), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      GradientPair* o = out.data() + i * k;
      // Zeros are written outright because a NaN residual times a zero weight would still be NaN.
      if (w && w[i] == 0.0f) {
        for (std::size_t j = 0; j < k; ++j) o[j] = {0.0f, 0.0f};
        continue;
      }
      const float wi = w ? w[i] : 1.0f;
      for (std::size_t j = 0; j < k; ++j) {
        const float c = scale[j];
        // The negated test catches a NaN scale as well as zero, which would otherwise be a divisor
        // below.
        if (!(c > 0.0f)) {
          o[j] = {0.0f, 0.0f};
          continue;
        }
        const float r = margins[i * k + j] - labels[i];
        const float f = r / (c * kQuantileWidth);
        const float g = std::tanh(f);
        // Far from the label this approaches the pinball slopes times c. With alpha 0.9, c = 1 and
        // weight 1, it tends to 0.1 above the label and -0.9 below it.
        const float grad = (((g + 1.0f) - 2.0f * alpha[j]) * (c * 0.5f)) * wi;
        float hess;
        // At f = 0 the ratio would be 0 / 0; the limit of tanh(f) / f is 1, hence the plain
        // factor.
        if (f == 0.0f) {
          hess = 12.5f * wi;
        } else {
          const float ratio = g / f;
          // The ratio shrinks towards 0 for large residuals, so the floor keeps the hessian at no
          // less than 0.00375 times a positive weight. A NaN ratio takes the floor too.
          hess = ((ratio > kQuantileHessFloor ? ratio : kQuantileHessFloor) * 12.5f) * wi;
        }
        o[j] = {grad, hess};
      }
    }
  });
}

void QuantileObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                      std::span<GradientPair> out) const {
  gradient(margins, labels_or_empty(info), info.weights, out);
}

std::vector<float> QuantileObjective::initial_margins(const InfoView& info) const {
  const std::size_t k = alphas_f32_.size();
  const std::span<const float> labels = labels_or_empty(info);
  const std::size_t n = labels.size();
  // Without labels there is no first or last element to read, so each output starts as NaN.
  if (n == 0) return std::vector<float>(k, std::numeric_limits<float>::quiet_NaN());
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // NaN labels sort last, so the order is a strict weak ordering.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const float la = labels[a], lb = labels[b];
    if (std::isnan(lb)) return !std::isnan(la);
    return la < lb;
  });
  std::vector<float> result(k);
  // A weight list shorter than the labels is ignored, which keeps the lookups by row index in
  // range.
  const bool weighted = info.weights && info.weights->size() >= n;
  if (!weighted) {
    const double nd = static_cast<double>(n);
    for (std::size_t j = 0; j < k; ++j) {
      const double a = static_cast<double>(alphas_f32_[j]);
      if (a <= 1.0 / (nd + 1.0)) {
        result[j] = labels[order.front()];
      } else if (a >= nd / (nd + 1.0)) {
        result[j] = labels[order.back()];
      } else {
        // Interpolates at 1-based position alpha * (n + 1). Labels 10, 20, 30, 40 with alpha 0.5
        // give h = 2.5 and phi = 0.5, so the result is 25. The two branches above take the ends,
        // where fi - 1 or fi could leave the list.
        const double h = a * (nd + 1.0);
        const double f = std::floor(h);
        const double phi = (h - 1.0) - (f - 1.0);
        const std::size_t fi = static_cast<std::size_t>(f);
        const float lo = labels[order[fi - 1]];
        const float hi = labels[order[fi]];
        result[j] = static_cast<float>(static_cast<double>(lo) + static_cast<double>(hi - lo) * phi);
      }
    }
    return result;
  }
  const std::span<const float> w = *info.weights;
  std::vector<float> cumulative(n);
  float run = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    run += w[order[i]];
    cumulative[i] = run;
  }
  const float total = cumulative.back();
  for (std::size_t j = 0; j < k; ++j) {
    const float target = alphas_f32_[j] * total;
    // Picks the first label whose running weight reaches the target, without interpolation. Sorted
    // labels 10, 20, 30 with weights 1, 1, 2 and alpha 0.5 give target 2 and running sums 1, 2, 4,
    // so 20 is chosen. The search needs non-decreasing sums, hence non-negative weights.
    const auto it = std::lower_bound(cumulative.begin(), cumulative.end(), target);
    result[j] = it == cumulative.end() ? labels[order.back()]
                                       : labels[order[static_cast<std::size_t>(it - cumulative.begin())]];
  }
  return result;
}

metric::MetricKind QuantileObjective::default_metric() const {
  // Passes the f64 alphas, so the metric does not see values rounded to f32.
  return metric::MetricKind::with_alphas(metric::MetricId::Quantile, alphas_);
}

// ---- expectile ----

ExpectileObjective::ExpectileObjective(std::vector<double> alphas)
    : alphas_(std::move(alphas)), alphas_f32_(to_f32(alphas_)) {}

void ExpectileObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                                  std::optional<std::span<const float>> weights,
                                  std::span<GradientPair> out) const {
  const std::size_t k = alphas_f32_.size();
  TARNVELDE_ASSERT(k > 0, "expectile objective without alphas");
  const std::size_t n = margins.size() / k;
  TARNVELDE_ASSERT(labels.size() >= n && out.size() >= n * k && (!weights || weights->size() >= n),
                   "expectile gradient slices shorter than the rows");
  const float* w = weights ? weights->data() : nullptr;
  const float* alpha = alphas_f32_.data();
  for_each_row_chunk(n, row_lengths_agree(margins, labels, weights, out, k), [&](std::size_t lo, std::size_t hi) {
    // Scratch buffers belong to one chunk call: concurrent chunks do not share them, and rows
    // within a chunk reuse them.
    std::vector<float> q(k);
    std::vector<float> terms(2 * k);
    for (std::size_t i = lo; i < hi; ++i) {
      const float* x = margins.data() + i * k;
      // The chain overwrites its input, and the original margins are still needed for the sigmoid
      // factors below.
      std::copy(x, x + k, q.begin());
      softplus_chain_in_place(q, k);
      const float y = labels[i];
      const float wi = w ? w[i] : 1.0f;
      for (std::size_t m = 0; m < k; ++m) {
        const float diff = q[m] - y;
        // Outputs above the label weigh 1 - alpha and those below weigh alpha. With alpha 0.9,
        // output 5, label 3 and weight 1, the stored terms are 0.2 and 0.1.
        const float o = diff >= 0.0f ? 1.0f - alpha[m] : alpha[m];
        terms[2 * m] = (o * diff) * wi;
        terms[2 * m + 1] = o * wi;
      }
      GradientPair* dst = out.data() + i * k;
      for (std::size_t j = 0; j < k; ++j) {
        float g = 0.0f, h = 0.0f;
        // Margin j shifts output j and all later ones, so its gradient sums their terms. Each sum
        // starts afresh at j; a running suffix sum would add in another order and could round
        // differently.
        for (std::size_t m = j; m < k; ++m) {
          g += terms[2 * m];
          h += terms[2 * m + 1];
        }
        // The derivative of softplus is the sigmoid, while margin 0 enters the chain directly and
        // has slope 1. The hessian uses the squared slope and leaves out the curvature of
        // softplus, so it cannot turn negative through that term.
        const float s = j == 0 ? 1.0f : simd::sigmoid_scalar(x[j]);
        dst[j] = {g * s, h * (s * s)};
      }
    }
  });
}

void ExpectileObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                       std::span<GradientPair> out) const {
  gradient(margins, labels_or_empty(info), info.weights, out);
}

std::vector<float> ExpectileObjective::initial_margins(const InfoView& info) const {
  const std::size_t k = alphas_f32_.size();
  const std::span<const float> labels = labels_or_empty(info);
  const std::size_t n = labels.size();
  // Inconsistent lengths, or rows without labels, give NaN for each output instead of a guess.
  if (!check_label_lengths(info) || (info.n_rows > 0 && !info.labels)) {
    return std::vector<float>(k, std::numeric_limits<float>::quiet_NaN());
  }
  const float e = weighted_label_mean(labels, info.weights);
  const float* w = info.weights && info.weights->size() >= n ? info.weights->data() : nullptr;
  std::vector<GradientPair> pairs(n * k);
  for (std::size_t i = 0; i < n; ++i) {
    const float wi = w ? w[i] : 1.0f;
    // The pairs are taken with all outputs at the mean e. Labels 0 and 10 with unit weights and
    // alpha 0.9 give e = 5 and the pairs (0.5, 0.1) and (-4.5, 0.9).
    const float d = e - labels[i];
    for (std::size_t j = 0; j < k; ++j) {
      const float o = d >= 0.0f ? 1.0f - alphas_f32_[j] : alphas_f32_[j];
      pairs[i * k + j] = {(o * d) * wi, o * wi};
    }
  }
  std::vector<float> q = newton_intercept(pairs, k);
  // The Newton result is relative to the mean, so e is added to get output values.
  for (float& v : q) v = v + e;
  // Has to come before the inverse chain, which expects non-decreasing outputs: 2.0, 1.5 becomes
  // 2.0, 2.0, and the inverse then applies its smallest gap.
  for (std::size_t j = 1; j < k; ++j) q[j] = std::fmax(q[j], q[j - 1]);
  inverse_softplus_chain(q);
  return q;
}

metric::MetricKind ExpectileObjective::default_metric() const {
  return metric::MetricKind::with_alphas(metric::MetricId::Expectile, alphas_);
}

ObjectivePtr make_quantile(const ObjectiveSpec& spec) {
  const std::vector<double>* alphas = spec.alphas();
  TARNVELDE_ASSERT(alphas && !alphas->empty(), "quantile objective without alphas");
  // The list is copied into the objective, which therefore does not depend on the lifetime of
  // spec.
  return std::make_shared<QuantileObjective>(*alphas);
}

ObjectivePtr make_expectile(const ObjectiveSpec& spec) {
  const std::vector<double>* alphas = spec.alphas();
  TARNVELDE_ASSERT(alphas && !alphas->empty(), "expectile objective without alphas");
  return std::make_shared<ExpectileObjective>(*alphas);
}

}  // namespace tarnvelde::objective
