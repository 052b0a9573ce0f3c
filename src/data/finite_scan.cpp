/*
 * Tests a run of floats for values that may not stand beside the matrix's missing marker, working
 * on their bit patterns. scan_rule_for turns the marker into a rule, scan_has_offender hands it to
 * the kernel chosen for the processor, and the portable kernel picks a template instance by the
 * rule's kind. The inner loop thus has no branch on the kind.
 */
#include "data/finite_scan.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "data/dmatrix.hpp"
#include "util/once_value.hpp"

namespace tarnvelde::data::detail {

ScanRule scan_rule_for(float missing) noexcept {
  if (std::isnan(missing)) return ScanRule{ScanRule::Kind::NanMarker, 0};
  if (std::isinf(missing)) {
    return ScanRule{ScanRule::Kind::InfiniteMarker, std::bit_cast<std::uint32_t>(missing)};
  }
  return ScanRule{ScanRule::Kind::FiniteMarker, 0};
}

namespace {

constexpr std::uint32_t kAbsMask = 0x7fffffffu;
constexpr std::uint32_t kInfBits = 0x7f800000u;

// 1 when the value with bits b offends under rule K, else 0.
template <ScanRule::Kind K>
inline std::uint32_t offends(std::uint32_t b, std::uint32_t marker_bits) noexcept {
  // Clearing the sign lets one compare cover both signs: -inf, 0xff800000, becomes 0x7f800000, and
  // every NaN lies above that.
  const std::uint32_t a = b & kAbsMask;
  if constexpr (K == ScanRule::Kind::NanMarker) {
    return static_cast<std::uint32_t>(a == kInfBits);
  } else if constexpr (K == ScanRule::Kind::FiniteMarker) {
    return static_cast<std::uint32_t>(a >= kInfBits);
  } else {
    // The marker is compared with its sign: under +inf, 0x7f800000 passes and 0xff800000 offends.
    return static_cast<std::uint32_t>(a >= kInfBits) & static_cast<std::uint32_t>(b != marker_bits);
  }
}

// The fixed trip count lets the compiler vectorise the whole block.
template <ScanRule::Kind K>
bool scan_generic(const float* p, std::size_t n, std::uint32_t marker_bits) noexcept {
  std::size_t i = 0;
  for (; i + kScanBlock <= n; i += kScanBlock) {
    std::uint32_t bits[kScanBlock];
    std::memcpy(bits, p + i, sizeof bits);
    std::uint32_t acc = 0;
    for (std::size_t j = 0; j < kScanBlock; ++j) acc |= offends<K>(bits[j], marker_bits);
    if (acc != 0) return true;
  }
  std::uint32_t acc = 0;
  // The tail is shorter than a block: n = 600 leaves 88 values after two blocks, and n = 0 gives
  // false.
  for (; i < n; ++i) acc |= offends<K>(std::bit_cast<std::uint32_t>(p[i]), marker_bits);
  return acc != 0;
}

using Kernel = bool (*)(const float*, std::size_t, ScanRule) noexcept;

Kernel choose_kernel() noexcept {
#if defined(__x86_64__)
  // Must precede __builtin_cpu_supports in code that may run before static constructors.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return &scan_has_offender_avx2;
#endif
  return &scan_has_offender_generic;
}

}  // namespace

bool scan_has_offender_generic(const float* p, std::size_t n, ScanRule rule) noexcept {
  switch (rule.kind) {
    case ScanRule::Kind::NanMarker:
      return scan_generic<ScanRule::Kind::NanMarker>(p, n, rule.marker_bits);
    case ScanRule::Kind::FiniteMarker:
      return scan_generic<ScanRule::Kind::FiniteMarker>(p, n, rule.marker_bits);
    case ScanRule::Kind::InfiniteMarker:
      return scan_generic<ScanRule::Kind::InfiniteMarker>(p, n, rule.marker_bits);
  }
  return false;
}

bool scan_has_offender(const float* p, std::size_t n, ScanRule rule) noexcept {
  return util::once_value<choose_kernel>()(p, n, rule);
}

}  // namespace tarnvelde::data::detail
