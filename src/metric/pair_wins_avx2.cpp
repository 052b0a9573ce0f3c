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

}  // namespace

TARNVELDE_PAIR_WINS_AVX2 std::uint64_t pair_wins_avx2(const std::uint32_t* neg, std::size_t nn,
                                                      const std::uint32_t* pos, std::size_t np) noexcept {
  if (nn == 0 || np == 0) return 0;
  // Lane counts go down by one per true comparison (all-ones is -1).
  __m256i acc_a = _mm256_setzero_si256();
  __m256i acc_b = _mm256_setzero_si256();
  if (np <= nn) {
    // Each positive p against eight negatives n at a time: [p > n] + [p - 1 > n].
    const std::size_t full = nn / 8;
    const std::size_t rem = nn % 8;
    const __m256i mask = tail_mask(rem);
    const __m256i last = _mm256_maskload_epi32(reinterpret_cast<const int*>(neg + 8 * full), mask);
    std::size_t j = 0;
    // Two positives per load of the negatives.
    for (; j + 2 <= np; j += 2) {
      const __m256i a0 = _mm256_set1_epi32(static_cast<int>(pos[j]));
      const __m256i b0 = _mm256_set1_epi32(static_cast<int>(pos[j] - 1));
      const __m256i a1 = _mm256_set1_epi32(static_cast<int>(pos[j + 1]));
      const __m256i b1 = _mm256_set1_epi32(static_cast<int>(pos[j + 1] - 1));
      for (std::size_t v = 0; v < full; ++v) {
        const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(neg + 8 * v));
        acc_a = _mm256_add_epi32(acc_a, _mm256_add_epi32(_mm256_cmpgt_epi32(a0, n), _mm256_cmpgt_epi32(a1, n)));
        acc_b = _mm256_add_epi32(acc_b, _mm256_add_epi32(_mm256_cmpgt_epi32(b0, n), _mm256_cmpgt_epi32(b1, n)));
      }
      if (rem != 0) {
        const __m256i sa = _mm256_add_epi32(_mm256_cmpgt_epi32(a0, last), _mm256_cmpgt_epi32(a1, last));
        const __m256i sb = _mm256_add_epi32(_mm256_cmpgt_epi32(b0, last), _mm256_cmpgt_epi32(b1, last));
        acc_a = _mm256_add_epi32(acc_a, _mm256_and_si256(mask, sa));
        acc_b = _mm256_add_epi32(acc_b, _mm256_and_si256(mask, sb));
      }
    }
    for (; j < np; ++j) {
      const __m256i a = _mm256_set1_epi32(static_cast<int>(pos[j]));
      const __m256i b = _mm256_set1_epi32(static_cast<int>(pos[j] - 1));
      for (std::size_t v = 0; v < full; ++v) {
        const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(neg + 8 * v));
        acc_a = _mm256_add_epi32(acc_a, _mm256_cmpgt_epi32(a, n));
        acc_b = _mm256_add_epi32(acc_b, _mm256_cmpgt_epi32(b, n));
      }
      if (rem != 0) {
        acc_a = _mm256_add_epi32(acc_a, _mm256_and_si256(mask, _mm256_cmpgt_epi32(a, last)));
        acc_b = _mm256_add_epi32(acc_b, _mm256_and_si256(mask, _mm256_cmpgt_epi32(b, last)));
      }
    }
  } else {
    // Each negative n against eight positives p at a time: [p > n] + [p > n + 1].
    const std::size_t full = np / 8;
    const std::size_t rem = np % 8;
    const __m256i mask = tail_mask(rem);
    const __m256i last = _mm256_maskload_epi32(reinterpret_cast<const int*>(pos + 8 * full), mask);
    std::size_t i = 0;
    // Two negatives per load of the positives.
    for (; i + 2 <= nn; i += 2) {
      const __m256i a0 = _mm256_set1_epi32(static_cast<int>(neg[i]));
      const __m256i b0 = _mm256_set1_epi32(static_cast<int>(neg[i] + 1));
      const __m256i a1 = _mm256_set1_epi32(static_cast<int>(neg[i + 1]));
      const __m256i b1 = _mm256_set1_epi32(static_cast<int>(neg[i + 1] + 1));
      for (std::size_t v = 0; v < full; ++v) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pos + 8 * v));
        acc_a = _mm256_add_epi32(acc_a, _mm256_add_epi32(_mm256_cmpgt_epi32(p, a0), _mm256_cmpgt_epi32(p, a1)));
        acc_b = _mm256_add_epi32(acc_b, _mm256_add_epi32(_mm256_cmpgt_epi32(p, b0), _mm256_cmpgt_epi32(p, b1)));
      }
      if (rem != 0) {
        const __m256i sa = _mm256_add_epi32(_mm256_cmpgt_epi32(last, a0), _mm256_cmpgt_epi32(last, a1));
        const __m256i sb = _mm256_add_epi32(_mm256_cmpgt_epi32(last, b0), _mm256_cmpgt_epi32(last, b1));
        acc_a = _mm256_add_epi32(acc_a, _mm256_and_si256(mask, sa));
        acc_b = _mm256_add_epi32(acc_b, _mm256_and_si256(mask, sb));
      }
    }
    for (; i < nn; ++i) {
      const __m256i a = _mm256_set1_epi32(static_cast<int>(neg[i]));
      const __m256i b = _mm256_set1_epi32(static_cast<int>(neg[i] + 1));
      for (std::size_t v = 0; v < full; ++v) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pos + 8 * v));
        acc_a = _mm256_add_epi32(acc_a, _mm256_cmpgt_epi32(p, a));
        acc_b = _mm256_add_epi32(acc_b, _mm256_cmpgt_epi32(p, b));
      }
      if (rem != 0) {
        acc_a = _mm256_add_epi32(acc_a, _mm256_and_si256(mask, _mm256_cmpgt_epi32(last, a)));
        acc_b = _mm256_add_epi32(acc_b, _mm256_and_si256(mask, _mm256_cmpgt_epi32(last, b)));
      }
    }
  }
  // Every lane counted down from 0: negate.
  const __m256i zero = _mm256_setzero_si256();
  return lane_sum(_mm256_sub_epi32(zero, acc_a), _mm256_sub_epi32(zero, acc_b));
}

}  // namespace tarnvelde::metric
