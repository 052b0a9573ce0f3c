/*
 * Orders positions by score, highest first, falling back to an integer key where a NaN makes float
 * comparison useless.
 */
#include "objective/argsort.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace tarnvelde::objective {

unsigned total_order_key(float v) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  // Negative floats have larger bits the lower they are, so all bits flip: -0 becomes 0x7fffffff,
  // just below +0 at 0x80000000.
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

std::vector<std::size_t> argsort_by_score(std::span<const float> scores) {
  return stable_argsort(scores.size(), [&](std::size_t a, std::size_t b) {
    const float x = scores[a];
    const float y = scores[b];
    if (!std::isnan(x) && !std::isnan(y)) return x > y;
    return total_order_key(x) > total_order_key(y);
  });
}

}  // namespace tarnvelde::objective
