#pragma once
// The distribution families of the distributional objectives: one row's
// distribution record and its operations (distribution function, log density
// or mass, quantile, CRPS), plus the block walk over a count distribution's
// support that the count families' sums share.

#include <cstdint>
#include <vector>

#include "objective/distribution.hpp"

namespace tarnvelde::objective::family {

// One row's distribution: natural parameters in family order (p2 is 0 and
// ignored for Poisson).
struct Distribution {
  DistFamily family = DistFamily::Normal;
  double p1 = 0.0;
  double p2 = 0.0;
};

// [p1] for Poisson, [p1, p2] otherwise.
std::vector<double> natural_params(const Distribution& d);
// P(Y <= y).
double cdf(const Distribution& d, double y) noexcept;
// Log density (continuous families) or log mass (count families).
double log_prob(const Distribution& d, double y) noexcept;
// The smallest y with P(Y <= y) >= q; NaN for q outside [0, 1].
double quantile(const Distribution& d, double q) noexcept;
// The continuous ranked probability score at y.
double crps(const Distribution& d, double y) noexcept;

// The mean and standard deviation of a distribution.
struct Moments {
  double mean;
  double sd;
};
Moments moments(const Distribution& d) noexcept;

// One block of the count walk.
struct CountBlock {
  double start;
  double width;
  double mass;
  double next_width;
  double log_step;
};

// A walk over a count distribution's support in blocks that widen with the
// count, from twelve standard deviations below the mean.
class CountBlocks {
 public:
  static CountBlocks start(const Distribution& d) noexcept;
  CountBlock next();

  double max_width() const noexcept { return max_width_; }
  double current_start() const noexcept { return s_; }

 private:
  Distribution dist_{};
  double max_width_ = 1.0;
  double s_ = 0.0;
  double w_ = 1.0;
  double log_mid_ = 0.0;
};

// The mass ratio P(h + 1)/P(h) of a count family.
double count_ratio(const Distribution& d, double h);

}  // namespace tarnvelde::objective::family
