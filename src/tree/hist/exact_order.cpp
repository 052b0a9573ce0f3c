#include "tree/hist/exact_order.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>

#include "simd/mod.hpp"
#include "tree/hist/exact_order_avx2.hpp"

namespace tarnvelde::tree::hist {

namespace {

constexpr std::uint32_t kAbsMask = 0x7fffffffu;
constexpr std::uint32_t kInfBits = 0x7f800000u;       // |value| at or past it: infinite or NaN
constexpr std::uint32_t kMinNormalBits = 0x00800000u;  // nonzero |value| below it: subnormal
// Pairs below this many are ranged by the scalar loop.
constexpr std::size_t kVectorPairs = 16;

}  // namespace

MagnitudeRange magnitude_of(float v) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v) & kAbsMask;
  return MagnitudeRange{bits, bits == 0 ? 0xffffffffu : bits};
}

PairRange pair_range_scalar(std::span<const objective::GradientPair> pairs) noexcept {
  PairRange r;
  for (const objective::GradientPair& p : pairs) {
    r.grad.merge(magnitude_of(p.grad));
    r.hess.merge(magnitude_of(p.hess));
  }
  return r;
}

PairRange pair_range(std::span<const objective::GradientPair> pairs) noexcept {
#if defined(__x86_64__)
  if (pairs.size() >= kVectorPairs && simd::cpu_has_avx2_fma()) return detail::pair_range_avx2(pairs.data(), pairs.size());
#endif
  return pair_range_scalar(pairs);
}

bool sums_exact_in_any_order(const MagnitudeRange& r, std::uint64_t n) noexcept {
  if (n == 0) return true;
  if (r.max_bits >= kInfBits) return false;
  if (r.max_bits == 0) return true;  // only zeros: +0.0
  if (r.min_nonzero_bits < kMinNormalBits || r.min_nonzero_bits > r.max_bits) return false;
  // e_hi - e_lo, from the biased exponents.
  const std::uint32_t spread = (r.max_bits >> 23) - (r.min_nonzero_bits >> 23);
  if (spread > 29) return false;
  return n <= (std::uint64_t{1} << (29 - spread));
}

}  // namespace tarnvelde::tree::hist
