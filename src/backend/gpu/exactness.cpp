/*
 * Decides from a component's scale whether integer sums stay exact and how many rows a slice may
 * take. largest_units turns the largest magnitude into a count of units, and the other two
 * functions build their limits on that count.
 */
#include "backend/gpu/exactness.hpp"

#include <algorithm>

namespace tarnvelde::backend::gpu {

namespace {
__extension__ typedef unsigned __int128 u128;
}  // namespace

std::uint64_t largest_units(const GradientScale& scale) noexcept {
  if (!scale.has_exponent()) return 0;
  // A power-of-two product: exact, and far inside the f64 range.
  const double units = static_cast<double>(scale.max_abs) * exponent_scale(-scale.min_exponent);
  // Written as a negated comparison so that NaN also gives the over-limit value; it also keeps the
  // cast below in range.
  if (!(units <= static_cast<double>(kMaxExactUnits))) return kMaxExactUnits + 1;
  return static_cast<std::uint64_t>(units);
}

bool sums_are_exact(const GradientScale& scale, std::uint64_t n) noexcept {
  if (!scale.all_finite) return false;
  if (!scale.has_exponent()) return true;
  const std::uint64_t units = largest_units(scale);
  if (units > kMaxExactUnits) return false;
  // A 64-bit product could wrap for a large n and pass the test wrongly, so it is formed in 128
  // bits.
  const u128 total = static_cast<u128>(n) * units;
  return total <= kMaxExactUnits;
}

std::uint32_t slice_row_bound(const GradientScale& grads, const GradientScale& hess) noexcept {
  std::uint64_t bound = kNoSliceBound;
  bool bounded = false;
  for (const GradientScale* s : {&grads, &hess}) {
    if (!s->has_exponent()) continue;
    const std::uint64_t units = largest_units(*s);
    if (units < 1) continue;
    // Rounded up so the bound errs low. For units = 2^40, high is 16777216 and the slice may hold
    // 2147483647 / 16777216 = 127 rows; a result of 0 means not even one row fits.
    const std::uint64_t high = (units + 65535) / 65536;  // the largest |high half|
    const std::uint64_t rows = high > 2147483647u ? 0 : 2147483647u / high;
    bound = std::min(bound, rows);
    bounded = true;
  }
  // 65536 low halves of at most 65535 each sum to 4294901760, just inside u32.
  if (bounded) bound = std::min<std::uint64_t>(bound, 65536);
  return static_cast<std::uint32_t>(bound);
}

}  // namespace tarnvelde::backend::gpu
