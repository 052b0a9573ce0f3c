#pragma once
// The regularisation constants of an in-place tree update, rounded once to
// single precision as the trees were grown with them, and the Newton leaf
// weight and node loss computed from them.

#include <cmath>

#include "config/params.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::tree::builder::online {

struct Regularization {
  double lambda = 1.0;
  double alpha = 0.0;
  double min_child_weight = 1.0;
  double max_delta_step = 0.0;  // 0: no clamp
  float eta = 0.3f;
  double gamma = 0.0;  // not rounded

  static Regularization from_params(const config::TrainingParams& params) {
    Regularization r;
    r.lambda = static_cast<double>(static_cast<float>(params.lambda));
    r.alpha = static_cast<double>(static_cast<float>(params.alpha));
    r.min_child_weight = static_cast<double>(static_cast<float>(params.min_child_weight));
    if (params.max_delta_step.is_unset()) {
      r.max_delta_step = params.objective.id() == objective::ObjectiveId::CountPoisson
                             ? static_cast<double>(0.7f)
                             : 0.0;
    } else if (auto v = params.max_delta_step.bound_value()) {
      r.max_delta_step = static_cast<double>(static_cast<float>(*v));
    }
    r.eta = static_cast<float>(params.eta);
    r.gamma = params.gamma;
    return r;
  }

  // G soft-thresholded by alpha.
  double threshold(double g) const noexcept {
    if (g > alpha) return g - alpha;
    if (g < -alpha) return g + alpha;
    return 0.0;
  }

  // -T(G) / (H + lambda), clamped to the max_delta_step, as f32.
  float newton_weight(double g, double h) const noexcept {
    double w = -threshold(g) / (h + lambda);
    if (max_delta_step > 0.0) {
      if (w < -max_delta_step) w = -max_delta_step;
      if (w > max_delta_step) w = max_delta_step;
    }
    return static_cast<float>(w);
  }

  // 2 G w + (H + lambda) w^2 + 2 alpha |w|, w^2 formed in f32; as f32.
  float node_loss(double g, double h, float w) const noexcept {
    const float w2 = w * w;
    const double wd = static_cast<double>(w);
    return static_cast<float>(2.0 * g * wd + (h + lambda) * static_cast<double>(w2) +
                              2.0 * alpha * std::fabs(wd));
  }

  // The parent term of a node with sums (G, H).
  float parent_term(double g, double h) const noexcept {
    return h > 0.0 ? node_loss(g, h, newton_weight(g, h)) : 0.0f;
  }

  // A leaf's value from its sums: eta x the Newton weight, 0 without enough
  // hessian.
  float leaf_value(double g, double h) const noexcept {
    if (h <= 0.0 || h < min_child_weight) return 0.0f;
    return eta * newton_weight(g, h);
  }
};

}  // namespace tarnvelde::tree::builder::online
