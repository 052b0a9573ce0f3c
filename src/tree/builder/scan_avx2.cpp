// AVX2 kernels of the vectorised bin scan; only called when the processor
// has AVX2. Each function carries its own target attribute, so the rest of
// the library keeps the baseline instruction set.

#include "tree/builder/scan.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

namespace tarnvelde::tree::builder::detail {

namespace {

__attribute__((target("avx2"), always_inline)) inline __m256 join(__m128 lo, __m128 hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// One child's (g/d)*g for eight candidates, from two groups of four f64
// (G, H + lambda).
__attribute__((target("avx2"), always_inline)) inline __m256 child(__m256d g0, __m256d d0,
                                                                    __m256d g1, __m256d d1) {
  const __m256 g = join(_mm256_cvtpd_ps(g0), _mm256_cvtpd_ps(g1));
  const __m256 d = join(_mm256_cvtpd_ps(d0), _mm256_cvtpd_ps(d1));
  return _mm256_mul_ps(_mm256_div_ps(g, d), g);
}

// All ones where a child's H passes: H >= min_child_weight when that is
// > 0 (which implies H > 0), else H > 0 (which implies H >= it). NaN fails.
template <bool PositiveMcw>
__attribute__((target("avx2"), always_inline)) inline __m256d passes(__m256d h, __m256d limit) {
  return PositiveMcw ? _mm256_cmp_pd(h, limit, _CMP_GE_OQ) : _mm256_cmp_pd(h, limit, _CMP_GT_OQ);
}

template <bool PositiveMcw>
__attribute__((target("avx2"))) Screening screen(const HistogramBin* sums, float* gains,
                                                 std::size_t count, const ScreenInputs& in) {
  const __m256d ng = _mm256_set1_pd(in.node_grad);
  const __m256d nh = _mm256_set1_pd(in.node_hess);
  const __m256d lam = _mm256_set1_pd(in.reg_lambda);
  const __m256d limit = _mm256_set1_pd(PositiveMcw ? in.min_child_weight : 0.0);
  const __m256 pg = _mm256_set1_ps(in.parent_gain);
  const __m256 ninf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  // The unpacks below leave candidates in the order 0 2 1 3 | 4 6 5 7; this
  // index puts them back (it is its own inverse).
  const __m256i order = _mm256_setr_epi32(0, 2, 1, 3, 4, 6, 5, 7);
  // The blend of two 64-bit masks holds candidates 0 4 2 6 | 1 5 3 7; this
  // index brings them into the order of the data.
  const __m256i mask_order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  __m256 vmax = ninf;
  __m256 nan = _mm256_setzero_ps();
  // (G, H) pairs laid out as consecutive doubles.
  const double* p = reinterpret_cast<const double*>(sums);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const double* q = p + 2 * i;
    const __m256d a0 = _mm256_loadu_pd(q);
    const __m256d a1 = _mm256_loadu_pd(q + 4);
    const __m256d a2 = _mm256_loadu_pd(q + 8);
    const __m256d a3 = _mm256_loadu_pd(q + 12);
    const __m256d g0 = _mm256_unpacklo_pd(a0, a1);
    const __m256d h0 = _mm256_unpackhi_pd(a0, a1);
    const __m256d g1 = _mm256_unpacklo_pd(a2, a3);
    const __m256d h1 = _mm256_unpackhi_pd(a2, a3);
    const __m256d og0 = _mm256_sub_pd(ng, g0);
    const __m256d oh0 = _mm256_sub_pd(nh, h0);
    const __m256d og1 = _mm256_sub_pd(ng, g1);
    const __m256d oh1 = _mm256_sub_pd(nh, h1);
    const __m256d v0 = _mm256_and_pd(passes<PositiveMcw>(h0, limit), passes<PositiveMcw>(oh0, limit));
    const __m256d v1 = _mm256_and_pd(passes<PositiveMcw>(h1, limit), passes<PositiveMcw>(oh1, limit));
    // Both halves of a 64-bit mask are equal, so one 32-bit half of each
    // candidate's mask is taken from v0 or v1.
    const __m256 valid = _mm256_permutevar8x32_ps(
        _mm256_blend_ps(_mm256_castpd_ps(v0), _mm256_castpd_ps(v1), 0xAA), mask_order);
    const __m256 cx = child(g0, _mm256_add_pd(h0, lam), g1, _mm256_add_pd(h1, lam));
    const __m256 co = child(og0, _mm256_add_pd(oh0, lam), og1, _mm256_add_pd(oh1, lam));
    // node - x + x, as the portable kernel forms it.
    __m256 s = _mm256_sub_ps(_mm256_add_ps(co, cx), pg);
    s = _mm256_blendv_ps(ninf, s, valid);
    s = _mm256_permutevar8x32_ps(s, order);
    _mm256_storeu_ps(gains + i, s);
    vmax = _mm256_max_ps(vmax, s);
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(s, s, _CMP_UNORD_Q));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, vmax);
  Screening out;
  for (float v : lanes) out.max = v > out.max ? v : out.max;
  // A NaN may have been lost from the maximum, but not from `nan`; +inf
  // stays the maximum.
  out.non_finite = _mm256_movemask_ps(nan) != 0 || out.max == std::numeric_limits<float>::infinity();
  if (i < count) {
    const Screening tail = screen_generic(sums + i, gains + i, count - i, in);
    out.max = tail.max > out.max ? tail.max : out.max;
    out.non_finite = out.non_finite || tail.non_finite;
  }
  return out;
}

}  // namespace

Screening screen_avx2(const HistogramBin* sums, float* gains, std::size_t count,
                      const ScreenInputs& in) noexcept {
  if (in.min_child_weight > 0.0) return screen<true>(sums, gains, count, in);
  return screen<false>(sums, gains, count, in);
}

__attribute__((target("avx2"))) std::uint32_t hot_chunks_avx2(const float* gains,
                                                              std::size_t count,
                                                              float thr32) noexcept {
  const __m256 t = _mm256_set1_ps(thr32);
  std::uint32_t mask = 0;
  std::size_t c = 0;
  std::size_t base = 0;
  for (; base + 16 <= count; base += 16, ++c) {
    const __m256 lo = _mm256_cmp_ps(_mm256_loadu_ps(gains + base), t, _CMP_GE_OQ);
    const __m256 hi = _mm256_cmp_ps(_mm256_loadu_ps(gains + base + 8), t, _CMP_GE_OQ);
    const std::uint32_t any = _mm256_movemask_ps(_mm256_or_ps(lo, hi)) != 0;
    mask |= any << c;
  }
  if (base < count) {
    std::size_t k = base;
    std::uint32_t any = 0;
    if (count - base >= 8) {
      any = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(gains + base), t, _CMP_GE_OQ)) != 0;
      k += 8;
    }
    for (; k < count; ++k) any |= gains[k] >= thr32;
    mask |= any << c;
  }
  return mask;
}

}  // namespace tarnvelde::tree::builder::detail

#endif
