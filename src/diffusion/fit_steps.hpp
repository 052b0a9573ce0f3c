#pragma once
// Steps of the diffusion fit that tests look at on their own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnvelde::diffusion {

// K = min(n / 40, folds) folds of consecutive stretches: n / K rows each,
// one more for the first n mod K.
std::vector<std::size_t> fold_sizes(std::size_t n, std::uint64_t folds);

// Linear interpolation at position p (n - 1) of ascending values.
double interpolated_quantile(std::span<const double> sorted, double p) noexcept;

// The residual scale: the spread of the values clamped to their 1 % and
// 99 % quantiles; when that is at most 2^-52, 1.4826 times the median
// absolute deviation; when that is too, 1.
double robust_scale(std::span<const double> centered);

}  // namespace tarnvelde::diffusion
