#pragma once
// The finite scan of feature values: blocks of kScanBlock values are tested
// eight lanes at a time without per-element branches, and the scan stops
// after the first block that holds an offending value. An AVX2 kernel is
// chosen at run time when the processor has it.

#include <cstddef>
#include <cstdint>

namespace tarnvelde::data::detail {

// What offends, by the marker: a NaN marker -> exactly the two infinities; a
// finite marker -> every NaN and infinity; an infinite marker -> every NaN
// and the other infinity (bits other than `marker_bits`).
struct ScanRule {
  enum class Kind : std::uint8_t { NanMarker, FiniteMarker, InfiniteMarker };
  Kind kind;
  std::uint32_t marker_bits;
};

ScanRule scan_rule_for(float missing) noexcept;

// Whether [p, p + n) holds an offending value (serial, blockwise).
bool scan_has_offender(const float* p, std::size_t n, ScanRule rule) noexcept;

// The portable kernel and, on x86-64, the AVX2 kernel (same contract).
bool scan_has_offender_generic(const float* p, std::size_t n, ScanRule rule) noexcept;
#if defined(__x86_64__)
bool scan_has_offender_avx2(const float* p, std::size_t n, ScanRule rule) noexcept;
#endif

}  // namespace tarnvelde::data::detail
