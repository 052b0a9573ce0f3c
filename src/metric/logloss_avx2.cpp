#include "metric/logloss_avx2.hpp"

#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#define TARNVELDE_LOGLOSS_AVX2 __attribute__((target("avx2,fma")))

namespace tarnvelde::metric {

namespace {

// The scalar tail's forms of the same operations.
inline double select_bits(bool first, double a, double b) noexcept {
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(first);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) | (std::bit_cast<std::uint64_t>(b) & ~mask));
}

}  // namespace

TARNVELDE_LOGLOSS_AVX2 bool logloss_arguments_avx2(const float* p, const float* y, std::size_t n, double* argument,
                                                   double* factor) noexcept {
  constexpr float eps = 1e-16f;
  const __m256 eps_f = _mm256_set1_ps(eps);
  const __m256d eps_d = _mm256_set1_pd(static_cast<double>(eps));
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m256d soft = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 pv = _mm256_loadu_ps(p + i);
    const __m256 yv = _mm256_loadu_ps(y + i);
    // y != 0 (true for NaN), as a float lane mask.
    const __m256 positive_f = _mm256_cmp_ps(yv, _mm256_setzero_ps(), _CMP_NEQ_UQ);
    // p < eps ? eps : p, in f32 (a NaN p stays).
    const __m256 floored_p = _mm256_blendv_ps(pv, eps_f, _mm256_cmp_ps(pv, eps_f, _CMP_LT_OQ));
    for (int half = 0; half < 2; ++half) {
      const __m128 y4 = half == 0 ? _mm256_castps256_ps128(yv) : _mm256_extractf128_ps(yv, 1);
      const __m128 p4 = half == 0 ? _mm256_castps256_ps128(pv) : _mm256_extractf128_ps(pv, 1);
      const __m128 fp4 = half == 0 ? _mm256_castps256_ps128(floored_p) : _mm256_extractf128_ps(floored_p, 1);
      const __m128 pos4 = half == 0 ? _mm256_castps256_ps128(positive_f) : _mm256_extractf128_ps(positive_f, 1);
      const __m256d label = _mm256_cvtps_pd(y4);
      const __m256d positive = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(pos4)));
      const __m256d rest = _mm256_sub_pd(one, label);
      const __m256d negative = _mm256_cmp_pd(rest, _mm256_setzero_pd(), _CMP_NEQ_UQ);
      soft = _mm256_or_pd(soft, _mm256_and_pd(positive, negative));
      const __m256d complement = _mm256_sub_pd(one, _mm256_cvtps_pd(p4));
      const __m256d floored_complement =
          _mm256_blendv_pd(complement, eps_d, _mm256_cmp_pd(complement, eps_d, _CMP_LT_OQ));
      const __m256d arg = _mm256_blendv_pd(floored_complement, _mm256_cvtps_pd(fp4), positive);
      const __m256d f = _mm256_blendv_pd(_mm256_xor_pd(rest, sign), _mm256_xor_pd(label, sign), positive);
      _mm256_storeu_pd(argument + i + 4 * half, arg);
      _mm256_storeu_pd(factor + i + 4 * half, f);
    }
  }
  bool any_soft = _mm256_movemask_pd(soft) != 0;
  for (; i < n; ++i) {
    const double label = static_cast<double>(y[i]);
    const bool has_positive = y[i] != 0.0f;
    const bool has_negative = 1.0 - label != 0.0;
    any_soft |= has_positive && has_negative;
    const float floored_p = p[i] < eps ? eps : p[i];
    const double complement = 1.0 - static_cast<double>(p[i]);
    const double floored_complement = complement < static_cast<double>(eps) ? static_cast<double>(eps) : complement;
    argument[i] = select_bits(has_positive, static_cast<double>(floored_p), floored_complement);
    factor[i] = select_bits(has_positive, -label, -(1.0 - label));
  }
  return any_soft;
}

TARNVELDE_LOGLOSS_AVX2 void logloss_products_avx2(const double* factor, const float* w, std::size_t n,
                                                  double* term) noexcept {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d weight = w ? _mm256_cvtps_pd(_mm_loadu_ps(w + i)) : one;
    const __m256d t = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(factor + i), _mm256_loadu_pd(term + i)), zero);
    _mm256_storeu_pd(term + i, _mm256_mul_pd(t, weight));
  }
  for (; i < n; ++i) term[i] = (factor[i] * term[i] + 0.0) * (w ? static_cast<double>(w[i]) : 1.0);
}

}  // namespace tarnvelde::metric
