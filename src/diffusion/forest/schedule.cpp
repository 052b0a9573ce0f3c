// The forest schedule check.

#include "diffusion/forest/schedule.hpp"

#include <cmath>

#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::diffusion::forest {

namespace {

bool positive_finite(double v) noexcept { return v > 0.0 && std::isfinite(v); }

}  // namespace

Status check_vp_schedule(double beta_min, double beta_max) {
  if (!positive_finite(beta_min))
    return fail(Error::invalid_parameter("sde", text::cat("must be > 0, got ", text::format_f64(beta_min))));
  if (!positive_finite(beta_max))
    return fail(Error::invalid_parameter("sde", text::cat("must be > 0, got ", text::format_f64(beta_max))));
  if (!(beta_min < beta_max))
    return fail(Error::invalid_parameter("sde", text::cat("the minimum (", text::format_f64(beta_min),
                                                          ") must be below the maximum (", text::format_f64(beta_max),
                                                          ")")));
  const VpSchedule vp{beta_min, beta_max};
  for (const double t : {1e-5, 1.0}) {
    const double b = t == 1.0 ? (beta_max - beta_min) + beta_min : vp.beta(t);
    const double v = t == 1.0 ? (beta_max - beta_min) / 2 + beta_min : vp.integral(t);
    const double m = std::exp(-v / 2);
    const double s = std::sqrt(-std::expm1(-v));
    if (!std::isfinite(m) || !std::isfinite(s) || !std::isfinite(std::log(s)) || !std::isfinite(-b / 2) ||
        !std::isfinite(b))
      return fail(Error::invalid_parameter("sde", "the schedule's noise scale or drift is zero or overflows on [1e-5, 1]"));
  }
  return {};
}

}  // namespace tarnvelde::diffusion::forest
