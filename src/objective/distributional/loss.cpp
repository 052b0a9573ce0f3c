/*
 * Turns raw margins and labels into negative log-likelihood gradient pairs for one or two
 * parameters per row. dist_gradients drives the work: it maps a row's margins to parameters,
 * derives gradients and observed second derivatives, then takes the curvature from those or from
 * fisher_information, as the mode asks. Arithmetic runs in double and narrows to float when a pair
 * is written. No state survives a call, and only rows in [lo, hi) are written.
 */
#include "objective/distributional/loss.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "objective/distributional/family.hpp"
#include "objective/mathfn.hpp"

namespace tarnvelde::objective::dist {

namespace sp = mathfn;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kMaxSteps = 100000;

// J of the negative binomial size information, by the count walk.
double negbin_size_information(double mu, double r) noexcept {
  const family::Distribution d{DistFamily::Negbinomial, mu, r};
  family::CountBlocks walk = family::CountBlocks::start(d);
  // Wide blocks stand for several counts at once, so a block's term is taken at its midpoint m,
  // and (w * w - 1) / 12, the variance of w consecutive integers, restores the spread inside it. A
  // block with start 10 and w = 3 has m = 11 and variance 2/3.
  if (walk.max_width() > 1.0) {
    double sum_mass = 0.0;
    double sum_term = 0.0;
    for (std::size_t i = 0; i < kMaxSteps; ++i) {
      const family::CountBlock b = walk.next();
      const double w = b.width;
      const double m = b.start + (w - 1.0) / 2.0;
      sum_mass += b.mass;
      sum_term += b.mass * (((w * w - 1.0) / 12.0 + (m - mu) * (m - mu)) / ((r + m) * (mu + r) * (mu + r)) +
                            sp::trigamma_minus_inv(r + m));
      const double rho = std::exp(b.log_step) * b.next_width / w;
      // Estimates the mass still ahead as a geometric series; a ratio of 1 or more has no finite
      // sum, so the walk goes on. The test against mu below keeps it from stopping before the mean
      // is passed.
      const double tail = rho >= 1.0 ? kInf : b.mass * rho / (1.0 - rho);
      if (b.start + w > mu && tail < 1e-12 * sum_mass) break;
    }
    return sp::trigamma_minus_inv(r) - sum_term / sum_mass;
  }
  const double s0 = walk.current_start();
  // This branch sums P(Y > j) / (r + j)^2. Counts below the walk's start are given probability 1,
  // and the trigamma difference adds their terms in closed form.
  double j_sum = s0 > 0.0 ? sp::trigamma(r) - sp::trigamma(s0 + r) : 0.0;
  double cum = 0.0;
  for (std::size_t i = 0;; ++i) {
    const family::CountBlock b = walk.next();
    const double j = b.start;
    cum = std::min(cum + b.mass, 1.0);
    const double p = std::max(1.0 - cum, 0.0);
    j_sum += p / ((r + j) * (r + j));
    if (j >= mu && p < 1e-12) break;
    if (i + 1 >= kMaxSteps) {
      const double rho = std::exp(b.log_step);
      if (rho < 1.0) j_sum += p * rho / (1.0 - rho) / ((r + j) * (r + j));
      break;
    }
  }
  return j_sum - mu / (r * (mu + r));
}

// NaN fails the comparison and so becomes the floor too.
double floored(double v) noexcept { return v > kHessianFloor ? v : kHessianFloor; }

}  // namespace

std::size_t n_params(DistFamily family) noexcept { return family.code() == DistFamily::Poisson ? 1 : 2; }

// The clamp holds results between about 9.4e-14 and 1.1e13, so divisions by a parameter meet
// neither zero nor infinity.
double exp_link(double x) noexcept { return std::exp(std::clamp(x, -30.0, 30.0)); }

std::pair<double, double> params_from_margins(DistFamily family, const float* margins) noexcept {
  switch (family.code()) {
    case DistFamily::Normal:
    case DistFamily::Lognormal:
      return {static_cast<double>(margins[0]), exp_link(margins[1])};
    case DistFamily::Poisson:
      return {exp_link(margins[0]), 0.0};
    case DistFamily::Gamma:
    case DistFamily::Negbinomial:
      return {exp_link(margins[0]), exp_link(margins[1])};
  }
  return {0.0, 0.0};
}

double log_ratio_delta(double rho) noexcept {
  // Close to 1 the plain formula subtracts nearly equal numbers: at rho = 1.0001 the result is
  // about 5e-9, left over from two terms near 1e-4. The series argument stays within -1/3 and 1/3
  // on this range.
  if (rho >= 0.5 && rho <= 2.0) return sp::log_deviation_series((rho - 1.0) / (rho + 1.0));
  return rho - 1.0 - std::log(rho);
}

std::pair<double, double> fisher_information(DistFamily family, double p1, double p2) noexcept {
  switch (family.code()) {
    case DistFamily::Normal:
    case DistFamily::Lognormal:
      return {1.0 / (p2 * p2), 2.0};
    case DistFamily::Gamma:
      return {p2, p2 * p2 * sp::trigamma_minus_inv(p2)};
    case DistFamily::Poisson:
      return {p1, 0.0};
    case DistFamily::Negbinomial:
      return {p1 * p2 / (p1 + p2), p2 * p2 * negbin_size_information(p1, p2)};
  }
  return {0.0, 0.0};
}

void dist_gradients(DistFamily family, config::DistGradient mode, std::span<const float> margins,
                    std::span<const float> labels, std::optional<std::span<const float>> weights,
                    std::span<GradientPair> out, std::size_t lo, std::size_t hi) noexcept {
  const std::size_t k = n_params(family);
  // Only whole rows count: with k = 2, 10 output pairs and 8 margins allow 4 rows.
  const std::size_t rows = std::min({std::min(out.size(), margins.size()) / k, labels.size(), hi});
  for (std::size_t i = lo; i < rows; ++i) {
    GradientPair* o = out.data() + i * k;
    double w = 1.0;
    if (weights && i < weights->size()) w = static_cast<double>((*weights)[i]);
    // Skipping the row matters because a non-finite gradient times a zero weight would be NaN.
    if (w == 0.0) {
      for (std::size_t j = 0; j < k; ++j) o[j] = GradientPair{0.0f, 0.0f};
      continue;
    }
    const auto [c, d] = params_from_margins(family, margins.data() + i * k);
    const double y = static_cast<double>(labels[i]);
    double g0 = 0.0, g1 = 0.0;   // gradients
    double h0 = 0.0, h1 = 0.0;   // observed second derivatives
    switch (family.code()) {
      case DistFamily::Normal:
      case DistFamily::Lognormal: {
        const double v = family.code() == DistFamily::Normal ? y : std::log(y);
        const double z = (v - c) / d;
        g0 = -z / d;
        g1 = 1.0 - z * z;
        h0 = 1.0 / (d * d);
        h1 = 2.0 * z * z;
        break;
      }
      case DistFamily::Gamma: {
        const double rho = y / c;
        const double tail = sp::digamma_minus_log(d) + log_ratio_delta(rho);
        g0 = d * (1.0 - rho);
        g1 = d * tail;
        h0 = d * rho;
        h1 = d * d * sp::trigamma_minus_inv(d) + d * tail;
        break;
      }
      case DistFamily::Poisson:
        g0 = c - y;
        h0 = c;
        break;
      case DistFamily::Negbinomial: {
        const double mu = c;
        const double r = d;
        const double s = sp::negbin_size_score(mu, r, y);
        const double rm = r + mu;
        g0 = (mu - y) * r / rm;
        g1 = -r * s;
        h0 = r * mu * (r + y) / (rm * rm);
        h1 = -r * s - r * r * ((mu - y) * (mu - y) / (rm * rm * (r + y)) + sp::trigamma_minus_inv(r + y) -
                               sp::trigamma_minus_inv(r));
        break;
      }
    }
    double grad[2] = {g0, g1};
    double hess[2] = {0.0, 0.0};
    if (mode == config::DistGradient::Hessian) {
      hess[0] = floored(h0);
      hess[1] = floored(h1);
    } else {
      const auto [i0, i1] = fisher_information(family, c, d);
      if (mode == config::DistGradient::Fisher) {
        hess[0] = floored(i0);
        hess[1] = floored(i1);
      } else {
        // Dividing by the information rescales the gradient, and the unit curvature leaves only
        // the weight as hessian. For Normal with y = 3, c = 1, d = 2, g0 is -0.5 and i0 is 0.25,
        // giving -2, which is c - y.
        grad[0] = g0 / floored(i0);
        grad[1] = g1 / floored(i1);
        hess[0] = 1.0;
        hess[1] = 1.0;
      }
    }
    for (std::size_t j = 0; j < k; ++j)
      o[j] = GradientPair{static_cast<float>(grad[j] * w), static_cast<float>(hess[j] * w)};
  }
}

}  // namespace tarnvelde::objective::dist
