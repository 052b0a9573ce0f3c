// The AVX2/FMA kernel of sigmoid_in_place. Every function here carries the
// avx2,fma target itself, so this unit builds with the default flags.

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
// its Taylor polynomial of degree 8 (the remainder, below r^9 / 9! e^|r|,
// is under 2.8e-10 = 2^-31.7 of e^r, the rounding of the steps adds about
// 2^-50), and k added to the exponent. The float nearest to that double y
// is the nearest to e^t unless y lies near a midpoint between two floats
// of its binade, that is unless the 29 bits of y's significand a float
// drops are within 2^22 of 2^28 (2^-7 ulp of the float, at least 2^-31 of
// y, above the error); the grid of y's binade also holds the midpoint
// below a power of two, so no other case needs a test.
TARNVELDE_AVX2 inline __m128 exp_ps4(__m128 t, __m256i& doubtful) {
  const __m256d td = _mm256_cvtps_pd(t);
  const __m256d shifter = _mm256_set1_pd(0x1.8p52);
  const __m256d kd = _mm256_fmadd_pd(td, _mm256_set1_pd(0x1.71547652b82fep+0), shifter);
  const __m256d k = _mm256_sub_pd(kd, shifter);
  __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0x1.62e42fefa39efp-1), td);
  r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0x1.abc9e3b39803fp-56), r);
  // 1/8!, 1/7!, ..., 1/2!, 1, 1 by Horner's rule.
  __m256d p = _mm256_set1_pd(1.0 / 40320.0);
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

// Elements per run: a run's inputs are kept aside and its groups of 8
// computed with no branch; the lanes flagged in a group (a byte of flags
// each) then take the scalar formula from the kept inputs. A branch per
// group would be taken for about one group in eight, and each
// misprediction would throw away the groups computed behind it.
constexpr std::size_t kSigmoidRun = 256;

// One group of 8 from `x`: its input kept, e^t rounded to float into `e`,
// and its flags (the lanes the scalar formula takes) returned.
TARNVELDE_AVX2 inline std::uint8_t exp_group(const float* x, float* kept, float* e) {
  const __m256 cap = _mm256_set1_ps(kSigmoidExpCap);
  const __m256 xv = _mm256_loadu_ps(x);
  _mm256_store_ps(kept, xv);
  // -x where -x < cap, else the cap (a NaN margin included).
  const __m256 neg = _mm256_xor_ps(xv, _mm256_set1_ps(-0.0f));
  const __m256 t = _mm256_blendv_ps(cap, neg, _mm256_cmp_ps(neg, cap, _CMP_LT_OQ));
  // Below -87 (or -inf) the result would be subnormal or zero: std::exp.
  const __m256 low_t = _mm256_cmp_ps(t, _mm256_set1_ps(-87.0f), _CMP_NGE_UQ);
  const __m256 tc = _mm256_max_ps(t, _mm256_set1_ps(-87.0f));
  __m256i doubt_lo;
  __m256i doubt_hi;
  _mm_store_ps(e, exp_ps4(_mm256_castps256_ps128(tc), doubt_lo));
  _mm_store_ps(e + 4, exp_ps4(_mm256_extractf128_ps(tc, 1), doubt_hi));
  return static_cast<std::uint8_t>(_mm256_movemask_pd(_mm256_castsi256_pd(doubt_lo)) |
                                   (_mm256_movemask_pd(_mm256_castsi256_pd(doubt_hi)) << 4) |
                                   _mm256_movemask_ps(low_t));
}

}  // namespace

TARNVELDE_AVX2 void sigmoid_in_place_avx2(std::span<float> values) noexcept {
  float* x = values.data();
  const std::size_t n = values.size();
  const __m256 one = _mm256_set1_ps(1.0f);
  alignas(32) float kept[kSigmoidRun];
  alignas(32) float exps[kSigmoidRun];
  alignas(8) std::uint8_t flags[kSigmoidRun / 8];
  std::size_t i = 0;
  while (i + 8 <= n) {
    const std::size_t len = std::min(kSigmoidRun, (n - i) / 8 * 8);
    float* run = x + i;
    // The exponentials first, two groups at a time, then the divisions: a
    // group's chain of dependent steps is long, and the groups in flight
    // together are more that way.
    std::size_t j = 0;
    for (; j + 16 <= len; j += 16) {
      flags[j / 8] = exp_group(run + j, kept + j, exps + j);
      flags[j / 8 + 1] = exp_group(run + j + 8, kept + j + 8, exps + j + 8);
    }
    if (j < len) flags[j / 8] = exp_group(run + j, kept + j, exps + j);
    for (j = 0; j < len; j += 8)
      _mm256_storeu_ps(run + j, _mm256_div_ps(one, _mm256_add_ps(one, _mm256_load_ps(exps + j))));
    // The flagged lanes, eight groups' flags at a time.
    for (std::size_t g = 0; g < len / 8; g += 8) {
      std::uint64_t word;
      std::memcpy(&word, flags + g, sizeof word);
      if (len / 8 - g < 8) word &= (std::uint64_t{1} << (8 * (len / 8 - g))) - 1;
      while (word != 0) {
        const auto bit = static_cast<std::size_t>(__builtin_ctzll(word));
        const std::size_t e = 8 * g + bit;  // group g + bit / 8, lane bit % 8
        run[e] = sigmoid_scalar(kept[e]);
        word &= word - 1;
      }
    }
    i += len;
  }
  for (; i < n; ++i) x[i] = sigmoid_scalar(x[i]);
}

#undef TARNVELDE_AVX2

#else  // no x86: the dispatcher never calls this

void sigmoid_in_place_avx2(std::span<float> values) noexcept { sigmoid_in_place_scalar(values); }

#endif

}  // namespace tarnvelde::simd
