#pragma once
// The pair comparison of the auc statistic inside one bucket, eight words per
// AVX2 register; only to be called when simd::cpu_has_avx2_fma() holds.

#include <cstddef>
#include <cstdint>

namespace tarnvelde::metric {

// Sum over i < nn, j < np of [neg[i] < pos[j]] + [neg[i] + 1 < pos[j]], every
// word below 2^31 (signed comparisons) and nn * np below 2^31.
std::uint64_t pair_wins_avx2(const std::uint32_t* neg, std::size_t nn, const std::uint32_t* pos,
                             std::size_t np) noexcept;

}  // namespace tarnvelde::metric
