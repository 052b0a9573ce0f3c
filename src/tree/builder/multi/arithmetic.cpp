// Leaf weights, node scores and split scores of vector-leaf nodes.

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "error/internal.hpp"
#include "tree/builder/multi/multi_builder.hpp"
#include "tree/builder/split.hpp"

namespace tarnvelde::tree::builder::multi {

namespace {

using hist::HistogramBin;

// The unbounded Newton weight: 0 when H <= 0, else -soft(G)/(H + lambda)
// limited in magnitude by max_delta_step, in f64.
double newton_weight(const SplitParams& p, double grad, double hess) noexcept {
  // No curvature means no step: the output keeps weight 0 and the division by H + lambda is never
  // reached.
  if (hess <= 0.0) return 0.0;
  return raw_weight(p, grad, hess);
}

// -((H + lambda) * f32(w * w) + 2G * w + 2 alpha * |w|), in f64.
double weight_score(const SplitParams& p, double grad, double hess, float w) noexcept {
  // The square is rounded to f32 before widening. Squaring wd instead would change the low bits of
  // the score, which can decide between two nearly equal splits.
  const float sq = w * w;
  const double wd = static_cast<double>(w);
  return -((((hess + p.reg_lambda) * static_cast<double>(sq)) + (2.0 * grad) * wd) +
           (2.0 * p.reg_alpha) * std::fabs(wd));
}

// The score of one side of one output without bounds.
double free_score(const SplitParams& p, double grad, double hess) noexcept {
  if (hess <= 0.0) return 0.0;
  const double g = soft_threshold(grad, p.reg_alpha);
  // With no step limit the best weight is known, so its score has a closed form. G = -4, H = 3,
  // lambda = 1, alpha = 0 gives 16 / 4 = 4, the same as the long form below at w = 1.
  if (p.max_delta_step == 0.0) return (g * g) / (hess + p.reg_lambda);
  double w = -g / (hess + p.reg_lambda);
  // A limited weight is no longer the optimum, so the closed form does not hold. With the numbers
  // above and a limit of 0.5, w = 0.5 scores -(-4 + 1) = 3 instead of 4.
  if (std::fabs(w) > p.max_delta_step) w = std::copysign(p.max_delta_step, w);
  return -(((2.0 * grad) * w + (hess + p.reg_lambda) * (w * w)) + (2.0 * p.reg_alpha) * std::fabs(w));
}

}  // namespace

float unbounded_weight(const SplitParams& params, double grad, double hess) noexcept {
  return static_cast<float>(newton_weight(params, grad, hess));
}

// Needs the bound tables, which hold n entries per node. One index check covers both, since they
// are always sized together. A NaN weight fails both comparisons and comes back as the upper
// bound.
float MultiTreeBuilder::clamp_to_bounds(std::uint64_t node, std::uint64_t k, float w) const {
  const std::size_t at = node * n + k;
  error::check_index(at, lower_bounds.size());
  const float lo = lower_bounds[at];
  const float up = upper_bounds[at];
  if (w < lo) return lo;
  return w < up ? w : up;
}

// While a split is being scored its children have no ids yet, so callers pass the parent's id and
// the children's weights are held to the parent's bounds.
float MultiTreeBuilder::leaf_weight(std::uint64_t node, std::uint64_t k, double grad,
                                    double hess) const {
  const float w = unbounded_weight(constraints.split_params, grad, hess);
  if (!has_bounds()) return w;
  return clamp_to_bounds(node, k, w);
}

// The one weight both sides share when their own weights break the monotone order. Each side pays
// its own penalty, hence the doubled alpha and lambda. With lambda 1 and alpha 0, sides (-2, 1)
// and (-6, 3) have weights 1 and 1.5; tied, both take 8 / 6 = 1.33.
float MultiTreeBuilder::tied_weight(std::uint64_t node, std::uint64_t k, const HistogramBin& a,
                                    const HistogramBin& b) const {
  const SplitParams& p = constraints.split_params;
  const double hess = a.hess_sum + b.hess_sum;
  float w = 0.0f;
  if (!(hess <= 0.0)) {
    const double g = soft_threshold(a.grad_sum + b.grad_sum, 2.0 * p.reg_alpha);
    double v = -g / (hess + 2.0 * p.reg_lambda);
    if (p.max_delta_step != 0.0 && std::fabs(v) > p.max_delta_step)
      v = std::copysign(p.max_delta_step, v);
    w = static_cast<float>(v);
  }
  return clamp_to_bounds(node, k, w);
}

double MultiTreeBuilder::node_score(std::span<const float> w,
                                    std::span<const HistogramBin> sums) const {
  const SplitParams& p = constraints.split_params;
  const std::size_t m = std::min(w.size(), sums.size());
  double total = 0.0;
  for (std::size_t k = 0; k < m; ++k)
    total += weight_score(p, sums[k].grad_sum, sums[k].hess_sum, w[k]);
  return total;
}

double MultiTreeBuilder::split_score(std::uint64_t node, std::int8_t d,
                                     std::span<const HistogramBin> first,
                                     std::span<const HistogramBin> second) const {
  const SplitParams& p = constraints.split_params;
  const std::size_t m = std::min(first.size(), second.size());
  constexpr double kInvalid = -std::numeric_limits<double>::infinity();
  // Both sides' mean hessian per output must reach min_child_weight and be
  // positive (a NaN fails both tests).
  double ha = 0.0;
  double hb = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    ha += first[k].hess_sum;
    hb += second[k].hess_sum;
  }
  // The mean is taken over outputs, so one weak output can be carried by the others: hessians 0.5,
  // 1 and 3 average 1.5 and pass a minimum of 1.
  const double outputs = static_cast<double>(first.size());
  const double mean_a = ha / outputs;
  const double mean_b = hb / outputs;
  if (!(mean_a >= p.min_child_weight && mean_a > 0.0)) return kInvalid;
  if (!(mean_b >= p.min_child_weight && mean_b > 0.0)) return kInvalid;

  if (!has_bounds()) {
    double total = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
      total += free_score(p, first[k].grad_sum, first[k].hess_sum) +
               free_score(p, second[k].grad_sum, second[k].hess_sum);
    }
    return total;
  }
  double total = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    float wa = leaf_weight(node, k, first[k].grad_sum, first[k].hess_sum);
    float wb = leaf_weight(node, k, second[k].grad_sum, second[k].hess_sum);
    // A positive d asks the second side's weight to be at least the first's, a negative d the
    // reverse. Each output is tested and tied alone, so the others keep their own weights.
    if ((d > 0 && wa > wb) || (d < 0 && wa < wb)) {
      wa = wb = tied_weight(node, k, first[k], second[k]);
    }
    total += weight_score(p, first[k].grad_sum, first[k].hess_sum, wa);
    total += weight_score(p, second[k].grad_sum, second[k].hess_sum, wb);
  }
  return total;
}

}  // namespace tarnvelde::tree::builder::multi
