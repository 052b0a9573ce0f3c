// The logloss and logarithm kernels on four lanes of AVX2 with FMA.

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "metric/logloss_kernels.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,fma")
// GCC 12 takes the deliberately undefined passthrough registers inside the
// conversion and gather intrinsics for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "metric/logloss_lanes.hpp"

namespace tarnvelde::metric {

namespace {

struct Avx2Lanes {
  using D = __m256d;
  using I = __m256i;
  using M = __m256d;  // all-ones lanes
  static constexpr std::size_t W = 4;

  static D set1(double v) { return _mm256_set1_pd(v); }
  static I set1i(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
  static I bits(D v) { return _mm256_castpd_si256(v); }
  static D from_bits(I v) { return _mm256_castsi256_pd(v); }
  // a - b lane by lane, wrapping (the bits of a negative or NaN lane may
  // pass through zero).
  static I sub(I a, I b) { return _mm256_sub_epi64(a, b); }
  static D load(const double* p) { return _mm256_loadu_pd(p); }
  static D load_f(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
  static void store(double* p, D v) { _mm256_storeu_pd(p, v); }
  static D fma(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
  static D fnma(D a, D b, D c) { return _mm256_fnmadd_pd(a, b, c); }
  // Each lane's two doubles at 2 j from one 16-byte load, the four loads
  // then paired up: fewer operations than two gathers of four lanes.
  static void pairs(const double* base, I idx, D& first, D& second) {
    alignas(32) std::int64_t j[4];
    store_index(j, idx);
    pairs_stored(base, j, first, second);
  }
  // The stored entries are each lane's offset 2 j into the table, doubled
  // once a register, so that the four loads address base + offset without
  // a shift each.
  static void store_index(std::int64_t* p, I v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), _mm256_add_epi64(v, v));
  }
  static void pairs_stored(const double* base, const std::int64_t* at, D& first, D& second) {
    const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + at[0])),
                                           _mm_loadu_pd(base + at[2]), 1);  // f0 s0 | f2 s2
    const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + at[1])),
                                           _mm_loadu_pd(base + at[3]), 1);  // f1 s1 | f3 s3
    first = _mm256_unpacklo_pd(a, b);
    second = _mm256_unpackhi_pd(a, b);
  }
  // Within 1.5 * 2^-12 (the single-precision approximation) and 2^-24 (the
  // rounding of m to single precision).
  static D reciprocal(D m) { return _mm256_cvtps_pd(_mm_rcp_ps(_mm256_cvtpd_ps(m))); }
  // t >> 52 (arithmetic) as doubles: the high halves shifted by 20.
  static D exponent(I t) {
    const I shifted = _mm256_srai_epi32(t, 20);
    const I high = _mm256_permutevar8x32_epi32(shifted, _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7));
    return _mm256_cvtepi32_pd(_mm256_castsi256_si128(high));
  }
  static M lt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static M le(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
  static M gt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static M eq(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
  static M not_lt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_NLT_UQ); }
  static M not_le(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_NLE_UQ); }
  static M mask_or(M a, M b) { return _mm256_or_pd(a, b); }
  // The second operand where either is NaN, as max(eps, v) needs.
  static D max(D a, D b) { return _mm256_max_pd(a, b); }
  static D blend(M m, D a, D b) { return _mm256_blendv_pd(b, a, m); }
  static M labels(const float* y, bool& soft) {
    const __m128 v = _mm_loadu_ps(y);
    const __m128 zero = _mm_cmp_ps(v, _mm_setzero_ps(), _CMP_EQ_OQ);
    const __m128 one = _mm_cmp_ps(v, _mm_set1_ps(1.0f), _CMP_EQ_OQ);
    soft = _mm_movemask_ps(_mm_or_ps(zero, one)) != 0xF;
    return _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(zero)));
  }
  static D masked_sub(D src, M m, D a, D b) { return _mm256_blendv_pd(src, _mm256_sub_pd(a, b), m); }
  static unsigned lane_bits(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
};

}  // namespace

std::size_t logloss_terms_avx2(const float* p, const float* y, const float* w, std::size_t stride,
                               std::size_t lo, std::size_t hi, double* out) noexcept {
  return log_lanes::logloss_terms<Avx2Lanes>(p, y, w, stride, lo, hi, out);
}

std::size_t logloss_sums_avx2(const float* p, const float* y, const float* w, std::size_t stride,
                              std::size_t lo, std::size_t hi, double& sum, double& total) noexcept {
  return log_lanes::logloss_sums<Avx2Lanes>(p, y, w, stride, lo, hi, sum, total);
}

bool grid_sum_avx2(double s, const double* t, std::size_t n, double& out) noexcept {
  return log_lanes::grid_sum<Avx2Lanes>(s, t, n, out);
}

std::size_t log_avx2(const double* x, std::size_t n, double* out) noexcept {
  return log_lanes::log_array<Avx2Lanes>(x, n, out);
}

}  // namespace tarnvelde::metric

#pragma GCC diagnostic pop
#pragma GCC pop_options
