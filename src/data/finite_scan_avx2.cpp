// AVX2 kernel of the finite scan; only called when the processor has AVX2.

#include "data/finite_scan.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <bit>

#include "data/dmatrix.hpp"

namespace tarnvelde::data::detail {

namespace {

// All-ones lanes where the value offends under rule K.
template <ScanRule::Kind K>
__attribute__((target("avx2"), always_inline)) inline __m256i lanes(__m256i b, __m256i abs_mask,
                                                                     __m256i inf,
                                                                     __m256i marker) {
  const __m256i a = _mm256_and_si256(b, abs_mask);
  if constexpr (K == ScanRule::Kind::NanMarker) {
    return _mm256_cmpeq_epi32(a, inf);
  } else if constexpr (K == ScanRule::Kind::FiniteMarker) {
    // AVX2 has no 32-bit >= compare, so a >= inf is written as a > inf - 1, that is above
    // 0x7f7fffff, the largest finite float. The compare is signed, which is right only because the
    // sign bit was cleared.
    return _mm256_cmpgt_epi32(a, _mm256_sub_epi32(inf, _mm256_set1_epi32(1)));
  } else {
    const __m256i nonfinite = _mm256_cmpgt_epi32(a, _mm256_sub_epi32(inf, _mm256_set1_epi32(1)));
    // andnot inverts its first operand: a lane stays set when it is not finite and differs from
    // the marker.
    return _mm256_andnot_si256(_mm256_cmpeq_epi32(b, marker), nonfinite);
  }
}

template <ScanRule::Kind K>
__attribute__((target("avx2"))) bool scan(const float* p, std::size_t n,
                                          std::uint32_t marker_bits) {
  const __m256i abs_mask = _mm256_set1_epi32(0x7fffffff);
  const __m256i inf = _mm256_set1_epi32(0x7f800000);
  // The cast keeps the bit pattern, so -inf stays 0xff800000 in each lane.
  const __m256i marker = _mm256_set1_epi32(static_cast<int>(marker_bits));
  std::size_t i = 0;
  for (; i + kScanBlock <= n; i += kScanBlock) {
    const __m256i* q = reinterpret_cast<const __m256i*>(p + i);
    // Four independent 8-lane accumulators per block.
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    __m256i acc2 = _mm256_setzero_si256();
    __m256i acc3 = _mm256_setzero_si256();
    // j counts vectors of eight floats: 256 / 8 = 32 vectors, four a turn, make eight turns.
    // kScanBlock must stay a multiple of 32, or the loads would run past the block.
    for (std::size_t j = 0; j < kScanBlock / 8; j += 4) {
      // Unaligned loads, since p need only be aligned for float.
      acc0 = _mm256_or_si256(acc0, lanes<K>(_mm256_loadu_si256(q + j), abs_mask, inf, marker));
      acc1 = _mm256_or_si256(acc1, lanes<K>(_mm256_loadu_si256(q + j + 1), abs_mask, inf, marker));
      acc2 = _mm256_or_si256(acc2, lanes<K>(_mm256_loadu_si256(q + j + 2), abs_mask, inf, marker));
      acc3 = _mm256_or_si256(acc3, lanes<K>(_mm256_loadu_si256(q + j + 3), abs_mask, inf, marker));
    }
    const __m256i acc = _mm256_or_si256(_mm256_or_si256(acc0, acc1), _mm256_or_si256(acc2, acc3));
    // testz gives 1 when no bit is set, so its negation means that some lane offended.
    if (!_mm256_testz_si256(acc, acc)) return true;
  }
  // Fewer than kScanBlock values remain; they are read singly so that nothing beyond p + n is
  // touched. The tests must match those in lanes, or the verdict would depend on a value's
  // position.
  for (; i < n; ++i) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(p[i]);
    const std::uint32_t a = b & 0x7fffffffu;
    bool bad;
    if constexpr (K == ScanRule::Kind::NanMarker) {
      bad = a == 0x7f800000u;
    } else if constexpr (K == ScanRule::Kind::FiniteMarker) {
      bad = a >= 0x7f800000u;
    } else {
      bad = a >= 0x7f800000u && b != marker_bits;
    }
    if (bad) return true;
  }
  return false;
}

}  // namespace

bool scan_has_offender_avx2(const float* p, std::size_t n, ScanRule rule) noexcept {
  // Resolves the kind once per call; only the InfiniteMarker instance uses marker_bits in its
  // test.
  switch (rule.kind) {
    case ScanRule::Kind::NanMarker:
      return scan<ScanRule::Kind::NanMarker>(p, n, rule.marker_bits);
    case ScanRule::Kind::FiniteMarker:
      return scan<ScanRule::Kind::FiniteMarker>(p, n, rule.marker_bits);
    case ScanRule::Kind::InfiniteMarker:
      return scan<ScanRule::Kind::InfiniteMarker>(p, n, rule.marker_bits);
  }
  return false;
}

}  // namespace tarnvelde::data::detail

#endif
