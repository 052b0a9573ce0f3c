#pragma once
// The per-row negative log-likelihood gradients of the distributional
// objectives: parameter links, Fisher information, observed curvature and the
// row kernel that writes one gradient pair per row and parameter.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "config/enums.hpp"
#include "objective/distribution.hpp"
#include "objective/gradient.hpp"

namespace tarnvelde::objective::dist {

// The f32 value nearest 1e-16, applied to curvatures in f64.
inline constexpr double kHessianFloor = 1.0000000168623835e-16;

// Parameters per row: 1 for Poisson, 2 otherwise.
std::size_t n_params(DistFamily family) noexcept;

// exp(clamp(x, -30, 30)).
double exp_link(double x) noexcept;

// The natural parameters (p1, p2) of one row from its k margins (p2 = 0 for
// Poisson).
std::pair<double, double> params_from_margins(DistFamily family, const float* margins) noexcept;

// The expected information with respect to the margins, per parameter.
std::pair<double, double> fisher_information(DistFamily family, double p1, double p2) noexcept;

// b - 1 - ln b, by the series near 1.
double log_ratio_delta(double rho) noexcept;

// Gradient pairs for the rows [lo, hi) (clipped to the rows the slices hold):
// pair (row, j) at index row * k + j.
void dist_gradients(DistFamily family, config::DistGradient mode, std::span<const float> margins,
                    std::span<const float> labels, std::optional<std::span<const float>> weights,
                    std::span<GradientPair> out, std::size_t lo, std::size_t hi) noexcept;

}  // namespace tarnvelde::objective::dist
