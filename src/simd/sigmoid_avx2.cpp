// The AVX2/FMA kernel of sigmoid_in_place. Every function here carries the
// avx2,fma target itself, so this unit builds with the default flags.

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "simd/scalar.hpp"
#include "simd/sigmoid.hpp"

namespace tarnvelde::simd {

#if defined(__x86_64__) || defined(__i386__)

namespace {

#define TARNVELDE_AVX2 __attribute__((target("avx2,fma")))

// e^t rounded to float for four floats t in [-87, 88.7], and a mask of the
// lanes whose rounding may differ from std::exp's (see sigmoid.hpp).
//
// In doubles: t = k ln2 + r with k the nearest integer (formed in the low
// bits of t / ln2 + 1.5 2^52) and |r| <= ln2 / 2 from two FMAs, e^r from
// its Taylor polynomial of degree 9 (relative error below 2^-36 with the
// rounding of the steps, 2^-12 ulp of a float), and k added to the
// exponent. The float nearest to that double y is the nearest to e^t
// unless y lies near a midpoint between two floats of its binade, that is
// unless the 29 bits of y's significand a float drops are within 2^22 of
// 2^28 (2^-7 ulp); the grid of y's binade also holds the midpoint below a
// power of two, so no other case needs a test.
TARNVELDE_AVX2 inline __m128 exp_ps4(__m128 t, __m256i& doubtful) {
  const __m256d td = _mm256_cvtps_pd(t);
  const __m256d shifter = _mm256_set1_pd(0x1.8p52);
  const __m256d kd = _mm256_fmadd_pd(td, _mm256_set1_pd(0x1.71547652b82fep+0), shifter);
  const __m256d k = _mm256_sub_pd(kd, shifter);
  __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0x1.62e42fefa39efp-1), td);
  r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0x1.abc9e3b39803fp-56), r);
  // 1/9!, 1/8!, ..., 1/2!, 1, 1 by Horner's rule.
  __m256d p = _mm256_set1_pd(1.0 / 362880.0);
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 40320.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 5040.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 720.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 120.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 24.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 6.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.5));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0));
  // k (|k| <= 128) sits in the low bits of kd; shifted into the exponent
  // field it scales p, whose result stays a normal double.
  const __m256i y = _mm256_add_epi64(_mm256_castpd_si256(p), _mm256_slli_epi64(_mm256_castpd_si256(kd), 52));
  const __m256i low = _mm256_and_si256(_mm256_sub_epi64(y, _mm256_set1_epi64x(0x0FC00000)),
                                       _mm256_set1_epi64x(0x1FFFFFFF));
  doubtful = _mm256_cmpgt_epi64(_mm256_set1_epi64x(0x800000), low);
  return _mm256_cvtpd_ps(_mm256_castsi256_pd(y));
}

}  // namespace

TARNVELDE_AVX2 void sigmoid_in_place_avx2(std::span<float> values) noexcept {
  float* x = values.data();
  const std::size_t n = values.size();
  const __m256 cap = _mm256_set1_ps(kSigmoidExpCap);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 one = _mm256_set1_ps(1.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 xv = _mm256_loadu_ps(x + i);
    // -x where -x < cap, else the cap (a NaN margin included).
    const __m256 neg = _mm256_xor_ps(xv, sign);
    const __m256 t = _mm256_blendv_ps(cap, neg, _mm256_cmp_ps(neg, cap, _CMP_LT_OQ));
    // Below -87 (or -inf) the result would be subnormal or zero: std::exp.
    const __m256 low_t = _mm256_cmp_ps(t, _mm256_set1_ps(-87.0f), _CMP_NGE_UQ);
    const __m256 tc = _mm256_max_ps(t, _mm256_set1_ps(-87.0f));
    __m256i doubt_lo;
    __m256i doubt_hi;
    const __m128 e_lo = exp_ps4(_mm256_castps256_ps128(tc), doubt_lo);
    const __m128 e_hi = exp_ps4(_mm256_extractf128_ps(tc, 1), doubt_hi);
    const __m256 e = _mm256_set_m128(e_hi, e_lo);
    _mm256_storeu_ps(x + i, _mm256_div_ps(one, _mm256_add_ps(one, e)));
    const int doubt = _mm256_movemask_pd(_mm256_castsi256_pd(doubt_lo)) |
                      (_mm256_movemask_pd(_mm256_castsi256_pd(doubt_hi)) << 4) | _mm256_movemask_ps(low_t);
    if (doubt != 0) [[unlikely]] {
      alignas(32) float xs[8];
      _mm256_store_ps(xs, xv);
      for (int j = 0; j < 8; ++j)
        if ((doubt >> j) & 1) x[i + j] = sigmoid_scalar(xs[j]);
    }
  }
  for (; i < n; ++i) x[i] = sigmoid_scalar(x[i]);
}

#undef TARNVELDE_AVX2

#else  // no x86: the dispatcher never calls this

void sigmoid_in_place_avx2(std::span<float> values) noexcept { sigmoid_in_place_scalar(values); }

#endif

}  // namespace tarnvelde::simd
