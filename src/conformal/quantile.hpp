#pragma once
// The order statistic behind every conformal correction and the two
// rounding rules of conformal intervals.

#include <cstdint>
#include <span>

namespace tarnvelde::conformal {

// floor((n + 1) x alpha) in f64, saturated to u64 (negative and NaN give 0).
std::uint64_t conformal_rank(std::size_t n, double alpha) noexcept;

// The ceil((n + 1)(1 - alpha))-th smallest score in IEEE total order
// (selected in place; the scores are left reordered), or +inf when
// floor((n + 1) x alpha) is 0.
double conformal_quantile(std::span<double> scores, double alpha);

// a - b in f64, stepped one f64 toward +inf when the exact difference lies
// above the rounded one (never below the exact value).
double upward_difference(float a, float b) noexcept;

// The nearest f32, stepped one f32 outward when rounding moved it inward:
// toward -inf for a lower bound, toward +inf for an upper bound.
float outward_lower(double x) noexcept;
float outward_upper(double x) noexcept;

}  // namespace tarnvelde::conformal
