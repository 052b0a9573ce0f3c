// The ranges of gradient pairs with AVX2: four pairs per vector, the
// gradients in its even lanes and the hessians in its odd ones. Called only
// when the processor has AVX2; its own target attribute keeps the rest of
// the library on the baseline instruction set.

#include "tree/hist/exact_order_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnvelde::tree::hist::detail {

__attribute__((target("avx2"))) PairRange pair_range_avx2(const objective::GradientPair* pairs,
                                                          std::size_t n) noexcept {
  const __m256i abs_mask = _mm256_set1_epi32(0x7fffffff);
  const __m256i one = _mm256_set1_epi32(1);
  // The largest |bits|, and the smallest |bits| - 1 wrapping, so that a zero
  // counts as the largest.
  __m256i hi0 = _mm256_setzero_si256();
  __m256i hi1 = hi0;
  __m256i lo0 = _mm256_set1_epi32(-1);
  __m256i lo1 = lo0;
  const float* f = &pairs[0].grad;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + 2 * k)), abs_mask);
    const __m256i b = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + 2 * k + 8)), abs_mask);
    hi0 = _mm256_max_epu32(hi0, a);
    hi1 = _mm256_max_epu32(hi1, b);
    lo0 = _mm256_min_epu32(lo0, _mm256_sub_epi32(a, one));
    lo1 = _mm256_min_epu32(lo1, _mm256_sub_epi32(b, one));
  }
  alignas(32) std::uint32_t hi[8];
  alignas(32) std::uint32_t lo[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(hi), _mm256_max_epu32(hi0, hi1));
  _mm256_store_si256(reinterpret_cast<__m256i*>(lo), _mm256_min_epu32(lo0, lo1));
  PairRange r;
  for (int lane = 0; lane < 8; ++lane) {
    // lo + 1 is the smallest nonzero |bits|, and all ones when none was.
    const MagnitudeRange m{hi[lane], lo[lane] == 0xffffffffu ? 0xffffffffu : lo[lane] + 1};
    (lane % 2 == 0 ? r.grad : r.hess).merge(m);
  }
  r.merge(pair_range_scalar(std::span<const objective::GradientPair>(pairs + k, n - k)));
  return r;
}

}  // namespace tarnvelde::tree::hist::detail

#endif
