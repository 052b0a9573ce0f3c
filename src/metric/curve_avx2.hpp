#pragma once
// The first pass of the exact auc over contiguous predictions and labels,
// eight elements per AVX2 register; only to be called when
// simd::cpu_has_avx2_fma() holds.

#include <cstddef>
#include <cstdint>

namespace tarnvelde::metric {

// What the pass learns of elements [0, n).
struct PackedSummary {
  std::uint64_t positives = 0;      // labels > 0.5
  std::uint32_t least = 0xFFFFFFFFu;  // least and greatest packed word
  std::uint32_t greatest = 0;
  std::uint32_t all_keys = 0x80000000u;  // the top bit of every order key, and-ed
  std::uint32_t any_key = 0;            // every order key, or-ed
  bool nan = false;                     // some prediction is NaN
};

// packed[j] <- (order key of p[j] << 1) | (y[j] > 0.5) for j < n, and the
// summary of those elements.
PackedSummary pack_curve_words_avx2(const float* p, const float* y, std::size_t n, std::uint32_t* packed) noexcept;

}  // namespace tarnvelde::metric
