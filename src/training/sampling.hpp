#pragma once
// Gradient-based row sampling of one tree task: a row is kept with a
// probability that grows with the size of its gradient pairs, and each kept
// row's pairs are divided by that probability so the tree still sees an
// unbiased total.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "objective/gradient.hpp"
#include "rng/rng.hpp"

namespace tarnvelde::training {

// Rows per piece of the parallel norm computation (minimum) and rows per
// chunk of the keep step (exact: each chunk has its own stream).
inline constexpr std::size_t kNormPieceRows = 4096;
inline constexpr std::size_t kKeepChunkRows = 4096;

struct GradientSample {
  // Kept rows, ascending.
  std::vector<std::uint32_t> rows;
  // As long as the input buffer: kept rows with ratio >= 1 unchanged, kept
  // rows with ratio r < 1 scaled by f32(1/r), every other row (0, 0).
  std::vector<objective::GradientPair> gradients;
  // One ratio per kept row, in the order of `rows` (>= 1 for sure keeps).
  std::vector<float> ratios;
};

// The sample count: f32(fraction) * f32(n_rows) in f32, truncated toward zero
// and saturated into u64 (negative or NaN gives 0).
std::uint64_t gradient_sample_count(double fraction, std::uint64_t n_rows);

// One norm per row: sqrt(sum over the row's pairs of 0.1*(s*h)^2 + (s*g)^2),
// all in f32, pairs in order. Parallel over rows; independent of the split.
std::vector<float> row_gradient_norms(std::span<const objective::GradientPair> pairs,
                                      std::uint64_t pairs_per_row, float scale);

// The power of two that brings the largest |gradient| or |hessian| M to at
// most 1: 1 when M <= 1, else 2^-ceil(log2 M), exact. Nothing when a value
// is not finite.
std::optional<float> gradient_rescale_factor(std::span<const objective::GradientPair> pairs);

struct SamplingThreshold {
  std::vector<float> norms;  // row order, at scale `scale`
  float mu = 0.0f;           // the threshold: sum(min(1, x_i / mu)) = k
};

// The norms at `scale` and the threshold that keeps `k` rows in expectation;
// nothing when a norm or the threshold is not finite.
std::optional<SamplingThreshold> sampling_threshold(std::span<const objective::GradientPair> pairs,
                                                    std::uint64_t pairs_per_row, std::uint64_t k,
                                                    float scale);

// The sample of one tree task (sampling_method = gradient_based). No sample
// (and no draw) when the sample count reaches the row count; otherwise one
// draw from `rng` seeds the per-chunk streams of the keep step. Fails with
// an invalid-parameter error for `sampling_method` when gradients are not
// finite or their rescaled values overflow f32. pairs_per_row >= 1.
Result<std::optional<GradientSample>> gradient_based_sample(
    std::span<const objective::GradientPair> pairs, std::uint64_t pairs_per_row, double fraction,
    rng::Rng& rng);

}  // namespace tarnvelde::training
