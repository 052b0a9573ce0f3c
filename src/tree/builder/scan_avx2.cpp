// x86 kernels of the vectorised bin scan: the AVX2 screening and chunk test,
// and the screening with AVX-512. Each is only called when the processor has
// its instruction set. Every function carries its own target attribute, so
// the rest of the library keeps the baseline instruction set.

#include "tree/builder/scan.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#define TARNVELDE_AVX2 __attribute__((target("avx2")))
#define TARNVELDE_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define TARNVELDE_AVX512 __attribute__((target("avx2,avx512f,avx512vl")))
#define TARNVELDE_AVX512_INLINE \
  __attribute__((target("avx2,avx512f,avx512vl"), always_inline)) inline

namespace tarnvelde::tree::builder::detail {

namespace {

constexpr float kInfF = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------
// AVX2

struct Avx2Consts {
  __m256d ng;
  __m256d nh;
  __m256d lam;
  __m256d limit;
  __m256 pg;
  __m256 ninf;
  __m256i order;
  __m256i mask_order;
};

TARNVELDE_AVX2_INLINE Avx2Consts avx2_consts(const ScreenInputs& in, bool positive_mcw) {
  return Avx2Consts{
      _mm256_set1_pd(in.node_grad),
      _mm256_set1_pd(in.node_hess),
      _mm256_set1_pd(in.reg_lambda),
      _mm256_set1_pd(positive_mcw ? in.min_child_weight : 0.0),
      _mm256_set1_ps(in.parent_gain),
      _mm256_set1_ps(-kInfF),
      // The unpacks leave candidates in the order 0 2 1 3 | 4 6 5 7; this
      // index puts them back (it is its own inverse).
      _mm256_setr_epi32(0, 2, 1, 3, 4, 6, 5, 7),
      // The blend of two 64-bit masks holds candidates 0 4 2 6 | 1 5 3 7;
      // this index brings them into the order of the data.
      _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7),
  };
}

TARNVELDE_AVX2_INLINE __m256 join(__m128 lo, __m128 hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// One child's (g/d)*g for eight candidates, from two groups of four f64
// (G, H + lambda).
TARNVELDE_AVX2_INLINE __m256 child(__m256d g0, __m256d d0, __m256d g1, __m256d d1) {
  const __m256 g = join(_mm256_cvtpd_ps(g0), _mm256_cvtpd_ps(g1));
  const __m256 d = join(_mm256_cvtpd_ps(d0), _mm256_cvtpd_ps(d1));
  return _mm256_mul_ps(_mm256_div_ps(g, d), g);
}

// All ones where a child's H passes: H >= min_child_weight when that is
// > 0 (which implies H > 0), else H > 0 (which implies H >= it). NaN fails.
template <bool PositiveMcw>
TARNVELDE_AVX2_INLINE __m256d passes(__m256d h, __m256d limit) {
  return PositiveMcw ? _mm256_cmp_pd(h, limit, _CMP_GE_OQ) : _mm256_cmp_pd(h, limit, _CMP_GT_OQ);
}

// The screening gains of eight candidates, in order, from their sums: a0
// holds the (G, H) of candidates 0 and 1, a1 of 2 and 3, and so on.
template <bool PositiveMcw>
TARNVELDE_AVX2_INLINE __m256 screen8(__m256d a0, __m256d a1, __m256d a2, __m256d a3,
                                     const Avx2Consts& c) {
  const __m256d g0 = _mm256_unpacklo_pd(a0, a1);
  const __m256d h0 = _mm256_unpackhi_pd(a0, a1);
  const __m256d g1 = _mm256_unpacklo_pd(a2, a3);
  const __m256d h1 = _mm256_unpackhi_pd(a2, a3);
  const __m256d og0 = _mm256_sub_pd(c.ng, g0);
  const __m256d oh0 = _mm256_sub_pd(c.nh, h0);
  const __m256d og1 = _mm256_sub_pd(c.ng, g1);
  const __m256d oh1 = _mm256_sub_pd(c.nh, h1);
  const __m256d v0 =
      _mm256_and_pd(passes<PositiveMcw>(h0, c.limit), passes<PositiveMcw>(oh0, c.limit));
  const __m256d v1 =
      _mm256_and_pd(passes<PositiveMcw>(h1, c.limit), passes<PositiveMcw>(oh1, c.limit));
  // Both halves of a 64-bit mask are equal, so one 32-bit half of each
  // candidate's mask is taken from v0 or v1.
  const __m256 valid = _mm256_permutevar8x32_ps(
      _mm256_blend_ps(_mm256_castpd_ps(v0), _mm256_castpd_ps(v1), 0xAA), c.mask_order);
  const __m256 cx = child(g0, _mm256_add_pd(h0, c.lam), g1, _mm256_add_pd(h1, c.lam));
  const __m256 co = child(og0, _mm256_add_pd(oh0, c.lam), og1, _mm256_add_pd(oh1, c.lam));
  // node - x + x, as the portable kernel forms it.
  const __m256 s = _mm256_sub_ps(_mm256_add_ps(co, cx), c.pg);
  return _mm256_permutevar8x32_ps(_mm256_blendv_ps(c.ninf, s, valid), c.order);
}

// The running maximum and NaN flags of a screening.
struct Avx2Acc {
  __m256 vmax;
  __m256 nan;
};

TARNVELDE_AVX2_INLINE void add(Avx2Acc& acc, __m256 s) {
  acc.vmax = _mm256_max_ps(acc.vmax, s);
  acc.nan = _mm256_or_ps(acc.nan, _mm256_cmp_ps(s, s, _CMP_UNORD_Q));
}

// A NaN may be lost from the maximum but not from `nan`; +inf stays the
// maximum.
TARNVELDE_AVX2_INLINE Screening result(const Avx2Acc& acc) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc.vmax);
  Screening out;
  for (float v : lanes) out.max = v > out.max ? v : out.max;
  out.non_finite = _mm256_movemask_ps(acc.nan) != 0 || out.max == kInfF;
  return out;
}

template <bool PositiveMcw>
TARNVELDE_AVX2 Screening screen_avx2_impl(const HistogramBin* sums, float* gains,
                                          std::size_t count, const ScreenInputs& in) {
  const Avx2Consts c = avx2_consts(in, PositiveMcw);
  Avx2Acc acc{c.ninf, _mm256_setzero_ps()};
  const double* p = reinterpret_cast<const double*>(sums);
  std::size_t i = 0;
  // Two groups of eight side by side: each group is one long chain of
  // dependent steps (the divisions among them), so the processor overlaps
  // more of them when the next group's steps come early in program order.
  for (; i + 16 <= count; i += 16) {
    const double* q = p + 2 * i;
    const __m256 s0 = screen8<PositiveMcw>(_mm256_loadu_pd(q), _mm256_loadu_pd(q + 4),
                                           _mm256_loadu_pd(q + 8), _mm256_loadu_pd(q + 12), c);
    const __m256 s1 = screen8<PositiveMcw>(_mm256_loadu_pd(q + 16), _mm256_loadu_pd(q + 20),
                                           _mm256_loadu_pd(q + 24), _mm256_loadu_pd(q + 28), c);
    _mm256_storeu_ps(gains + i, s0);
    _mm256_storeu_ps(gains + i + 8, s1);
    add(acc, s0);
    add(acc, s1);
  }
  for (; i + 8 <= count; i += 8) {
    const double* q = p + 2 * i;
    const __m256 s = screen8<PositiveMcw>(_mm256_loadu_pd(q), _mm256_loadu_pd(q + 4),
                                          _mm256_loadu_pd(q + 8), _mm256_loadu_pd(q + 12), c);
    _mm256_storeu_ps(gains + i, s);
    add(acc, s);
  }
  Screening out = result(acc);
  if (i < count) {
    const Screening tail = screen_generic(sums + i, gains + i, count - i, in);
    out.max = tail.max > out.max ? tail.max : out.max;
    out.non_finite = out.non_finite || tail.non_finite;
  }
  return out;
}

// ---------------------------------------------------------------------------
// AVX-512: eight candidates per step as with AVX2, but the (G, H) pairs are
// split with one two-source permute per component, each f64-to-f32
// conversion takes eight values, and the validity stays in a mask register.

struct Avx512Consts {
  __m512d ng;
  __m512d nh;
  __m512d lam;
  __m512d limit;
  __m256 pg;
  __m256 ninf;
  __m512i g_index;
  __m512i h_index;
};

TARNVELDE_AVX512_INLINE Avx512Consts avx512_consts(const ScreenInputs& in, bool positive_mcw) {
  return Avx512Consts{
      _mm512_set1_pd(in.node_grad),
      _mm512_set1_pd(in.node_hess),
      _mm512_set1_pd(in.reg_lambda),
      _mm512_set1_pd(positive_mcw ? in.min_child_weight : 0.0),
      _mm256_set1_ps(in.parent_gain),
      _mm256_set1_ps(-kInfF),
      _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14),
      _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15),
  };
}

// The screening gains of eight candidates from their sums: z0 holds the
// (G, H) of candidates 0 to 3, z1 of 4 to 7.
template <bool PositiveMcw>
TARNVELDE_AVX512_INLINE __m256 screen8_512(__m512d z0, __m512d z1, const Avx512Consts& c) {
  constexpr int kPass = PositiveMcw ? _CMP_GE_OQ : _CMP_GT_OQ;
  const __m512d g = _mm512_permutex2var_pd(z0, c.g_index, z1);
  const __m512d h = _mm512_permutex2var_pd(z0, c.h_index, z1);
  const __m512d og = _mm512_sub_pd(c.ng, g);
  const __m512d oh = _mm512_sub_pd(c.nh, h);
  const __mmask8 valid =
      _mm512_cmp_pd_mask(h, c.limit, kPass) & _mm512_cmp_pd_mask(oh, c.limit, kPass);
  const __m256 gx = _mm512_cvtpd_ps(g);
  const __m256 dx = _mm512_cvtpd_ps(_mm512_add_pd(h, c.lam));
  const __m256 go = _mm512_cvtpd_ps(og);
  const __m256 dox = _mm512_cvtpd_ps(_mm512_add_pd(oh, c.lam));
  // node - x + x, as the portable kernel forms it.
  const __m256 co = _mm256_mul_ps(_mm256_div_ps(go, dox), go);
  const __m256 cx = _mm256_mul_ps(_mm256_div_ps(gx, dx), gx);
  return _mm256_mask_blend_ps(valid, c.ninf, _mm256_sub_ps(_mm256_add_ps(co, cx), c.pg));
}

struct Avx512Acc {
  __m256 vmax;
  __mmask8 nan;
};

TARNVELDE_AVX512_INLINE void add(Avx512Acc& acc, __m256 s) {
  acc.vmax = _mm256_max_ps(acc.vmax, s);
  acc.nan |= _mm256_cmp_ps_mask(s, s, _CMP_UNORD_Q);
}

TARNVELDE_AVX512_INLINE Screening result(const Avx512Acc& acc) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc.vmax);
  Screening out;
  for (float v : lanes) out.max = v > out.max ? v : out.max;
  out.non_finite = acc.nan != 0 || out.max == kInfF;
  return out;
}

template <bool PositiveMcw>
TARNVELDE_AVX512 Screening screen_avx512_impl(const HistogramBin* sums, float* gains,
                                              std::size_t count, const ScreenInputs& in) {
  const Avx512Consts c = avx512_consts(in, PositiveMcw);
  Avx512Acc acc{c.ninf, 0};
  const double* p = reinterpret_cast<const double*>(sums);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 s =
        screen8_512<PositiveMcw>(_mm512_loadu_pd(p + 2 * i), _mm512_loadu_pd(p + 2 * i + 8), c);
    _mm256_storeu_ps(gains + i, s);
    add(acc, s);
  }
  Screening out = result(acc);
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
  if (in.min_child_weight > 0.0) return screen_avx2_impl<true>(sums, gains, count, in);
  return screen_avx2_impl<false>(sums, gains, count, in);
}

Screening screen_avx512(const HistogramBin* sums, float* gains, std::size_t count,
                        const ScreenInputs& in) noexcept {
  if (in.min_child_weight > 0.0) return screen_avx512_impl<true>(sums, gains, count, in);
  return screen_avx512_impl<false>(sums, gains, count, in);
}

TARNVELDE_AVX2 std::uint32_t hot_chunks_avx2(const float* gains, std::size_t count, float thr32,
                                             std::uint16_t* entries) noexcept {
  const __m256 t = _mm256_set1_ps(thr32);
  std::uint32_t mask = 0;
  std::size_t c = 0;
  std::size_t base = 0;
  for (; base + 16 <= count; base += 16, ++c) {
    const __m256 lo = _mm256_cmp_ps(_mm256_loadu_ps(gains + base), t, _CMP_GE_OQ);
    const __m256 hi = _mm256_cmp_ps(_mm256_loadu_ps(gains + base + 8), t, _CMP_GE_OQ);
    const std::uint32_t m = static_cast<std::uint32_t>(_mm256_movemask_ps(lo)) |
                            (static_cast<std::uint32_t>(_mm256_movemask_ps(hi)) << 8);
    entries[c] = static_cast<std::uint16_t>(m);
    mask |= std::uint32_t{m != 0} << c;
  }
  if (base < count) {
    std::size_t k = base;
    std::uint32_t m = 0;
    if (count - base >= 8) {
      m = static_cast<std::uint32_t>(
          _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(gains + base), t, _CMP_GE_OQ)));
      k += 8;
    }
    for (; k < count; ++k) m |= std::uint32_t{gains[k] >= thr32} << (k - base);
    entries[c] = static_cast<std::uint16_t>(m);
    mask |= std::uint32_t{m != 0} << c;
  }
  return mask;
}

}  // namespace tarnvelde::tree::builder::detail

#undef TARNVELDE_AVX2
#undef TARNVELDE_AVX2_INLINE
#undef TARNVELDE_AVX512
#undef TARNVELDE_AVX512_INLINE

#endif
