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

// e^t rounded to float for floats t in [-87, 88.7], and a mask of the lanes
// whose rounding may differ from std::exp's (see sigmoid.hpp), in two steps
// of four lanes each: exp_reduce, then exp_finish.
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

// r, and into `kd` the sum whose low bits hold k.
TARNVELDE_AVX2 inline __m256d exp_reduce(__m128 t, __m256d& kd) {
  const __m256d td = _mm256_cvtps_pd(t);
  const __m256d shifter = _mm256_set1_pd(0x1.8p52);
  kd = _mm256_fmadd_pd(td, _mm256_set1_pd(0x1.71547652b82fep+0), shifter);
  const __m256d k = _mm256_sub_pd(kd, shifter);
  __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0x1.62e42fefa39efp-1), td);
  r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0x1.abc9e3b39803fp-56), r);
  return r;
}

// e^t from exp_reduce's r and kd, rounded to float, and the doubtful lanes.
TARNVELDE_AVX2 inline __m128 exp_finish(__m256d r, __m256d kd, __m256i& doubtful) {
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

// A run's reductions between its two passes.
struct Reductions {
  alignas(32) double r[kSigmoidRun];
  alignas(32) double kd[kSigmoidRun];
};

// The first pass over one group of 8 from `x`: its input kept and its
// exponents' reductions stored. Where t is below -87 (or -inf) e^t is below
// 2^-125, so 1 + e^t is 1 in floats both for std::exp's value and for the
// kernel's e^-87: the result is 1 either way, and t is clamped there.
TARNVELDE_AVX2 inline void reduce_group(const float* x, float* kept, double* r, double* kd) {
  const __m256 cap = _mm256_set1_ps(kSigmoidExpCap);
  const __m256 xv = _mm256_loadu_ps(x);
  _mm256_store_ps(kept, xv);
  // -x where -x < cap, else the cap (a NaN margin included).
  const __m256 neg = _mm256_xor_ps(xv, _mm256_set1_ps(-0.0f));
  const __m256 t = _mm256_blendv_ps(cap, neg, _mm256_cmp_ps(neg, cap, _CMP_LT_OQ));
  const __m256 tc = _mm256_max_ps(t, _mm256_set1_ps(-87.0f));
  __m256d k_lo;
  __m256d k_hi;
  _mm256_store_pd(r, exp_reduce(_mm256_castps256_ps128(tc), k_lo));
  _mm256_store_pd(r + 4, exp_reduce(_mm256_extractf128_ps(tc, 1), k_hi));
  _mm256_store_pd(kd, k_lo);
  _mm256_store_pd(kd + 4, k_hi);
}

// The second pass over one group of 8: 1 / (1 + e^t) into `out`, and the
// group's flags (its doubtful lanes) returned.
TARNVELDE_AVX2 inline std::uint8_t finish_group(const double* r, const double* kd, float* out) {
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256i doubt_lo;
  __m256i doubt_hi;
  const __m128 e_lo = exp_finish(_mm256_load_pd(r), _mm256_load_pd(kd), doubt_lo);
  const __m128 e_hi = exp_finish(_mm256_load_pd(r + 4), _mm256_load_pd(kd + 4), doubt_hi);
  _mm256_storeu_ps(out, _mm256_div_ps(one, _mm256_add_ps(one, _mm256_set_m128(e_hi, e_lo))));
  return static_cast<std::uint8_t>(_mm256_movemask_pd(_mm256_castsi256_pd(doubt_lo)) |
                                   (_mm256_movemask_pd(_mm256_castsi256_pd(doubt_hi)) << 4));
}

}  // namespace

TARNVELDE_AVX2 void sigmoid_in_place_avx2(std::span<float> values) noexcept {
  float* x = values.data();
  const std::size_t n = values.size();
  alignas(32) float kept[kSigmoidRun];
  Reductions red;
  alignas(8) std::uint8_t flags[kSigmoidRun / 8];
  std::size_t i = 0;
  while (i + 8 <= n) {
    const std::size_t len = std::min(kSigmoidRun, (n - i) / 8 * 8);
    float* run = x + i;
    // Every group's reduction first, then every group's polynomial and
    // division: a group's whole chain of dependent steps is long, and in
    // two passes each holds only a part of it, so more groups are in
    // flight at once.
    for (std::size_t j = 0; j < len; j += 8) reduce_group(run + j, kept + j, red.r + j, red.kd + j);
    for (std::size_t j = 0; j < len; j += 8) flags[j / 8] = finish_group(red.r + j, red.kd + j, run + j);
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
