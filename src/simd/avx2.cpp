// AVX2/FMA kernels of the logistic and softmax gradients. Every function here
// carries the avx2,fma target itself, so this unit builds with the default
// flags; callers reach it only after cpu_has_avx2_fma().

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "error/internal.hpp"
#include "simd/mod.hpp"
#include "simd/scalar.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define TARNVELDE_AVX2 __attribute__((target("avx2,fma")))
#define TARNVELDE_HAVE_X86 1
#else
#define TARNVELDE_HAVE_X86 0
#endif

namespace tarnvelde::simd {

#if TARNVELDE_HAVE_X86
namespace {

// Nearest f32 values of the constants of the exponential.
inline float bits(unsigned u) {
  float f;
  __builtin_memcpy(&f, &u, 4);
  return f;
}

struct ExpConsts {
  __m256 log2e, ln2_hi, ln2_lo, c6, c24, c120, c720, c5040, half, one;
};

TARNVELDE_AVX2 inline ExpConsts exp_consts() {
  return {_mm256_set1_ps(bits(0x3FB8AA3Bu)), _mm256_set1_ps(bits(0x3F318000u)),
          _mm256_set1_ps(bits(0x395E8083u)), _mm256_set1_ps(bits(0x3E2AAAABu)),
          _mm256_set1_ps(bits(0x3D2AAAABu)), _mm256_set1_ps(bits(0x3C088889u)),
          _mm256_set1_ps(bits(0x3AB60B61u)), _mm256_set1_ps(bits(0x39500D01u)),
          _mm256_set1_ps(0.5f),              _mm256_set1_ps(1.0f)};
}

// e^a for a in [-80, 80]: a = n ln2 + r with n rounded to nearest (ties to
// even) and ln2 split in a high part exact in f32 and a low correction, then
// the degree-7 Taylor polynomial of e^r evaluated as
//   (1 + r + s (1/2 + r/6)) + s^2 ((1/24 + r/120) + s (1/720 + r/5040)),
// s = r^2, and 2^n formed by adding n to the exponent of 1.0.
TARNVELDE_AVX2 inline __m256 exp_poly(__m256 a, const ExpConsts& c) {
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(a, c.log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, c.ln2_hi, a);
  r = _mm256_fmadd_ps(n, c.ln2_lo, r);
  const __m256 s = _mm256_mul_ps(r, r);
  const __m256 A = _mm256_fmadd_ps(s, _mm256_fmadd_ps(r, c.c6, c.half), _mm256_add_ps(c.one, r));
  const __m256 B = _mm256_fmadd_ps(r, c.c120, c.c24);
  const __m256 C = _mm256_fmadd_ps(s, _mm256_fmadd_ps(r, c.c5040, c.c720), B);
  const __m256 P = _mm256_fmadd_ps(_mm256_mul_ps(s, s), C, A);
  const __m256i e = _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvtps_epi32(n), 23),
                                     _mm256_castps_si256(c.one));
  return _mm256_mul_ps(P, _mm256_castsi256_ps(e));
}

// Writes 8 (grad, hess) pairs in row order.
TARNVELDE_AVX2 inline void store_pairs(GradientPair* out, __m256 g, __m256 h) {
  const __m256 lo = _mm256_unpacklo_ps(g, h);  // g0 h0 g1 h1 | g4 h4 g5 h5
  const __m256 hi = _mm256_unpackhi_ps(g, h);  // g2 h2 g3 h3 | g6 h6 g7 h7
  float* dst = reinterpret_cast<float*>(out);
  _mm256_storeu_ps(dst, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

}  // namespace

namespace {

// Rows per run of the logistic kernel's two passes: the first forms every
// block's exponential into a buffer, the second the rest from it, so that
// neither pass holds a block's whole chain of dependent steps and more
// blocks are in flight at once. A multiple of 8 and at most 32 blocks, one
// bit each in a mask of the blocks over the vector limit.
constexpr std::size_t kLogisticRunRows = 256;

// Rows [lo, hi) (whole blocks of 8 from lo) on the vector path; returns a
// mask of the blocks, from lo, whose margins exceed the vector limit (or
// are NaN), left for the scalar formula. `Plain`: no weights and a
// scale_pos_weight of 1, where every product by the row's weight of 1 is
// left out (x * 1 is x, bit for bit, for every value the kernel forms).
template <bool Plain>
TARNVELDE_AVX2 inline std::uint32_t logistic_run(const float* x, const float* y, const float* w, float scale_pos_weight,
                                                 std::size_t lo, std::size_t hi, GradientPair* o, const ExpConsts& c,
                                                 float* e_buf) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  // The limit checked for the whole run at once: as unsigned integers the
  // bits of -|x| order as |x| does, with NaN above every number, so every
  // lane is within the limit when the largest bits are at most those of
  // -limit. Only when some lane is not are the blocks over it found.
  const __m256i limit_bits = _mm256_castps_si256(_mm256_set1_ps(-kVectorMarginLimit));
  __m256i largest = _mm256_setzero_si256();
  for (std::size_t i = lo; i < hi; i += 8) {
    const __m256 a = _mm256_or_ps(_mm256_loadu_ps(x + i), sign);  // -|x|
    largest = _mm256_max_epu32(largest, _mm256_castps_si256(a));
    _mm256_store_ps(e_buf + (i - lo), exp_poly(a, c));  // e^(-|x|)
  }
  std::uint32_t bad = 0;
  if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(largest, limit_bits), limit_bits)) != -1)
      [[unlikely]] {
    const __m256 limit = _mm256_set1_ps(kVectorMarginLimit);
    for (std::size_t i = lo; i < hi; i += 8) {
      const __m256 ok = _mm256_cmp_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(x + i)), limit, _CMP_LE_OQ);
      bad |= static_cast<std::uint32_t>(_mm256_movemask_ps(ok) != 0xff) << ((i - lo) / 8);
    }
  }
  const __m256 floor = _mm256_set1_ps(kHessianFloor);
  const __m256 spw = _mm256_set1_ps(scale_pos_weight);
  for (std::size_t i = lo; i < hi; i += 8) {
    const __m256 xv = _mm256_loadu_ps(x + i);
    const __m256 e = _mm256_load_ps(e_buf + (i - lo));
    const __m256 one_e = _mm256_add_ps(c.one, e);
    // p = 1 / (1 + e) for x >= 0, e / (1 + e) otherwise: the numerator is
    // chosen before the one division, which gives each lane what dividing
    // both ways and choosing after would. The choice is x's sign bit, no
    // compare: it differs from x >= 0 only at -0, where e is 1 and both
    // numerators are 1, and at NaN, whose block takes the scalar formula.
    const __m256 numerator = _mm256_blendv_ps(c.one, e, xv);
    const __m256 p = _mm256_div_ps(numerator, one_e);
    const __m256 yv = _mm256_loadu_ps(y + i);
    const __m256 h = _mm256_max_ps(_mm256_mul_ps(p, _mm256_sub_ps(c.one, p)), floor);
    if constexpr (Plain) {
      store_pairs(o + i, _mm256_sub_ps(p, yv), h);
    } else {
      const __m256 wv = w ? _mm256_loadu_ps(w + i) : c.one;
      const __m256 wp = _mm256_blendv_ps(wv, _mm256_mul_ps(wv, spw), _mm256_cmp_ps(yv, c.one, _CMP_EQ_OQ));
      store_pairs(o + i, _mm256_mul_ps(_mm256_sub_ps(p, yv), wp), _mm256_mul_ps(h, wp));
    }
  }
  return bad;
}

}  // namespace

TARNVELDE_AVX2 void logistic_gradients_avx2(std::span<const float> margins, std::span<const float> labels,
                                            std::optional<std::span<const float>> weights,
                                            float scale_pos_weight, std::span<GradientPair> out) {
  const std::size_t n = margins.size();
  TARNVELDE_ASSERT(labels.size() >= n && out.size() >= n && (!weights || weights->size() >= n),
                   "logistic gradient slices shorter than the margins");
  const float* x = margins.data();
  const float* y = labels.data();
  const float* w = weights ? weights->data() : nullptr;
  GradientPair* o = out.data();
  const ExpConsts c = exp_consts();
  const bool plain = w == nullptr && scale_pos_weight == 1.0f;
  alignas(32) float e_buf[kLogisticRunRows];
  const std::size_t blocks_end = n / 8 * 8;
  for (std::size_t lo = 0; lo < blocks_end; lo += kLogisticRunRows) {
    const std::size_t hi = std::min(blocks_end, lo + kLogisticRunRows);
    std::uint32_t bad = plain ? logistic_run<true>(x, y, w, scale_pos_weight, lo, hi, o, c, e_buf)
                              : logistic_run<false>(x, y, w, scale_pos_weight, lo, hi, o, c, e_buf);
    // Blocks over the limit take the scalar formula, all 8 rows.
    while (bad != 0) [[unlikely]] {
      const std::size_t first = lo + 8 * static_cast<std::size_t>(__builtin_ctz(bad));
      for (std::size_t j = first; j < first + 8; ++j)
        o[j] = logistic_row(x[j], y[j], w ? w[j] : 1.0f, scale_pos_weight);
      bad &= bad - 1;
    }
  }
  for (std::size_t j = blocks_end; j < n; ++j) {
    o[j] = logistic_row(x[j], y[j], w ? w[j] : 1.0f, scale_pos_weight);
  }
}

namespace {

// One block of 8 margins (8 / K rows) on the vector path. y and w hold each
// row's label and weight broadcast to its K lanes; kv holds the lane's class.
template <int K>
TARNVELDE_AVX2 inline void softmax_block(__m256 xv, __m256 h, __m256 yv, __m256 wv, __m256 kv, __m256 zero_lane,
                                         const ExpConsts& c, GradientPair* o) {
  const __m256 e = exp_poly(_mm256_sub_ps(xv, h), c);
  __m256 s = _mm256_add_ps(e, _mm256_permute_ps(e, 0xB1));   // e0 + e1 per pair
  if constexpr (K == 4) s = _mm256_add_ps(s, _mm256_permute_ps(s, 0x4E));  // (e0 + e1) + (e2 + e3)
  const __m256 p = _mm256_mul_ps(e, _mm256_div_ps(c.one, s));
  const __m256 in_k = _mm256_and_ps(_mm256_cmp_ps(yv, kv, _CMP_GE_OQ),
                                    _mm256_cmp_ps(yv, _mm256_add_ps(kv, c.one), _CMP_LT_OQ));
  const __m256 in_0 = _mm256_cmp_ps(yv, c.one, _CMP_NGE_UQ);
  const __m256 ind = _mm256_and_ps(_mm256_blendv_ps(in_k, in_0, zero_lane), c.one);
  const __m256 g = _mm256_mul_ps(wv, _mm256_sub_ps(p, ind));
  const __m256 hp = _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(p, p), _mm256_sub_ps(c.one, p)), wv);
  // max_ps returns its second operand when the first is NaN.
  store_pairs(o, g, _mm256_max_ps(hp, _mm256_set1_ps(kHessianFloor)));
}

// Whether every row of the block has max - min <= 80 and no NaN margin.
TARNVELDE_AVX2 inline bool spread_ok(__m256 xv, __m256 h, __m256 l) {
  const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(_mm256_sub_ps(h, l), _mm256_set1_ps(kVectorMarginLimit), _CMP_LE_OQ),
                                  _mm256_cmp_ps(xv, xv, _CMP_ORD_Q));
  return _mm256_movemask_ps(ok) == 0xff;
}

}  // namespace

TARNVELDE_AVX2 void softmax_gradients_avx2_k2(std::span<const float> margins, std::span<const float> labels,
                                              std::optional<std::span<const float>> weights,
                                              std::span<GradientPair> out) {
  const std::size_t n = labels.size();
  TARNVELDE_ASSERT(margins.size() >= n * 2 && out.size() >= n * 2 && (!weights || weights->size() >= n),
                   "softmax gradient slices shorter than the rows");
  const float* x = margins.data();
  const float* y = labels.data();
  const float* w = weights ? weights->data() : nullptr;
  const ExpConsts c = exp_consts();
  const __m256 kv = _mm256_setr_ps(0, 1, 0, 1, 0, 1, 0, 1);
  const __m256 zero_lane = _mm256_cmp_ps(kv, _mm256_setzero_ps(), _CMP_EQ_OQ);
  const __m256i dup = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const std::size_t blocks = n / 4;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t r = b * 4;
    const __m256 xv = _mm256_loadu_ps(x + r * 2);
    const __m256 sw = _mm256_permute_ps(xv, 0xB1);
    const __m256 h = _mm256_max_ps(xv, sw);
    const __m256 l = _mm256_min_ps(xv, sw);
    if (!spread_ok(xv, h, l)) {
      softmax_gradients_scalar(r, r + 4, 2, margins, labels, weights, out);
      continue;
    }
    const __m256 yv = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(y + r)), dup);
    const __m256 wv = w ? _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(w + r)), dup) : c.one;
    softmax_block<2>(xv, h, yv, wv, kv, zero_lane, c, out.data() + r * 2);
  }
  softmax_gradients_scalar(blocks * 4, n, 2, margins, labels, weights, out);
}

TARNVELDE_AVX2 void softmax_gradients_avx2_k4(std::span<const float> margins, std::span<const float> labels,
                                              std::optional<std::span<const float>> weights,
                                              std::span<GradientPair> out) {
  const std::size_t n = labels.size();
  TARNVELDE_ASSERT(margins.size() >= n * 4 && out.size() >= n * 4 && (!weights || weights->size() >= n),
                   "softmax gradient slices shorter than the rows");
  const float* x = margins.data();
  const float* y = labels.data();
  const float* w = weights ? weights->data() : nullptr;
  const ExpConsts c = exp_consts();
  const __m256 kv = _mm256_setr_ps(0, 1, 2, 3, 0, 1, 2, 3);
  const __m256 zero_lane = _mm256_cmp_ps(kv, _mm256_setzero_ps(), _CMP_EQ_OQ);
  const std::size_t blocks = n / 2;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t r = b * 2;
    const __m256 xv = _mm256_loadu_ps(x + r * 4);
    const __m256 sw = _mm256_permute_ps(xv, 0xB1);
    const __m256 h1 = _mm256_max_ps(xv, sw);
    const __m256 l1 = _mm256_min_ps(xv, sw);
    const __m256 h = _mm256_max_ps(h1, _mm256_permute_ps(h1, 0x4E));
    const __m256 l = _mm256_min_ps(l1, _mm256_permute_ps(l1, 0x4E));
    if (!spread_ok(xv, h, l)) {
      softmax_gradients_scalar(r, r + 2, 4, margins, labels, weights, out);
      continue;
    }
    const __m256 yv = _mm256_set_m128(_mm_set1_ps(y[r + 1]), _mm_set1_ps(y[r]));
    const __m256 wv = w ? _mm256_set_m128(_mm_set1_ps(w[r + 1]), _mm_set1_ps(w[r])) : c.one;
    softmax_block<4>(xv, h, yv, wv, kv, zero_lane, c, out.data() + r * 4);
  }
  softmax_gradients_scalar(blocks * 2, n, 4, margins, labels, weights, out);
}

#else  // no x86: the dispatchers never call these

void logistic_gradients_avx2(std::span<const float> margins, std::span<const float> labels,
                             std::optional<std::span<const float>> weights, float scale_pos_weight,
                             std::span<GradientPair> out) {
  logistic_gradients_scalar(margins, labels, weights, scale_pos_weight, out);
}
void softmax_gradients_avx2_k2(std::span<const float> margins, std::span<const float> labels,
                               std::optional<std::span<const float>> weights, std::span<GradientPair> out) {
  softmax_gradients_scalar(0, labels.size(), 2, margins, labels, weights, out);
}
void softmax_gradients_avx2_k4(std::span<const float> margins, std::span<const float> labels,
                               std::optional<std::span<const float>> weights, std::span<GradientPair> out) {
  softmax_gradients_scalar(0, labels.size(), 4, margins, labels, weights, out);
}

#endif

}  // namespace tarnvelde::simd
