/*
 * Picks the calibration score that sets a conformal correction, and rounds interval arithmetic so
 * that narrowing never tightens a bound. conformal_rank counts the k scores from the top at which
 * the selection lands, and conformal_quantile selects that score. The rounding functions are
 * stateless and independent of that pair.
 */
#include "conformal/quantile.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tarnvelde::conformal {

namespace {

// The IEEE total order as a signed key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double v) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // For a negative value the shifts give 63 one bits, so every bit but the sign flips and larger
  // magnitudes sort lower.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::uint64_t conformal_rank(std::size_t n, double alpha) noexcept {
  const double x = std::floor((static_cast<double>(n) + 1.0) * alpha);
  // Written negated so that NaN also returns 0; converting NaN to an integer is undefined.
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

double conformal_quantile(std::span<double> scores, double alpha) {
  const std::uint64_t k = conformal_rank(scores.size(), alpha);
  if (k == 0) return std::numeric_limits<double>::infinity();
  // alpha < 1 keeps k at most n; a product rounded up to n + 1 takes the smallest.
  const std::size_t rank = scores.size() - static_cast<std::size_t>(std::min<std::uint64_t>(k, scores.size()));
  // With 7 scores and alpha 0.25, k = floor(8 x 0.25) = 2 and rank = 5, the sixth smallest.
  auto nth = scores.begin() + static_cast<std::ptrdiff_t>(rank);
  std::nth_element(scores.begin(), nth, scores.end(),
                   [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  return *nth;
}

double upward_difference(float a, float b) noexcept {
  const double x = a;
  const double y = -static_cast<double>(b);
  const double d = x + y;
  // Two-sum error term of x + y.
  const double yv = d - x;
  // Reassociating these operations would cancel the error to zero. For a = 1 and b = -2^-60, d
  // rounds to 1 and err is 2^-60, so the result steps up.
  const double err = (x - (d - yv)) + (y - yv);
  if (err > 0.0 && !std::isnan(d) && d != std::numeric_limits<double>::infinity())
    return std::nextafter(d, std::numeric_limits<double>::infinity());
  return d;
}

float outward_lower(double x) noexcept {
  const float f = static_cast<float>(x);
  if (static_cast<double>(f) > x) return std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

float outward_upper(double x) noexcept {
  const float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) return std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

}  // namespace tarnvelde::conformal
