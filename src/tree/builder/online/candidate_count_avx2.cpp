// The AVX2 kernel of the candidate count: four positions at a time, every
// operation the one the scalar formula performs, in its order and precision
// (f64 sums, weights rounded to f32, the square of a weight in f32, the loss
// rounded to f32, the gain in f32). Only the counts leave the kernel, so the
// lanes may hold the positions in any order. The function carries its own
// target attribute; the rest of the library keeps the baseline instruction set.

#include "tree/builder/online/candidate_count.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cmath>
#include <limits>

#define TARNVELDE_AVX2 __attribute__((target("avx2")))
#define TARNVELDE_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace tarnvelde::tree::builder::online {

namespace {

struct Consts {
  __m256d alpha;
  __m256d neg_alpha;
  __m256d lambda;
  __m256d mds;
  __m256d neg_mds;
  __m256d two;
  __m256d two_alpha;
  __m256d mcw;
  __m256d zero;
  __m256d sign;
  __m128 sign_ps;
  __m128 abs_ps;
  __m128 inf_ps;
  __m256d abs_pd;
  bool clamp;
};

// Regularization::threshold of four G.
TARNVELDE_AVX2_INLINE __m256d threshold4(__m256d g, const Consts& c) {
  const __m256d above = _mm256_cmp_pd(g, c.alpha, _CMP_GT_OQ);
  const __m256d below = _mm256_cmp_pd(g, c.neg_alpha, _CMP_LT_OQ);
  const __m256d t = _mm256_blendv_pd(c.zero, _mm256_add_pd(g, c.alpha), below);
  return _mm256_blendv_pd(t, _mm256_sub_pd(g, c.alpha), above);
}

// Regularization::newton_weight of four (G, H), as f32.
TARNVELDE_AVX2_INLINE __m128 weight4(__m256d g, __m256d h, const Consts& c) {
  const __m256d t = threshold4(g, c);
  __m256d w = _mm256_div_pd(_mm256_xor_pd(t, c.sign), _mm256_add_pd(h, c.lambda));
  if (c.clamp) {
    w = _mm256_blendv_pd(w, c.neg_mds, _mm256_cmp_pd(w, c.neg_mds, _CMP_LT_OQ));
    w = _mm256_blendv_pd(w, c.mds, _mm256_cmp_pd(w, c.mds, _CMP_GT_OQ));
  }
  return _mm256_cvtpd_ps(w);
}

// Regularization::node_loss of four (G, H, w), as f32.
TARNVELDE_AVX2_INLINE __m128 loss4(__m256d g, __m256d h, __m128 w, const Consts& c) {
  const __m256d wd = _mm256_cvtps_pd(w);
  const __m256d w2 = _mm256_cvtps_pd(_mm_mul_ps(w, w));
  const __m256d a = _mm256_mul_pd(_mm256_mul_pd(c.two, g), wd);
  const __m256d b = _mm256_mul_pd(_mm256_add_pd(h, c.lambda), w2);
  const __m256d d = _mm256_mul_pd(c.two_alpha, _mm256_and_pd(wd, c.abs_pd));
  return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(a, b), d));
}

// Lanes whose gain is certainly below the one to beat, without a division.
// A node loss at any weight between 0 and the Newton step (the clamped
// step and the f32-rounded one included) lies between -T(G)^2 / b and 0
// (b = H + lambda), and is at most 3 (|G| + alpha)^2 / b in size. Its
// computed value errs by at most 4 x 2^-24 of that bound (the f32 square of
// the weight and the f32 loss), and -R - L and the gain add 2^-24 of their
// size each: a computed gain is at most P + T_L^2 / b + T_R^2 / d plus
// 10 x 2^-24 (< 6e-7) of the bounds and 2^-24 of |P|. The screen allows 3e-6
// and 1e-6 and multiplies both sides by b d > 0. A screened gain is finite
// as well, lying between P and that bound. NaN anywhere gives no lane.
TARNVELDE_AVX2_INLINE int below4(__m256d gl, __m256d hl, __m256d gr, __m256d hr, __m256d room, const Consts& c) {
  const __m256d b = _mm256_add_pd(hl, c.lambda);
  const __m256d d = _mm256_add_pd(hr, c.lambda);
  const __m256d tl = threshold4(gl, c);
  const __m256d tr = threshold4(gr, c);
  const __m256d el = _mm256_add_pd(_mm256_and_pd(gl, c.abs_pd), c.alpha);
  const __m256d er = _mm256_add_pd(_mm256_and_pd(gr, c.abs_pd), c.alpha);
  const __m256d slack = _mm256_set1_pd(3e-6);
  const __m256d left = _mm256_add_pd(_mm256_mul_pd(tl, tl), _mm256_mul_pd(slack, _mm256_mul_pd(el, el)));
  const __m256d right = _mm256_add_pd(_mm256_mul_pd(tr, tr), _mm256_mul_pd(slack, _mm256_mul_pd(er, er)));
  const __m256d lhs =
      _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(left, d), _mm256_mul_pd(right, b)), _mm256_set1_pd(1.0 + 1e-9));
  const __m256d rhs = _mm256_mul_pd(_mm256_mul_pd(room, b), d);
  // b and d within [1e-100, 1e100]: the products neither underflow nor
  // overflow unnoticed (an infinite side fails the test).
  const __m256d lo = _mm256_set1_pd(1e-100);
  const __m256d hi = _mm256_set1_pd(1e100);
  const __m256d sane = _mm256_and_pd(
      _mm256_and_pd(_mm256_cmp_pd(b, lo, _CMP_GE_OQ), _mm256_cmp_pd(b, hi, _CMP_LE_OQ)),
      _mm256_and_pd(_mm256_cmp_pd(d, lo, _CMP_GE_OQ), _mm256_cmp_pd(d, hi, _CMP_LE_OQ)));
  return _mm256_movemask_pd(_mm256_and_pd(sane, _mm256_cmp_pd(lhs, rhs, _CMP_LT_OQ)));
}

// below4 when alpha is 0, with fewer operations: T(G) = G and |G| + alpha =
// |G|, so below4's left term is G^2 (1 + 3e-6) within three roundings
// (3 x 2^-53 of it), and the same holds on the right. This test multiplies
// the squares by 1 + 3.01e-6 instead, which exceeds (1 + 3e-6) (1 + 1e-9)
// by far more than the roundings of either test's products and sums, and
// forms the other side as below4 does: a lane it passes, below4 passes
// (NaN anywhere still gives no lane).
TARNVELDE_AVX2_INLINE int below4_unthresholded(__m256d gl, __m256d hl, __m256d gr, __m256d hr, __m256d room,
                                               const Consts& c) {
  const __m256d b = _mm256_add_pd(hl, c.lambda);
  const __m256d d = _mm256_add_pd(hr, c.lambda);
  const __m256d lhs = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(gl, gl), d),
                                                  _mm256_mul_pd(_mm256_mul_pd(gr, gr), b)),
                                    _mm256_set1_pd(1.0 + 3.01e-6));
  const __m256d rhs = _mm256_mul_pd(_mm256_mul_pd(room, b), d);
  const __m256d sane = _mm256_and_pd(_mm256_cmp_pd(_mm256_min_pd(b, d), _mm256_set1_pd(1e-100), _CMP_GE_OQ),
                                     _mm256_cmp_pd(_mm256_max_pd(b, d), _mm256_set1_pd(1e100), _CMP_LE_OQ));
  return _mm256_movemask_pd(_mm256_and_pd(sane, _mm256_cmp_pd(lhs, rhs, _CMP_LT_OQ)));
}

// What every block of four positions of one count reads.
struct Scan {
  Consts c;
  __m256d node_g;
  __m256d node_h;
  __m128 parent;
  __m128 beat;
  __m256d room;
  bool screen;
  bool unthresholded;
};

TARNVELDE_AVX2_INLINE Scan scan_of(const Regularization& reg, double g, double h, float parent, float beat) {
  Scan s{
      Consts{
          _mm256_set1_pd(reg.alpha),
          _mm256_set1_pd(-reg.alpha),
          _mm256_set1_pd(reg.lambda),
          _mm256_set1_pd(reg.max_delta_step),
          _mm256_set1_pd(-reg.max_delta_step),
          _mm256_set1_pd(2.0),
          _mm256_set1_pd(2.0 * reg.alpha),
          _mm256_set1_pd(reg.min_child_weight),
          _mm256_setzero_pd(),
          _mm256_set1_pd(-0.0),
          _mm_set1_ps(-0.0f),
          _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)),
          _mm_set1_ps(std::numeric_limits<float>::infinity()),
          _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL)),
          reg.max_delta_step > 0.0,
      },
      _mm256_set1_pd(g),
      _mm256_set1_pd(h),
      _mm_set1_ps(parent),
      _mm_set1_ps(beat),
      _mm256_setzero_pd(),
      false,
      reg.alpha == 0.0,
  };
  // The room between the parent term and the gain to beat, less the
  // parent's share of the slack; no lane is screened when it is not
  // positive or so large that the bound's terms could overflow f32.
  const double parent_d = static_cast<double>(parent);
  const double room_d = static_cast<double>(beat) - parent_d - 1e-6 * std::fabs(parent_d);
  s.screen = room_d > 1e-30 && room_d < 1e30;
  s.room = _mm256_set1_pd(room_d);
  return s;
}

// Counts four positions given the scanned side's sums.
TARNVELDE_AVX2_INLINE void count4(__m256d sg, __m256d sh, bool scanned_right, const Scan& s,
                                  std::uint64_t& candidates, std::uint64_t& greater) {
  const Consts& c = s.c;
  const __m256d og = _mm256_sub_pd(s.node_g, sg);
  const __m256d oh = _mm256_sub_pd(s.node_h, sh);
  const __m256d gl = scanned_right ? og : sg;
  const __m256d hl = scanned_right ? oh : sh;
  const __m256d gr = scanned_right ? sg : og;
  const __m256d hr = scanned_right ? sh : oh;
  const __m256d ok = _mm256_and_pd(
      _mm256_and_pd(_mm256_cmp_pd(hr, c.mcw, _CMP_GE_OQ), _mm256_cmp_pd(hl, c.mcw, _CMP_GE_OQ)),
      _mm256_and_pd(_mm256_cmp_pd(hl, c.zero, _CMP_GT_OQ), _mm256_cmp_pd(hr, c.zero, _CMP_GT_OQ)));
  const int ok_bits = _mm256_movemask_pd(ok);
  if (ok_bits == 0) return;
  if (s.screen && (ok_bits & ~(s.unthresholded ? below4_unthresholded(gl, hl, gr, hr, s.room, c)
                                               : below4(gl, hl, gr, hr, s.room, c))) == 0) {
    candidates += static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(ok_bits)));
    return;
  }
  const __m128 lw = loss4(gl, hl, weight4(gl, hl, c), c);
  const __m128 rw = loss4(gr, hr, weight4(gr, hr, c), c);
  const __m128 gain = _mm_add_ps(_mm_sub_ps(_mm_xor_ps(rw, c.sign_ps), lw), s.parent);
  const int finite = _mm_movemask_ps(_mm_cmp_ps(_mm_and_ps(gain, c.abs_ps), c.inf_ps, _CMP_LT_OQ));
  const int counted = ok_bits & finite;
  const int above = counted & _mm_movemask_ps(_mm_cmp_ps(gain, s.beat, _CMP_GT_OQ));
  candidates += static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(counted)));
  greater += static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(above)));
}

}  // namespace

TARNVELDE_AVX2 std::size_t count_candidates_avx2(const CandidateCountInputs& in, const Regularization& reg,
                                                 CandidateCount& out) noexcept {
  const Scan s = scan_of(reg, in.g, in.h, in.parent, in.beat);
  const std::size_t n4 = in.positions - in.positions % 4;
  std::uint64_t candidates = 0;
  std::uint64_t greater = 0;
  for (std::size_t j = 0; j < n4; j += 4) {
    const __m256d a0 = _mm256_loadu_pd(in.sums + 2 * j);
    const __m256d a1 = _mm256_loadu_pd(in.sums + 2 * j + 4);
    // Positions j, j+2, j+1, j+3 in the lanes.
    count4(_mm256_unpacklo_pd(a0, a1), _mm256_unpackhi_pd(a0, a1), in.scanned_right, s, candidates, greater);
  }
  out.candidates += candidates;
  out.greater += greater;
  return n4;
}

TARNVELDE_AVX2 void count_forward_scans4_avx2(const ForwardScans4& in, const Regularization& reg,
                                              CandidateCount& out, double* sg, double* sh) noexcept {
  const Scan s = scan_of(reg, in.g, in.h, in.parent, in.beat);
  const double* b0 = in.bins[0];
  const double* b1 = in.bins[1];
  const double* b2 = in.bins[2];
  const double* b3 = in.bins[3];
  // Lane q: scan q's running sums, each added to in its bin order.
  __m256d rg = _mm256_setzero_pd();
  __m256d rh = _mm256_setzero_pd();
  std::uint64_t candidates = 0;
  std::uint64_t greater = 0;
  for (std::size_t j = 0; j < in.positions; ++j) {
    // (G, H) of scans 0 and 2, and of 1 and 3; unpacked to G0 G1 G2 G3 and
    // H0 H1 H2 H3.
    const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(b0 + 2 * j)), _mm_loadu_pd(b2 + 2 * j), 1);
    const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(b1 + 2 * j)), _mm_loadu_pd(b3 + 2 * j), 1);
    rg = _mm256_add_pd(rg, _mm256_unpacklo_pd(a, b));
    rh = _mm256_add_pd(rh, _mm256_unpackhi_pd(a, b));
    count4(rg, rh, false, s, candidates, greater);
  }
  _mm256_storeu_pd(sg, rg);
  _mm256_storeu_pd(sh, rh);
  out.candidates += candidates;
  out.greater += greater;
}

}  // namespace tarnvelde::tree::builder::online

#endif
