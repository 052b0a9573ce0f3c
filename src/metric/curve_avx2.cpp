/*
 * Packs each prediction's order key and its label bit into one word, so that ordering the words
 * carries every label along with its prediction. Groups of eight pass through AVX2 registers that
 * keep the running summary per lane; the lanes are then folded into one PackedSummary, and a
 * scalar loop adds the leftover elements to it.
 */
#include "metric/curve_avx2.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "data/sort.hpp"

#define TARNVELDE_CURVE_AVX2 __attribute__((target("avx2,fma")))

namespace tarnvelde::metric {

namespace {

TARNVELDE_CURVE_AVX2 inline std::uint32_t horizontal(__m256i v, bool max) {
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  std::uint32_t out = lanes[0];
  for (int l = 1; l < 8; ++l) out = max ? (lanes[l] > out ? lanes[l] : out) : (lanes[l] < out ? lanes[l] : out);
  return out;
}

}  // namespace

TARNVELDE_CURVE_AVX2 PackedSummary pack_curve_words_avx2(const float* p, const float* y, std::size_t n,
                                                       std::uint32_t* packed) noexcept {
  PackedSummary s;
  const __m256i top = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i one = _mm256_set1_epi32(1);
  const __m256 half = _mm256_set1_ps(0.5f);
  // All ones is the largest unsigned value, the neutral start for a minimum; with n below 8 it
  // reaches the fold unchanged.
  __m256i least = _mm256_set1_epi32(-1);
  __m256i greatest = _mm256_setzero_si256();
  __m256i all_keys = top;
  __m256i any_key = _mm256_setzero_si256();
  __m256i positives = _mm256_setzero_si256();  // per lane, at most n / 8
  __m256 nan = _mm256_setzero_ps();
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 v = _mm256_loadu_ps(p + j);
    const __m256i bits = _mm256_castps_si256(v);
    // The order key: every bit flipped for a set sign, else the sign set.
    const __m256i key = _mm256_xor_si256(bits, _mm256_or_si256(_mm256_srai_epi32(bits, 31), top));
    const __m256i positive = _mm256_castps_si256(_mm256_cmp_ps(_mm256_loadu_ps(y + j), half, _CMP_GT_OQ));
    // The shift drops the key's top bit, so words order like keys only while all keys agree in
    // that bit, which all_keys and any_key reveal. 1.0f with a positive label has key 0xBF800000
    // and word 0x7F000001, yet -1.0f with a negative label has key 0x407FFFFF and the larger word
    // 0x80FFFFFE.
    const __m256i word = _mm256_or_si256(_mm256_slli_epi32(key, 1), _mm256_and_si256(positive, one));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(packed + j), word);
    least = _mm256_min_epu32(least, word);
    greatest = _mm256_max_epu32(greatest, word);
    all_keys = _mm256_and_si256(all_keys, key);
    any_key = _mm256_or_si256(any_key, key);
    // A true comparison is all ones, -1 as an integer, so subtracting it counts one positive.
    positives = _mm256_sub_epi32(positives, positive);
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  }
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), positives);
  for (const std::uint32_t c : lanes) s.positives += c;
  s.least = horizontal(least, false);
  s.greatest = horizontal(greatest, true);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), all_keys);
  for (const std::uint32_t k : lanes) s.all_keys &= k;
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), any_key);
  for (const std::uint32_t k : lanes) s.any_key |= k;
  s.nan = _mm256_movemask_ps(nan) != 0;
  // At most seven elements remain; their words must match the vector form bit for bit, since both
  // share one array and one summary.
  for (; j < n; ++j) {
    const bool positive = y[j] > 0.5f;
    const std::uint32_t key = data::order_key(p[j]);
    const std::uint32_t word = (key << 1) | (positive ? 1u : 0u);
    packed[j] = word;
    s.least = word < s.least ? word : s.least;
    s.greatest = word > s.greatest ? word : s.greatest;
    s.positives += positive ? 1u : 0u;
    s.all_keys &= key;
    s.any_key |= key;
    s.nan |= std::isnan(p[j]);
  }
  return s;
}

}  // namespace tarnvelde::metric
