#pragma once
// The variance-preserving schedule of forest diffusion: noise rate
// beta(t) = (beta_max - beta_min) t + beta_min, its integral v(t), the mean
// factor exp(-v / 2) and the noise scale sqrt(1 - exp(-v)).

#include <cmath>

#include "error/error.hpp"

namespace tarnvelde::diffusion::forest {

struct VpSchedule {
  double beta_min = 0.0;
  double beta_max = 0.0;

  double beta(double t) const noexcept { return (beta_max - beta_min) * t + beta_min; }
  double integral(double t) const noexcept { return ((beta_max - beta_min) * 0.5 * t) * t + beta_min * t; }
  double alpha(double t) const noexcept { return std::exp(-0.5 * integral(t)); }
  double sigma(double t) const noexcept { return std::sqrt(-std::expm1(-integral(t))); }
};

// The process check of a score method with the variance-preserving SDE of
// these rates (noise parameterization, uniform time sampling): its
// InvalidParameter errors name `sde`.
Status check_vp_schedule(double beta_min, double beta_max);

}  // namespace tarnvelde::diffusion::forest
