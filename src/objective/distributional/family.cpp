/*
 * Evaluates one row's distribution: probabilities, densities, quantiles, scores and moments, each
 * by a switch on the family. The continuous families use closed forms or special functions, with
 * an iterative solve for the gamma quantile. For the count families, quantile searches integers
 * with cdf, while crps sums over blocks from CountBlocks. That walk starts from moments and
 * log_prob and then advances by count_ratio alone. The second parameter is the standard deviation
 * for normal and, on the log scale, lognormal; it is the shape for gamma and the size for negative
 * binomial.
 */
#include "objective/distributional/family.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/internal.hpp"
#include "objective/mathfn.hpp"

namespace tarnvelde::objective::family {

namespace sp = mathfn;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kHalfLn2Pi = 0.9189385332046728;
constexpr double kMinusInvSqrt2 = -0.7071067811865476;
constexpr double kInvSqrt2 = 0.7071067811865476;
// Bounds the first walk of count_crps when its tail test never succeeds, as happens with NaN
// parameters.
constexpr std::size_t kMaxBlocks = 100000;


// Uses the regularized incomplete beta function: P(Y <= y) = I_q(r, floor(y) + 1) with q = r / (mu
// + r). For mu = 2, r = 2, y = 0 this is q^r = 0.25.
double negbin_cdf(double mu, double r, double y) noexcept {
  const double k = std::floor(y) + 1.0;
  if (!(k > 0.0 && r > 0.0)) return kNaN;
  const double p = mu / (mu + r);
  const double q = r / (mu + r);
  if (std::isnan(p) || std::isnan(q)) return kNaN;
  // One of the two fractions has underflowed: q = 0 puts the mass beyond any finite count, p = 0
  // puts it all at zero. Returning here also avoids log(0).
  if (q <= 0.0) return 0.0;
  if (p <= 0.0) return 1.0;
  // Takes the log of the larger fraction through log1p of the smaller, which keeps digits that a
  // value near 1 would lose.
  const double ln_q = q > 0.5 ? std::log1p(-p) : std::log(q);
  const double ln_p = p > 0.5 ? std::log1p(-q) : std::log(p);
  const double a = std::max(k, r);
  const double b = std::min(k, r);
  const double m = std::exp(k * ln_p + r * ln_q + sp::ln_gamma_ratio(a, b) - sp::ln_gamma(b));
  // Picks the side on which the continued fraction converges quickly; the other side is reached by
  // the complement 1 - I_p(k, r).
  if (q < (1.0 + r) / (k + r + 2.0)) return m * sp::beta_cf(r, k, q) / r;
  return 1.0 - m * sp::beta_cf(k, r, p) / k;
}

// Unit-scale gamma quantile: z with P(alpha, z) = q.
double gamma_unit_quantile(double alpha, double q) noexcept {
  // From the median up, the residual compares upper tails, because 1 - q keeps precision there
  // that P near 1 would not. Both forms increase with z, which the bracketing below relies on.
  const bool upper = q >= 0.5;
  const auto residual = [&](double z) {
    return upper ? (1.0 - q) - sp::gamma_q(alpha, z) : sp::gamma_p(alpha, z) - q;
  };
  double z;
  // Start for larger shapes: a cube of an approximate normal quantile, corrected for the shape. In
  // the lower half it competes with z2, which solves the small-z form z^alpha / Gamma(alpha + 1) =
  // q.
  if (alpha > 1.0) {
    const double s = std::sqrt(-2.0 * std::log(std::min(q, 1.0 - q)));
    const double f = ((0.27061 * s + 2.30753) / ((0.04481 * s + 0.99229) * s + 1.0) - s) / (3.0 * std::sqrt(alpha));
    const double g = 1.0 - 1.0 / (9.0 * alpha);
    if (upper) {
      const double c = g - f;
      z = std::max(alpha * c * c * c, 0.001);
    } else {
      const double c = g + f;
      const double z1 = alpha * c * c * c;
      const double z2 = std::exp((sp::ln_gamma(1.0 + alpha) + std::log(q)) / alpha);
      z = z2;
      if (z1 > 0.001) z = std::isnan(z2) ? z1 : std::max(z1, z2);
    }
  } else {
    // Start for shapes up to 1, split at t between a power law and an exponential tail. With alpha
    // = 1 and q = 0.5, t is 0.627 and z starts near 0.797; the root is ln 2, about 0.693.
    const double t = 1.0 - alpha * (0.253 + 0.12 * alpha);
    z = q < t ? std::pow(q / t, 1.0 / alpha) : 1.0 - std::log(1.0 - (q - t) / (1.0 - t));
  }
  bool converged = false;
  for (int it = 0; it < 100; ++it) {
    if (z <= 0.0) return 0.0;
    const double density = std::exp(sp::gamma_log_prefix(alpha, z)) / z;
    // Dividing by a zero or non-finite density would ruin the step, so the bracketed search takes
    // over.
    if (!(density > 0.0 && density < kInf)) break;
    const double e = residual(z);
    double u = e / density;
    const double w = u * ((alpha - 1.0) / z - 1.0);
    // Halley's correction to the Newton step. Capping w at 1 keeps the divisor at 0.5 or more, so
    // the correction at most doubles the step.
    u = u / (1.0 - 0.5 * std::min(w, 1.0));
    const double prev = z;
    z = z - u;
    // A step past zero is replaced by halving the previous point, which stays in the support.
    if (z <= 0.0) z = prev / 2.0;
    if (std::fabs(u) < z * 1e-15) {
      converged = true;
      break;
    }
  }
  if (converged) return z;
  // Lifts z to the smallest normal double so that the doubling below can move it. The loops then
  // halve or double until the root is bracketed.
  z = std::max(z, 2.2250738585072014e-308);
  double lo = z;
  while (residual(lo) > 0.0) {
    lo /= 2.0;
    if (lo == 0.0) return 0.0;
  }
  double hi = z;
  while (residual(hi) < 0.0) {
    hi *= 2.0;
    if (hi == kInf) return kInf;
  }
  for (int it = 0; it < 200; ++it) {
    // Bisects the logs, since lo and hi may differ by many orders of magnitude. It stops when no
    // double lies strictly between them.
    const double mid = std::exp((std::log(lo) + std::log(hi)) / 2.0);
    if (!(lo < mid && mid < hi)) break;
    if (residual(mid) < 0.0)
      lo = mid;
    else
      hi = mid;
  }
  return hi;
}

// Smallest count whose cdf reaches q. It starts at the rounded normal approximation, widens with
// growing steps and then bisects, keeping cdf(lower) < q <= cdf(upper); lower may be -1, which
// stands for the empty region below zero.
double count_quantile(const Distribution& d, double q) noexcept {
  if (q >= 1.0) return kInf;
  const double mean = d.p1;
  const double var = d.family.code() == DistFamily::Poisson ? d.p1 : d.p1 * d.p1 / d.p2 + d.p1;
  const double e = std::max(std::round(mean + sp::normal_quantile(q) * std::sqrt(var)), 0.0);
  double lower;
  double upper;
  if (q <= cdf(d, e)) {
    if (e - 1.0 >= 0.0 && q <= cdf(d, e - 1.0)) {
      double k = e - 1.0;
      double step = 2.0;
      for (;;) {
        // Steps grow 2, 4, 8 and are cut at -1: from k = 10 the probes are 8, 4 and -1, leaving
        // the bracket (-1, 4].
        const double probe = std::max(k - step, -1.0);
        if (probe >= 0.0 && q <= cdf(d, probe)) {
          k = probe;
          step *= 2.0;
        } else {
          lower = probe;
          upper = k;
          break;
        }
      }
    } else {
      lower = e - 1.0;
      upper = e;
    }
  } else {
    lower = e;
    double k = e + 1.0;
    double step = 2.0;
    while (q > cdf(d, k)) {
      lower = k;
      k += step;
      step *= 2.0;
      if (!std::isfinite(k) || k > 1e300) return kInf;
    }
    upper = k;
  }
  while (upper - lower > 1.0) {
    const double m = std::floor((upper + lower) / 2.0);
    // For very large counts neighbouring doubles lie more than 1 apart, so the midpoint can equal
    // an end; without this exit the loop would not finish.
    if (!(lower < m && m < upper)) break;
    if (q <= cdf(d, m))
      upper = m;
    else
      lower = m;
  }
  return upper;
}

// Sum of the squares 1 to w; w = 3 gives 14.
double square_pyramid(double w) noexcept { return w * (w + 1.0) * (2.0 * w + 1.0) / 6.0; }

// Integrates the squared gap between the cdf and the step at y. One walk finds the total mass and
// block count, a second repeats the same blocks with normalized masses, and a geometric tail
// closes the sum.
double count_crps(const Distribution& d, double y) noexcept {
  // First pass: total mass and the tail estimate after the last block taken.
  CountBlocks walk = CountBlocks::start(d);
  const double s0 = walk.current_start();
  double total = 0.0;
  double tail = 0.0;
  std::size_t n = 0;
  while (n < kMaxBlocks) {
    const CountBlock b = walk.next();
    ++n;
    total += b.mass;
    // Ratio of the next block's mass to this one's. Summing it as a geometric series estimates
    // what remains; a ratio of 1 or more means the masses are not yet falling, so the walk goes
    // on.
    const double rho = std::exp(b.log_step) * b.next_width / b.width;
    tail = rho >= 1.0 ? kInf : b.mass * rho / (1.0 - rho);
    // Must be past the mean as well, since the first blocks can be tiny without being the upper
    // tail.
    if (b.start + b.width > d.p1 && tail < 1e-12 * total) break;
  }
  if (!std::isfinite(tail)) tail = 0.0;
  total += tail;

  // From y up to the first block the cdf counts as 0, so each unit of distance adds 1.
  double score = std::max(s0 - y, 0.0);
  CountBlocks again = CountBlocks::start(d);
  double cum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const CountBlock b = again.next();
    const double s = b.start;
    const double w = b.width;
    const double l = cum / total;
    cum += b.mass;
    // Mass is spread evenly inside a block, so the cdf after j counts is l + j * m and the sums
    // over j have the closed forms below.
    const double m = (std::min(cum / total, 1.0) - l) / w;
    const double t = 1.0 - l;
    if (y <= s) {
      if (w > 0.0) score += w * t * t - m * t * w * (w + 1.0) + m * m * square_pyramid(w);
    } else if (y >= s + w) {
      if (w > 0.0) score += w * l * l + l * m * w * (w + 1.0) + m * m * square_pyramid(w);
    } else {
      // Here y falls inside the block: k whole counts lie below it and u is the fraction beyond.
      // For y - s = 2.25, k = 2 and u = 0.25, and the unit interval holding y is split between
      // both sides of the step.
      const double k = std::floor(y - s);
      const double u = y - s - k;
      const double dd = l + (k + 1.0) * m;
      score += (1.0 - u) * (1.0 - dd) * (1.0 - dd) + u * dd * dd;
      if (k > 0.0) score += k * l * l + l * m * k * (k + 1.0) + m * m * square_pyramid(k);
      if (w > k + 1.0)
        score += (w - k - 1.0) * t * t - m * t * (w + k + 2.0) * (w - k - 1.0) +
                 m * m * (square_pyramid(w) - square_pyramid(k + 1.0));
    }
  }
  // After the last block the upper tail mass is taken to shrink by a constant beta per count,
  // starting from g. This ratio follows count_ratio at e.
  const double e = again.current_start();
  const double rho = d.family.code() == DistFamily::Poisson ? d.p1 / (1.0 + e)
                                                             : (e + d.p2) / (1.0 + e) * d.p1 / (d.p1 + d.p2);
  const double beta = rho < 1.0 ? rho : 0.0;
  const double g = std::clamp(tail / total, 0.0, 1.0);
  const double h = beta * beta;
  const double x = y - e;
  if (x <= 0.0) {
    score += g * g * h / (1.0 - h);
  } else {
    // When y lies in the tail, its p whole counts use the cdf side, the interval holding y is
    // split by u, and the last term sums the remaining counts to infinity.
    const double p = std::floor(x);
    const double u = x - p;
    const double o = g * std::pow(beta, p + 1.0);
    score += (1.0 - u) * o * o + p - 2.0 * g * beta * (1.0 - std::pow(beta, p)) / (1.0 - beta) +
             g * g * h * (1.0 - std::pow(beta, 2.0 * p)) / (1.0 - h) + u * (1.0 - o) * (1.0 - o) +
             g * g * std::pow(beta, 2.0 * (p + 2.0)) / (1.0 - h);
  }
  return score;
}

}  // namespace

std::vector<double> natural_params(const Distribution& d) {
  if (d.family.code() == DistFamily::Poisson) return {d.p1};
  return {d.p1, d.p2};
}

double cdf(const Distribution& d, double y) noexcept {
  switch (d.family.code()) {
    case DistFamily::Normal:
      // erfc on the negated argument keeps relative precision far into the lower tail, where 1 +
      // erf would cancel.
      return 0.5 * sp::erfc(kMinusInvSqrt2 * (y - d.p1) / d.p2);
    case DistFamily::Lognormal:
      if (y <= 0.0) return 0.0;
      return 0.5 * sp::erfc(kMinusInvSqrt2 * (std::log(y) - d.p1) / d.p2);
    case DistFamily::Gamma:
      if (y <= 0.0) return 0.0;
      // p1 is the mean and p2 the shape, so multiplying y by p2 / p1 gives the unit-scale
      // argument.
      return sp::gamma_p(d.p2, y * d.p2 / d.p1);
    case DistFamily::Poisson:
      if (y < 0.0) return 0.0;
      if (y == kInf) return 1.0;
      // A Poisson cdf equals an upper incomplete gamma: at y = 0 and mean 2 it is exp(-2), about
      // 0.135.
      return sp::gamma_q(std::floor(y) + 1.0, d.p1);
    case DistFamily::Negbinomial:
      if (y < 0.0) return 0.0;
      if (y == kInf) return 1.0;
      return negbin_cdf(d.p1, d.p2, y);
  }
  return kNaN;
}

// The count branches accept fractional y, which CountBlocks::start needs because the middle of an
// even-width block falls on a half.
double log_prob(const Distribution& d, double y) noexcept {
  switch (d.family.code()) {
    case DistFamily::Normal: {
      const double z = (y - d.p1) / d.p2;
      return -0.5 * z * z - kHalfLn2Pi - std::log(d.p2);
    }
    case DistFamily::Lognormal: {
      if (y <= 0.0) return -kInf;
      const double l = std::log(y);
      const double z = (l - d.p1) / d.p2;
      return -0.5 * z * z - l - std::log(d.p2) - kHalfLn2Pi;
    }
    case DistFamily::Gamma: {
      if (y <= 0.0) return -kInf;
      const double alpha = d.p2;
      const double b = y * alpha / d.p1;
      // For large shapes the direct formula subtracts large, nearly equal terms; this Stirling
      // form cancels them beforehand.
      if (alpha >= 10.0) {
        const double phi = sp::log_ratio_deviation(alpha, b).second;
        return 0.5 * std::log(alpha) - alpha * phi - kHalfLn2Pi - sp::stirling_correction(1.0 / (alpha * alpha)) / alpha -
               std::log(y);
      }
      return alpha * std::log(b) - b - sp::ln_gamma(alpha) - std::log(y);
    }
    case DistFamily::Poisson: {
      if (y < 0.0) return -kInf;
      // Guards 0 * log(0), which would give NaN for a zero mean.
      const double term = y == 0.0 ? 0.0 : y * std::log(d.p1);
      return term - d.p1 - sp::ln_gamma(y + 1.0);
    }
    case DistFamily::Negbinomial: {
      if (y < 0.0) return -kInf;
      const double mu = d.p1;
      const double r = d.p2;
      const double term = y == 0.0 ? 0.0 : y * (std::log(mu) - std::log(mu + r));
      return sp::ln_gamma_ratio(r, y) - sp::ln_gamma(y + 1.0) - r * std::log1p(mu / r) + term;
    }
  }
  return kNaN;
}

double quantile(const Distribution& d, double q) noexcept {
  if (std::isnan(q) || q < 0.0 || q > 1.0) return kNaN;
  switch (d.family.code()) {
    case DistFamily::Normal:
      return d.p1 + d.p2 * sp::normal_quantile(q);
    case DistFamily::Lognormal:
      return std::exp(d.p1 + d.p2 * sp::normal_quantile(q));
    case DistFamily::Gamma:
      if (q <= 0.0) return 0.0;
      if (q >= 1.0) return kInf;
      return d.p1 * gamma_unit_quantile(d.p2, q) / d.p2;
    case DistFamily::Poisson:
    case DistFamily::Negbinomial:
      return count_quantile(d, q);
  }
  return kNaN;
}

double crps(const Distribution& d, double y) noexcept {
  switch (d.family.code()) {
    case DistFamily::Normal: {
      const double sigma = d.p2;
      const double z = (y - d.p1) / sigma;
      // At y = p1 the result is about 0.2337 * sigma.
      return sigma * (2.0 * std::exp(-kHalfLn2Pi - z * z / 2.0) + (sp::erfc(-z * kInvSqrt2) - 1.0) * z -
                      0.5641895835477563);
    }
    case DistFamily::Lognormal: {
      const double mu = d.p1;
      const double sigma = d.p2;
      const double e = mu + sigma * sigma / 2.0;
      // Adds the logs before exponentiating, so a tiny probability and a huge exp(e) can offset
      // each other instead of underflowing and overflowing separately.
      const double f = std::exp(sp::normal_log_cdf(-sigma * kInvSqrt2) + e);
      if (y <= 0.0) return 2.0 * f - y;
      const double z = (std::log(y) - mu) / sigma;
      return 2.0 * (f - std::exp(sp::normal_log_cdf(z - sigma) + e)) + (sp::erfc(-z * kInvSqrt2) - 1.0) * y;
    }
    case DistFamily::Gamma: {
      const double mu = d.p1;
      const double alpha = d.p2;
      const double dd = std::exp(sp::ln_gamma_ratio(alpha, 0.5) - 0.5723649429247001);
      const double beta = alpha / mu;
      // For y <= 0 both cdf terms are zero, and 2 * 0 - 1 gives -1.
      double e0 = -1.0;
      double e1 = -1.0;
      if (y > 0.0) {
        const double x = y * beta;
        e0 = 2.0 * sp::gamma_p(alpha, x) - 1.0;
        e1 = 2.0 * sp::gamma_p(alpha + 1.0, x) - 1.0;
      }
      return y * e0 - mu * e1 - dd / beta;
    }
    case DistFamily::Poisson:
    case DistFamily::Negbinomial:
      return count_crps(d, y);
  }
  return kNaN;
}

Moments moments(const Distribution& d) noexcept {
  switch (d.family.code()) {
    case DistFamily::Normal:
      return {d.p1, std::fabs(d.p2)};
    case DistFamily::Lognormal: {
      const double s2 = d.p2 * d.p2;
      // expm1 keeps the spread accurate when s2 is tiny, where exp(s2) - 1 would round to zero.
      return {std::exp(d.p1 + s2 / 2.0), std::sqrt(std::exp(2.0 * d.p1 + s2) * std::expm1(s2))};
    }
    case DistFamily::Gamma:
      return {d.p1, std::sqrt(d.p1 * d.p1 / d.p2)};
    case DistFamily::Poisson:
      return {d.p1, std::sqrt(d.p1)};
    case DistFamily::Negbinomial:
      return {d.p1, std::sqrt(d.p1 * d.p1 / d.p2 + d.p1)};
  }
  return {kNaN, kNaN};
}

double count_ratio(const Distribution& d, double h) {
  if (d.family.code() == DistFamily::Poisson) return d.p1 / (h + 1.0);
  if (d.family.code() == DistFamily::Negbinomial) return (h + d.p2) / (h + 1.0) * d.p1 / (d.p1 + d.p2);
  throw error::InternalError("count_ratio on a continuous family");
}

CountBlocks CountBlocks::start(const Distribution& d) noexcept {
  CountBlocks c;
  c.dist_ = d;
  const Moments mo = moments(d);
  // Sizes blocks so that 24 standard deviations take about 50000 of the widest ones: sd = 10000
  // gives ceil(4.8) = 5.
  c.max_width_ = std::max(1.0, std::ceil(24.0 * mo.sd / 50000.0));
  c.s_ = std::max(0.0, std::floor(mo.mean - 12.0 * mo.sd));
  c.w_ = std::min(c.max_width_, std::max(1.0, std::floor((c.s_ + 1.0) * 0.001)));
  // Anchors the walk at the first block's midpoint; a block of width 5 starting at 100 is centred
  // on 102.
  c.log_mid_ = log_prob(d, c.s_ + (c.w_ - 1.0) / 2.0);
  return c;
}

CountBlock CountBlocks::next() {
  CountBlock b{};
  b.start = s_;
  b.width = w_;
  // Treats the mass at the midpoint as the block's average, which is exact for width 1.
  b.mass = w_ * std::exp(log_mid_);
  const double w2 = std::min(max_width_, std::max(1.0, std::floor((s_ + w_ + 1.0) * 0.001)));
  // Moves the log mass from one midpoint to the next, f counts on, by using the ratio at the
  // centre h of those f steps for each of them. With both widths 1, f = 1 and h = s_, so the step
  // is exactly ln(P(s_ + 1) / P(s_)).
  const double f = (w_ + w2) / 2.0;
  const double h = s_ + (w_ - 1.0) / 2.0 + (f - 1.0) / 2.0;
  const double step = f * std::log(count_ratio(dist_, h));
  log_mid_ += step;
  s_ += w_;
  w_ = w2;
  b.next_width = w2;
  b.log_step = step;
  return b;
}

}  // namespace tarnvelde::objective::family
