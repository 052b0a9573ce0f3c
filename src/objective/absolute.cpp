/*
 * Computes gradient pairs and starting margins for absolute error, smoothed by one scale per
 * output. Each gradient call first has residual_scale measure all rows it was given, then turns
 * every residual into a pair using that scale, so splitting the rows over several calls changes
 * the result. initial_margins runs the same gradient at the label means and takes one Newton step
 * from there. Nothing is kept between calls except the target count set at construction.
 */
#include "objective/absolute.hpp"

#include <cmath>
#include <limits>

#include "error/internal.hpp"
#include "objective/common.hpp"
#include "text/cat.hpp"

namespace tarnvelde::objective {

// Squaring the mean of square roots lets large residuals pull less than a plain mean would:
// residuals 1 and 9 without weights give (1 + 3) / 2 = 2, so a scale of 4 instead of 5.
std::vector<float> residual_scale(std::span<const float> margins, std::span<const float> labels,
                                  std::optional<std::span<const float>> weights, std::size_t k,
                                  std::size_t labels_per_row) {
  std::vector<float> scale(k, 0.0f);
  if (k == 0) return scale;
  const std::size_t n = margins.size() / k;
  TARNVELDE_ASSERT(labels.size() >= n * labels_per_row && (!weights || weights->size() >= n),
                   "residual scale slices shorter than the rows");
  double total = 0.0;
  if (weights) {
    for (float w : *weights) total += static_cast<double>(w);
  } else {
    total = static_cast<double>(n);
  }
  // Guards the division by `total` below, which would blow up when weights cancel out or are all
  // zero.
  if (n == 0 || std::fabs(total) < 1e-6) return scale;
  std::vector<double> sums(k, 0.0);
  const float* w = weights ? weights->data() : nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const float wi = w ? w[i] : 1.0f;
    // Multiplying by zero is not enough: a NaN label in such a row would still turn the sum into
    // NaN.
    if (w && wi == 0.0f) continue;
    const float* x = margins.data() + i * k;
    const float* y = labels.data() + i * labels_per_row;
    for (std::size_t j = 0; j < k; ++j) {
      const float yj = labels_per_row == 1 ? y[0] : y[j];
      // The term is formed in f32 and only the running sum is double, so changing either type can
      // shift the resulting scale.
      sums[j] += static_cast<double>(wi * std::sqrt(std::fabs(x[j] - yj)));
    }
  }
  for (std::size_t j = 0; j < k; ++j) {
    const double m = sums[j] / total;
    scale[j] = static_cast<float>(m * m);
  }
  return scale;
}

Status check_label_column_count(const InfoView& info, std::size_t expected) {
  const std::size_t columns = info.labels ? info.n_targets : 1;
  if (columns != expected) {
    return fail(Error::invalid_data("labels", text::cat(columns, " label columns but the objective models ", expected)));
  }
  return {};
}

void AbsoluteErrorObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                                      std::optional<std::span<const float>> weights,
                                      std::span<GradientPair> out) const {
  const std::size_t k = n_targets_;
  const std::size_t n = margins.size() / k;
  TARNVELDE_ASSERT(labels.size() >= n * k && out.size() >= n * k && (!weights || weights->size() >= n),
                   "absolute-error gradient slices shorter than the rows");
  // Must be finished before the chunks start, since it depends on all rows. The chunks only read
  // it, and each writes the output of its own rows.
  const std::vector<float> scale = residual_scale(margins, labels, weights, k, k);
  const float* w = weights ? weights->data() : nullptr;
  const bool exact = margins.size() == n * k && labels.size() == n * k && out.size() == n * k &&
                     (!weights || weights->size() == n);
  for_each_row_chunk(n, exact, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      for (std::size_t t = 0; t < k; ++t) {
        const std::size_t e_idx = i * k + t;
        const float c = scale[t];
        const float r = margins[e_idx] - labels[e_idx];
        const float d = std::hypot(c, r);
        // The factor is also the second-order term. With c = 4 and r = 3, d is 5 and e is 0.8,
        // giving the pair (2.4, 0.8); the gradient's size never exceeds c. When c and r are both 0
        // the quotient would be 0/0, so 1 is used.
        const float e = d > 0.0f ? c / d : 1.0f;
        if (!w) {
          out[e_idx] = {r * e, e};
        } else if (w[i] == 0.0f) {
          out[e_idx] = {0.0f, 0.0f};
        } else {
          // The grouping matters: f32 products are not associative, and reordering them can change
          // the last bits.
          out[e_idx] = {(r * w[i]) * e, w[i] * e};
        }
      }
    }
  });
}

void AbsoluteErrorObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                           std::span<GradientPair> out) const {
  gradient(margins, labels_or_empty(info), info.weights, out);
}

// Gives one intercept per target. A weight total near zero, or no rows without weights, returns
// zeros before the labels are looked at, so that case wins over the NaN result for inconsistent
// metadata.
std::vector<float> AbsoluteErrorObjective::initial_margins(const InfoView& info) const {
  const std::size_t k = n_targets_;
  const std::size_t n = info.n_rows;
  if (info.weights) {
    double total = 0.0;
    for (float w : *info.weights) total += static_cast<double>(w);
    if (std::fabs(total) < 1e-6) return std::vector<float>(k, 0.0f);
  } else if (n == 0) {
    return std::vector<float>(k, 0.0f);
  }
  // Inconsistent metadata gives non-finite intercepts, which training refuses.
  if (!check_label_lengths(info) || !info.labels || info.labels->size() != n * k ||
      (info.weights && info.weights->size() != n)) {
    return std::vector<float>(k, std::numeric_limits<float>::quiet_NaN());
  }
  const std::span<const float> labels = *info.labels;
  std::vector<float> means(k);
  std::vector<float> column(n);
  for (std::size_t t = 0; t < k; ++t) {
    // Labels are stored row by row, so each target's values are gathered into a contiguous column
    // for the mean; the buffer is reused across targets.
    for (std::size_t i = 0; i < n; ++i) column[i] = labels[i * k + t];
    means[t] = weighted_label_mean(column, info.weights);
  }
  // Every row starts from the same means, since gradient expects a full rows x targets matrix.
  std::vector<float> margins(n * k);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t t = 0; t < k; ++t) margins[i * k + t] = means[t];
  }
  std::vector<GradientPair> pairs(n * k);
  gradient(margins, labels, info.weights, pairs);
  std::vector<float> step = newton_intercept(pairs, k);
  // The Newton result is an offset from the means, so they are added back.
  for (std::size_t t = 0; t < k; ++t) step[t] = means[t] + step[t];
  return step;
}

ObjectivePtr make_absolute(const ObjectiveSpec& spec, std::size_t n_targets) {
  (void)spec;
  return std::make_shared<AbsoluteErrorObjective>(n_targets);
}

}  // namespace tarnvelde::objective
