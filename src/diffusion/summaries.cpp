/*
 * Turns a flat array of model draws into per-row, per-output statistics. check_samples proves the
 * shape and finiteness once and builds the view; the mean, quantiles and CRPS then index through
 * it without checking the draws again. Quantiles and CRPS both need each group in ascending order
 * and share one sorting walk, while the mean reads the draws in place.
 */
#include "diffusion/summaries.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "diffusion/buffers.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::diffusion {

namespace {

// Each (row, output) group's draws, widened and sorted in one scratch list.
template <class F>
void for_each_sorted_group(const SamplesView& s, F&& fn) {
  std::vector<double> scratch(s.m);
  for (std::size_t r = 0; r < s.rows; ++r) {
    for (std::size_t k = 0; k < s.outputs; ++k) {
      // Draws of one output lie `outputs` apart, so with m = 3 and 2 outputs, row 1 output 0 reads
      // values 6, 8 and 10.
      const float* base = s.values.data() + r * s.m * s.outputs + k;
      for (std::size_t j = 0; j < s.m; ++j) scratch[j] = static_cast<double>(base[j * s.outputs]);
      std::sort(scratch.begin(), scratch.end());
      // The span shows the shared scratch list, which the next group overwrites, so `fn` must not
      // keep it.
      fn(r, k, std::span<const double>(scratch));
    }
  }
}

}  // namespace

Result<SamplesView> check_samples(std::span<const float> values, std::uint64_t m, std::uint64_t outputs) {
  if (m < 1 || outputs < 1) {
    return fail(Error::invalid_data("samples", text::cat("needs at least one sample and one output, got ", m, " and ", outputs)));
  }
  // A wrapped product could be zero or too small, and it is the divisor below. An empty array
  // passes and gives a view of zero rows.
  std::uint64_t per_row = 0;
  if (__builtin_mul_overflow(m, outputs, &per_row)) {
    return fail(Error::invalid_data("samples", text::cat(m, " samples × ", outputs, " outputs overflows usize")));
  }
  if (values.size() % per_row != 0) {
    return fail(Error::invalid_data(
        "samples", text::cat(values.size(), " draws are not whole rows of ", m, " samples × ", outputs, " outputs")));
  }
  // A NaN would break the ordering std::sort relies on, so it has to be refused here.
  for (const float v : values)
    if (!std::isfinite(v)) return fail(Error::invalid_data("samples", "all draws must be finite"));
  return SamplesView{values, m, outputs, static_cast<std::size_t>(values.size() / per_row)};
}

std::vector<double> samples_mean(const SamplesView& s) {
  std::vector<double> out(s.rows * s.outputs);
  for (std::size_t r = 0; r < s.rows; ++r) {
    for (std::size_t k = 0; k < s.outputs; ++k) {
      const float* base = s.values.data() + r * s.m * s.outputs + k;
      double sum = 0.0;
      for (std::size_t j = 0; j < s.m; ++j) sum += static_cast<double>(base[j * s.outputs]);
      out[r * s.outputs + k] = sum / static_cast<double>(s.m);
    }
  }
  return out;
}

Result<std::vector<double>> samples_quantiles(const SamplesView& s, std::span<const double> levels) {
  for (const double q : levels) {
    // Written as a negated range test so that a NaN level is refused too.
    if (!(q >= 0.0 && q <= 1.0)) {
      return fail(Error::invalid_parameter("levels", text::cat("quantile levels must be in [0, 1], got ", text::format_f64(q))));
    }
  }
  std::size_t n = 0;
  if (__builtin_mul_overflow(s.rows, levels.size(), &n) || __builtin_mul_overflow(n, s.outputs, &n)) {
    return fail(Error::invalid_parameter("levels", "the quantile table overflows usize"));
  }
  auto allocated = try_vector<double>(n, 0.0);
  if (!allocated) return fail(Error::invalid_parameter("levels", text::cat(n, " values do not fit in memory")));
  std::vector<double> out = std::move(*allocated);
  const std::size_t n_levels = levels.size();
  if (n_levels == 0) return out;
  const double last = static_cast<double>(s.m - 1);
  for_each_sorted_group(s, [&](std::size_t r, std::size_t k, std::span<const double> x) {
    for (std::size_t l = 0; l < n_levels; ++l) {
      // Linear interpolation between order statistics: with m = 5 and level 0.3 the position is
      // 1.2, giving x[1] + 0.2 * (x[2] - x[1]).
      const double pos = levels[l] * last;
      const std::size_t lo = static_cast<std::size_t>(std::floor(pos));
      // Level 1 lands on the last draw, where lo + 1 would read past the end.
      const std::size_t hi = std::min<std::size_t>(lo + 1, s.m - 1);
      out[(r * n_levels + l) * s.outputs + k] = x[lo] + (x[hi] - x[lo]) * (pos - static_cast<double>(lo));
    }
  });
  return out;
}

Result<std::vector<double>> samples_crps(const SamplesView& s, std::span<const float> labels) {
  const std::size_t expected = s.rows * s.outputs;
  if (labels.size() != expected) return fail(Error::dimension_mismatch("crps labels", expected, labels.size()));
  for (const float y : labels)
    if (!std::isfinite(y)) return fail(Error::invalid_data("labels", "all labels must be finite"));
  std::vector<double> out(expected);
  const double m = static_cast<double>(s.m);
  for_each_sorted_group(s, [&](std::size_t r, std::size_t k, std::span<const double> x) {
    const double y = static_cast<double>(labels[r * s.outputs + k]);
    double a = 0.0;
    double b = 0.0;
    for (std::size_t j = 0; j < x.size(); ++j) {
      a += std::abs(x[j] - y);
      // In sorted order these weights sum to half of all pairwise distances, avoiding a double
      // loop over the draws. For draws 1 and 3 with label 2, a = 2 and b = -1 + 3 = 2, so the
      // score is 2/2 - 2/4 = 0.5.
      b += (2.0 * static_cast<double>(j) - m + 1.0) * x[j];
    }
    out[r * s.outputs + k] = a / m - b / (m * m);
  });
  return out;
}

}  // namespace tarnvelde::diffusion
