#include "metric/pair_wins_avx2.hpp"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#define TARNVELDE_PAIR_WINS_AVX2 __attribute__((target("avx2,fma")))

namespace tarnvelde::metric {

namespace {

// Lanes below `rem` set.
TARNVELDE_PAIR_WINS_AVX2 inline __m256i tail_mask(std::size_t rem) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(rem)), lanes);
}

TARNVELDE_PAIR_WINS_AVX2 inline std::uint64_t lane_sum(__m256i a, __m256i b) {
  alignas(32) std::uint32_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8), b);
  std::uint64_t s = 0;
  for (const std::uint32_t c : lanes) s += c;
  return s;
}

// One side's values s against the other side's v, eight v at a time: adds
// [s > v] to acc_a and [s + step > v] to acc_b for every pair (ScalarLeft),
// or [v > s] and [v > s + step] (not ScalarLeft); s + step wraps as
// unsigned. Lane counts go down by one per true comparison (all-ones is -1).
template <bool ScalarLeft>
TARNVELDE_PAIR_WINS_AVX2 inline __m256i greater(__m256i s, __m256i v) {
  return ScalarLeft ? _mm256_cmpgt_epi32(s, v) : _mm256_cmpgt_epi32(v, s);
}

template <bool ScalarLeft>
TARNVELDE_PAIR_WINS_AVX2 inline void count_against(const std::uint32_t* scalars, std::size_t ns,
                                                   const std::uint32_t* vec, std::size_t nv, std::uint32_t step,
                                                   __m256i& acc_a, __m256i& acc_b) {
  const std::size_t full = nv / 8;
  const std::size_t rem = nv % 8;
  const __m256i mask = tail_mask(rem);
  const __m256i last = _mm256_maskload_epi32(reinterpret_cast<const int*>(vec + 8 * full), mask);
  std::size_t j = 0;
  // Two scalars per load of the vector side.
  for (; j + 2 <= ns; j += 2) {
    const __m256i a0 = _mm256_set1_epi32(static_cast<int>(scalars[j]));
    const __m256i b0 = _mm256_set1_epi32(static_cast<int>(scalars[j] + step));
    const __m256i a1 = _mm256_set1_epi32(static_cast<int>(scalars[j + 1]));
    const __m256i b1 = _mm256_set1_epi32(static_cast<int>(scalars[j + 1] + step));
    for (std::size_t v = 0; v < full; ++v) {
      const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(vec + 8 * v));
      acc_a = _mm256_add_epi32(acc_a, _mm256_add_epi32(greater<ScalarLeft>(a0, n), greater<ScalarLeft>(a1, n)));
      acc_b = _mm256_add_epi32(acc_b, _mm256_add_epi32(greater<ScalarLeft>(b0, n), greater<ScalarLeft>(b1, n)));
    }
    if (rem != 0) {
      const __m256i sa = _mm256_add_epi32(greater<ScalarLeft>(a0, last), greater<ScalarLeft>(a1, last));
      const __m256i sb = _mm256_add_epi32(greater<ScalarLeft>(b0, last), greater<ScalarLeft>(b1, last));
      acc_a = _mm256_add_epi32(acc_a, _mm256_and_si256(mask, sa));
      acc_b = _mm256_add_epi32(acc_b, _mm256_and_si256(mask, sb));
    }
  }
  for (; j < ns; ++j) {
    const __m256i a = _mm256_set1_epi32(static_cast<int>(scalars[j]));
    const __m256i b = _mm256_set1_epi32(static_cast<int>(scalars[j] + step));
    for (std::size_t v = 0; v < full; ++v) {
      const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(vec + 8 * v));
      acc_a = _mm256_add_epi32(acc_a, greater<ScalarLeft>(a, n));
      acc_b = _mm256_add_epi32(acc_b, greater<ScalarLeft>(b, n));
    }
    if (rem != 0) {
      acc_a = _mm256_add_epi32(acc_a, _mm256_and_si256(mask, greater<ScalarLeft>(a, last)));
      acc_b = _mm256_add_epi32(acc_b, _mm256_and_si256(mask, greater<ScalarLeft>(b, last)));
    }
  }
}

}  // namespace

TARNVELDE_PAIR_WINS_AVX2 std::uint64_t pair_wins_avx2(const std::uint32_t* neg, std::size_t nn,
                                                      const std::uint32_t* pos, std::size_t np) noexcept {
  if (nn == 0 || np == 0) return 0;
  __m256i acc_a = _mm256_setzero_si256();
  __m256i acc_b = _mm256_setzero_si256();
  if (np <= nn) {
    // Each positive p against eight negatives n at a time: [p > n] + [p - 1 > n].
    count_against<true>(pos, np, neg, nn, ~std::uint32_t{0}, acc_a, acc_b);
  } else {
    // Each negative n against eight positives p at a time: [p > n] + [p > n + 1].
    count_against<false>(neg, nn, pos, np, 1, acc_a, acc_b);
  }
  // Every lane counted down from 0: negate.
  const __m256i zero = _mm256_setzero_si256();
  return lane_sum(_mm256_sub_epi32(zero, acc_a), _mm256_sub_epi32(zero, acc_b));
}

}  // namespace tarnvelde::metric
