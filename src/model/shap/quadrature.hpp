#pragma once
// The 8-point quadrature of QuadratureTreeSHAP: Gauss-Legendre moved to
// [0, 1] and composed with t = u^2, so that sum_k w_k p(t_k) integrates any
// polynomial p of degree at most 7 over [0, 1] exactly. Every path of the
// SHAP recursions is summarised by its product polynomial at these nodes.

#include <array>
#include <cstddef>

namespace tarnvelde::model::shap {

inline constexpr std::size_t kPoints = 8;

struct QuadratureTable {
  std::array<float, kPoints> nodes{};    // ascending, in (0, 1)
  std::array<float, kPoints> weights{};  // summing to 1
};

// Computes the table (Newton iteration on the Legendre polynomial P8).
QuadratureTable gauss_legendre_8();

// The process-wide table, computed once on first use.
const QuadratureTable& quadrature_table();

// The f64 form of an unwind difference: with every f32 widened,
// sum_k s_k (a - 1) / (t_k (a - 1) + 1) minus the same sum with b, each sum
// in order k = 0..7, rounded once to f32.
float quadrature_log_ratio(const std::array<float, kPoints>& nodes, const float* s, double a,
                           double b) noexcept;

}  // namespace tarnvelde::model::shap
