#pragma once
// When fixed-point node sums are exact on the GPU.
//
// A node's integer sums convert to f64 exactly when every total stays within
// 2^53 units; the scatter kernel's 32-bit counters stay exact when each
// slice's high halves fit in i32 and its low halves (below 65536 each, at
// most 65536 of them) fit in u32.

#include <cstdint>

#include "backend/gpu/gradient_scale.hpp"

namespace tarnvelde::backend::gpu {

inline constexpr std::uint64_t kMaxExactUnits = std::uint64_t{1} << 53;
// rows_per_slice without any bound.
inline constexpr std::uint32_t kNoSliceBound = 0xFFFFFFFFu;

// max_abs in units of 2^min_exponent (an integer), or 0 without an exponent;
// values above 2^53 come back as 2^53 + 1.
std::uint64_t largest_units(const GradientScale& scale) noexcept;

// The component is finite and a node of n rows sums to at most 2^53 units.
bool sums_are_exact(const GradientScale& scale, std::uint64_t n) noexcept;

// The most rows one slice may hold so that its 32-bit counters cannot
// overflow, for both components (kNoSliceBound when neither has units).
std::uint32_t slice_row_bound(const GradientScale& grads, const GradientScale& hess) noexcept;

}  // namespace tarnvelde::backend::gpu
