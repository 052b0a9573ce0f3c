#pragma once
// The scalar formulas of the logistic and softmax gradients, one row at a
// time; the vector kernels use them for blocks outside their safe range.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "objective/gradient.hpp"

namespace tarnvelde::simd {

inline constexpr float kSigmoidExpCap = 88.7f;    // 0x42B16666
inline constexpr float kHessianFloor = 1e-16f;    // 0x24E69595
static_assert(std::bit_cast<std::uint32_t>(kSigmoidExpCap) == 0x42B16666u);
static_assert(std::bit_cast<std::uint32_t>(kHessianFloor) == 0x24E69595u);

// 1 / (1 + expf(min(-x, 88.7))); a NaN margin gives the value for -88.7.
// The comparison is fmin's result against a number (a NaN fails it and
// gives the cap) without the library call fmin costs.
inline float sigmoid_scalar(float x) noexcept {
  const float e = -x < kSigmoidExpCap ? -x : kSigmoidExpCap;
  return 1.0f / (1.0f + std::exp(e));
}

inline objective::GradientPair logistic_row(float x, float y, float w, float scale_pos_weight) noexcept {
  if (y == 1.0f) w = w * scale_pos_weight;
  const float p = sigmoid_scalar(x);
  const float grad = (p - y) * w;
  const float h = p * (1.0f - p);
  const float hess = (h > kHessianFloor ? h : kHessianFloor) * w;
  return {grad, hess};
}

// One softmax row of k margins starting at x, written to out[0..k).
void softmax_row_scalar(const float* x, std::size_t k, std::uint64_t cls, float w,
                        objective::GradientPair* out) noexcept;

}  // namespace tarnvelde::simd
