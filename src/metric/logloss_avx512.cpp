// The logloss and logarithm kernels on eight lanes of AVX-512 (F, DQ and VL).

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "metric/logloss_kernels.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl")
// GCC 12 takes the deliberately undefined passthrough registers inside the
// conversion and gather intrinsics for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "metric/logloss_lanes.hpp"

namespace tarnvelde::metric {

namespace {

// Supplies the AVX-512 lane operations that the shared kernel templates are written against, and
// instantiates those templates as four plain functions. The functions pass their arguments
// straight through, so the numeric method lives in the templates and only the register handling
// here. Comparisons yield one bit per lane, which blends, masked subtraction and the fallback
// flags then consume. The templates are included after the target switch so that these intrinsics
// can be inlined into them; callers need a CPU with F, DQ and VL.
struct Avx512Lanes {
  using D = __m512d;
  using I = __m512i;
  using M = __mmask8;
  static constexpr std::size_t W = 8;

  static D set1(double v) { return _mm512_set1_pd(v); }
  static I set1i(std::uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }
  static I bits(D v) { return _mm512_castpd_si512(v); }
  static D from_bits(I v) { return _mm512_castsi512_pd(v); }
  // a - b lane by lane, wrapping (the bits of a negative or NaN lane may
  // pass through zero).
  static I sub(I a, I b) { return _mm512_sub_epi64(a, b); }
  static D load(const double* p) { return _mm512_loadu_pd(p); }
  // Reads eight floats, so that many must remain at p; widening to double is exact.
  static D load_f(const float* p) { return _mm512_cvtps_pd(_mm256_loadu_ps(p)); }
  static void store(double* p, D v) { _mm512_storeu_pd(p, v); }
  static D fma(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
  static D fnma(D a, D b, D c) { return _mm512_fnmadd_pd(a, b, c); }
  // The table interleaves heads and tails, hence the doubled index: j = 256 (c = 1) fetches
  // doubles 512 and 513. The gather scale 8 is the size of a double in bytes.
  static void pairs(const double* base, I idx, D& first, D& second) {
    const I at = _mm512_add_epi64(idx, idx);
    first = _mm512_i64gather_pd(at, base, 8);
    second = _mm512_i64gather_pd(at, base + 1, 8);
  }
  // An aligned store: p must be on a 64-byte boundary. The entries are plain j, not the doubled
  // offsets the AVX2 type stores, so only this type's pairs_stored may read them.
  static void store_index(std::int64_t* p, I v) { _mm512_store_si512(p, v); }
  static void pairs_stored(const double* base, const std::int64_t* j, D& first, D& second) {
    pairs(base, _mm512_load_si512(j), first, second);
  }
  static D reciprocal(D m) { return _mm512_rcp14_pd(m); }  // within 2^-14
  // The shift must keep the sign: x = 0.5 lies below kOffset, so t is negative and gives k = -1,
  // leaving m = 1.
  static D exponent(I t) { return _mm512_cvtepi64_pd(_mm512_srai_epi64(t, 52)); }
  static M lt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static M le(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
  static M gt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  static M eq(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
  static M not_lt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_NLT_UQ); }
  static M not_le(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_NLE_UQ); }
  static M mask_or(M a, M b) { return static_cast<M>(a | b); }
  // The second operand where either is NaN, as max(eps, v) needs.
  static D max(D a, D b) { return _mm512_max_pd(a, b); }
  // The intrinsic takes its last operand where the bit is set, so the swap yields a there and b
  // elsewhere.
  static D blend(M m, D a, D b) { return _mm512_mask_blend_pd(m, b, a); }
  static M labels(const float* y, bool& soft) {
    const __m256 v = _mm256_loadu_ps(y);
    const M zero = _mm256_cmp_ps_mask(v, _mm256_setzero_ps(), _CMP_EQ_OQ);
    const M one = _mm256_cmp_ps_mask(v, _mm256_set1_ps(1.0f), _CMP_EQ_OQ);
    // The carry is 1 only if the two masks together cover all eight lanes: 0x0F and 0xF0 give soft
    // = false. A NaN label matches neither compare and so makes the block soft.
    soft = _kortestc_mask8_u8(zero, one) == 0;
    return zero;
  }
  static D masked_sub(D src, M m, D a, D b) { return _mm512_mask_sub_pd(src, m, a, b); }
  static unsigned lane_bits(M m) { return m; }
};

}  // namespace

// The lane type has internal linkage, so this instantiation cannot be merged with one built for
// another instruction set.
std::size_t logloss_terms_avx512(const float* p, const float* y, const float* w, std::size_t stride,
                                 std::size_t lo, std::size_t hi, double* out) noexcept {
  return log_lanes::logloss_terms<Avx512Lanes>(p, y, w, stride, lo, hi, out);
}

std::size_t logloss_sums_avx512(const float* p, const float* y, const float* w, std::size_t stride,
                                std::size_t lo, std::size_t hi, double& sum, double& total) noexcept {
  return log_lanes::logloss_sums<Avx512Lanes>(p, y, w, stride, lo, hi, sum, total);
}

bool grid_sum_avx512(double s, const double* t, std::size_t n, double& out) noexcept {
  return log_lanes::grid_sum<Avx512Lanes>(s, t, n, out);
}

std::size_t log_avx512(const double* x, std::size_t n, double* out) noexcept {
  return log_lanes::log_array<Avx512Lanes>(x, n, out);
}

}  // namespace tarnvelde::metric

#pragma GCC diagnostic pop
#pragma GCC pop_options
