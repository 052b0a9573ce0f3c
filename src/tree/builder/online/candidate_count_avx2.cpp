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

// Counts four positions given the scanned side's sums, in the lanes set in
// `lanes`.
TARNVELDE_AVX2_INLINE void count4(__m256d sg, __m256d sh, bool scanned_right, const Scan& s, int lanes,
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
  const int ok_bits = _mm256_movemask_pd(ok) & lanes;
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
    count4(_mm256_unpacklo_pd(a0, a1), _mm256_unpackhi_pd(a0, a1), in.scanned_right, s, 0xF, candidates, greater);
  }
  out.candidates += candidates;
  out.greater += greater;
  return n4;
}

// The block screen of the fused forward scans, where neither soft threshold
// nor clamp applies. Without them a position's gain is
//   GL^2 / BL + GR^2 / BR - G^2 / (H + lambda)  (B = H + lambda)
//     = (GL BR - GR BL)^2 / (BL BR S) + (GL + GR)^2 / S - G^2 / (H + lambda)
// with S = BL + BR, whose last two terms nearly cancel (S >= H + lambda up
// to rounding), and GL - (GL + GR) BL / S = (GL BR - GR BL) / S is, up to
// roundings of a few 2^-53 of the sums, the deviation GL - mu BL with
// mu = G / (H + 2 lambda). So the gain is at most (1 / BL + 1 / BR) times
// the squared deviation, plus its single-precision roundings (a few 2^-24
// of that and of the parent term) and, where a squared weight underflows, a
// loss up to 2 |G| |w| < 1e-22 |G| above its value. Over a block of
// positions whose bins hold no negative hessian, a lane's left hessian only
// grows and its right one only shrinks (each rounded step is monotone), so
// the block's first and last positions bound both, and either every
// position of the lane is a candidate or none is, or the lane is mixed.
// A lane is decided when it holds no candidate, or only candidates that lie
// below the gain to beat by the largest deviation of the block: it counts
// without a gain, as its positions one by one count; the positions of the
// other lanes are counted from the block's first sums.
struct BlockScreen {
  __m256d mu;
  __m256d mu_abs;
  __m256d lambda;
  __m256d mcw;
  __m256d node_g_abs;
  __m256d node_h;
  __m256d two_lambda;
  __m256d beat;  // less the roundings' share of the parent term
};

// The gain to beat less the roundings' share of the parent term.
inline double screen_beat(const ForwardScans4& in) noexcept {
  return static_cast<double>(in.beat) - 1e-5 * std::fabs(static_cast<double>(in.parent));
}

// Whether the block screen applies: no soft threshold, no clamp, and sums,
// parent term and gain to beat far from overflow.
inline bool block_screen_applies(const Regularization& reg, const ForwardScans4& in) noexcept {
  const double s = in.h + 2.0 * reg.lambda;
  return reg.alpha == 0.0 && reg.max_delta_step == 0.0 && reg.lambda >= 0.0 && in.h > 0.0 && in.h <= 1e100 &&
         s <= 1e100 && std::fabs(in.g) <= 1e100 && std::fabs(static_cast<double>(in.parent)) <= 1e30 &&
         screen_beat(in) > 0.0 && static_cast<double>(in.beat) <= 1e30;
}

TARNVELDE_AVX2_INLINE BlockScreen block_screen_of(const Regularization& reg, const ForwardScans4& in) {
  const double mu = in.g / (in.h + 2.0 * reg.lambda);
  return BlockScreen{_mm256_set1_pd(mu),
                     _mm256_set1_pd(std::fabs(mu)),
                     _mm256_set1_pd(reg.lambda),
                     _mm256_set1_pd(reg.min_child_weight),
                     _mm256_set1_pd(std::fabs(in.g)),
                     _mm256_set1_pd(in.h),
                     _mm256_set1_pd(2.0 * reg.lambda),
                     _mm256_set1_pd(screen_beat(in))};
}

// (G, H) of position j of scans 0 and 2, and of 1 and 3, unpacked to G0 G1
// G2 G3 and H0 H1 H2 H3.
TARNVELDE_AVX2_INLINE void load4(const ForwardScans4& in, std::size_t j, __m256d& g, __m256d& h) {
  const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(in.bins[0] + 2 * j)),
                                         _mm_loadu_pd(in.bins[2] + 2 * j), 1);
  const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(in.bins[1] + 2 * j)),
                                         _mm_loadu_pd(in.bins[3] + 2 * j), 1);
  g = _mm256_unpacklo_pd(a, b);
  h = _mm256_unpackhi_pd(a, b);
}

// What the screen reads of a run of positions: the sums after its first
// and last positions, its smallest bin hessian and its largest deviation.
struct BlockRun {
  __m256d sg;
  __m256d sh;
  __m256d left_first;
  __m256d low_h;
  __m256d dev;
};

// Runs the block of positions [j, j + kScreenBlock) on from the running
// sums (rg, rh).
TARNVELDE_AVX2_INLINE BlockRun run_block(const ForwardScans4& in, std::size_t j, const BlockScreen& bs, __m256d rg,
                                         __m256d rh) {
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  __m256d g, h;
  load4(in, j, g, h);
  __m256d sg = _mm256_add_pd(rg, g);
  __m256d sh = _mm256_add_pd(rh, h);
  const __m256d left_first = sh;
  __m256d low_h = h;
  __m256d dev = _mm256_and_pd(_mm256_sub_pd(sg, _mm256_mul_pd(bs.mu, _mm256_add_pd(sh, bs.lambda))), abs_mask);
  for (std::size_t k = 1; k < kScreenBlock; ++k) {
    load4(in, j + k, g, h);
    sg = _mm256_add_pd(sg, g);
    sh = _mm256_add_pd(sh, h);
    low_h = _mm256_min_pd(low_h, h);
    dev = _mm256_max_pd(
        dev, _mm256_and_pd(_mm256_sub_pd(sg, _mm256_mul_pd(bs.mu, _mm256_add_pd(sh, bs.lambda))), abs_mask));
  }
  return BlockRun{sg, sh, left_first, low_h, dev};
}

// Two consecutive runs as one: the bound holds over any run of positions.
// A NaN bin hessian or deviation that the minimum or maximum drops leaves
// the sums after the second run not finite, which no lane passes.
TARNVELDE_AVX2_INLINE BlockRun join_runs(const BlockRun& a, const BlockRun& b) {
  return BlockRun{b.sg, b.sh, a.left_first, _mm256_min_pd(a.low_h, b.low_h), _mm256_max_pd(a.dev, b.dev)};
}

// The screen of a run of `len` positions: adds the counts of the lanes it
// decides and returns the lanes it leaves (bit q: lane q). kPositiveMcw:
// min_child_weight > 0, so that a child holding at least that much hessian
// holds more than none.
template <bool kPositiveMcw>
TARNVELDE_AVX2_INLINE int screen_run(const BlockRun& r, std::size_t len, const BlockScreen& bs,
                                      std::uint64_t& candidates) {
  const __m256d sg = r.sg;
  const __m256d sh = r.sh;
  const __m256d left_first = r.left_first;
  const __m256d dev = r.dev;
  // NaN or infinity in a bin stays in the sums to the run's end; a sum
  // times zero is NaN exactly when the sum is not finite.
  const __m256d zero = _mm256_setzero_pd();
  const __m256d finite = _mm256_cmp_pd(_mm256_mul_pd(sg, zero), _mm256_mul_pd(sh, zero), _CMP_ORD_Q);
  const __m256d monotone = _mm256_and_pd(finite, _mm256_cmp_pd(r.low_h, zero, _CMP_GE_OQ));
  // Left hessians from the first to the last position, right ones from the
  // first (largest) to the last, as the count forms them.
  const __m256d left_last = sh;
  const __m256d right_first = _mm256_sub_pd(bs.node_h, left_first);
  const __m256d right_last = _mm256_sub_pd(bs.node_h, left_last);
  auto holds = [&](__m256d x) __attribute__((target("avx2"), always_inline)) {
    const __m256d enough = _mm256_cmp_pd(x, bs.mcw, _CMP_GE_OQ);
    if constexpr (kPositiveMcw) return enough;
    return _mm256_and_pd(enough, _mm256_cmp_pd(x, zero, _CMP_GT_OQ));
  };
  const __m256d all = _mm256_and_pd(holds(left_first), holds(right_last));
  const int some = _mm256_movemask_pd(_mm256_and_pd(holds(left_last), holds(right_first)));
  const __m256d bl = _mm256_add_pd(left_first, bs.lambda);
  const __m256d br = _mm256_add_pd(right_last, bs.lambda);
  // The deviation's rounding, and the magnitudes of either side's G.
  const __m256d mag = _mm256_add_pd(
      _mm256_add_pd(dev, bs.node_g_abs),
      _mm256_mul_pd(bs.mu_abs, _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(sh, sh), bs.node_h), bs.two_lambda)));
  const __m256d d = _mm256_add_pd(dev, _mm256_mul_pd(_mm256_set1_pd(1e-12), mag));
  const __m256d tiny = _mm256_mul_pd(_mm256_set1_pd(1e-20), mag);
  // (1 / BL + 1 / BR) d^2 (1 + 1e-5) < beat - tiny, times BL BR > 0.
  const __m256d lhs = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(d, d), _mm256_add_pd(bl, br)),
                                    _mm256_set1_pd(1.0 + 1e-5));
  const __m256d rhs = _mm256_mul_pd(_mm256_sub_pd(bs.beat, tiny), _mm256_mul_pd(bl, br));
  const __m256d below = _mm256_and_pd(
      _mm256_cmp_pd(_mm256_min_pd(bl, br), _mm256_set1_pd(1e-6), _CMP_GE_OQ),
      _mm256_cmp_pd(lhs, rhs, _CMP_LT_OQ));
  const int all_bits = _mm256_movemask_pd(_mm256_and_pd(monotone, _mm256_and_pd(all, below)));
  const int none_bits = _mm256_movemask_pd(monotone) & ~some;
  candidates += len * static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(all_bits)));
  return ~(all_bits | none_bits) & 0xF;
}

// Counts positions [j, end) of the lanes in `lanes`, running the sums on
// from (rg, rh).
TARNVELDE_AVX2_INLINE void count_positions(const ForwardScans4& in, std::size_t j, std::size_t end, int lanes,
                                           const Scan& s, __m256d& rg, __m256d& rh, std::uint64_t& candidates,
                                           std::uint64_t& greater) {
  for (; j < end; ++j) {
    __m256d g, h;
    load4(in, j, g, h);
    rg = _mm256_add_pd(rg, g);
    rh = _mm256_add_pd(rh, h);
    count4(rg, rh, false, s, lanes, candidates, greater);
  }
}

namespace {

template <bool kPositiveMcw>
TARNVELDE_AVX2_INLINE std::size_t forward_scans4(const ForwardScans4& in, const Regularization& reg,
                                                 CandidateCount& out, double* sg, double* sh, OpenBlock* open) {
  const Scan s = scan_of(reg, in.g, in.h, in.parent, in.beat);
  const bool screened = block_screen_applies(reg, in);
  const BlockScreen bs = screened ? block_screen_of(reg, in) : BlockScreen{};
  // Lane q: scan q's running sums, each added to in its bin order.
  __m256d rg = _mm256_setzero_pd();
  __m256d rh = _mm256_setzero_pd();
  std::uint64_t candidates = 0;
  std::uint64_t greater = 0;
  std::size_t n_open = 0;
  std::size_t j = 0;
  // The lanes a block's screen leaves, from its first sums (g0, h0): listed
  // open, or counted position by position.
  auto settle = [&](const BlockRun& r, std::size_t first, __m256d g0, __m256d h0)
                    __attribute__((target("avx2"), always_inline)) {
    const int left = screen_run<kPositiveMcw>(r, kScreenBlock, bs, candidates);
    if (left == 0) return;
    if (open != nullptr) {
      OpenBlock& b = open[n_open++];
      b.first = first;
      b.scans = static_cast<unsigned>(left);
      _mm256_storeu_pd(b.sg, g0);
      _mm256_storeu_pd(b.sh, h0);
      return;
    }
    count_positions(in, first, first + kScreenBlock, left, s, g0, h0, candidates, greater);
  };
  if (screened) {
    // Four blocks at a time: one screen of all four, which most often
    // decides every lane, else one of each two, else one of each block.
    // Either way each lane's counts are those of its positions.
    auto pair = [&](const BlockRun& a, const BlockRun& b, std::size_t first, __m256d g0, __m256d h0)
                    __attribute__((target("avx2"), always_inline)) {
      std::uint64_t both = 0;
      if (screen_run<kPositiveMcw>(join_runs(a, b), 2 * kScreenBlock, bs, both) == 0) {
        candidates += both;
        return;
      }
      settle(a, first, g0, h0);
      settle(b, first + kScreenBlock, a.sg, a.sh);
    };
    for (; j + 4 * kScreenBlock <= in.positions; j += 4 * kScreenBlock) {
      const BlockRun a = run_block(in, j, bs, rg, rh);
      const BlockRun b = run_block(in, j + kScreenBlock, bs, a.sg, a.sh);
      const BlockRun c = run_block(in, j + 2 * kScreenBlock, bs, b.sg, b.sh);
      const BlockRun d = run_block(in, j + 3 * kScreenBlock, bs, c.sg, c.sh);
      std::uint64_t all4 = 0;
      if (screen_run<kPositiveMcw>(join_runs(join_runs(a, b), join_runs(c, d)), 4 * kScreenBlock, bs, all4) == 0) {
        candidates += all4;
      } else {
        pair(a, b, j, rg, rh);
        pair(c, d, j + 2 * kScreenBlock, b.sg, b.sh);
      }
      // The sums run on as the count forms them.
      rg = d.sg;
      rh = d.sh;
    }
    for (; j + 2 * kScreenBlock <= in.positions; j += 2 * kScreenBlock) {
      const BlockRun a = run_block(in, j, bs, rg, rh);
      const BlockRun b = run_block(in, j + kScreenBlock, bs, a.sg, a.sh);
      pair(a, b, j, rg, rh);
      rg = b.sg;
      rh = b.sh;
    }
    if (j + kScreenBlock <= in.positions) {
      const BlockRun a = run_block(in, j, bs, rg, rh);
      settle(a, j, rg, rh);
      rg = a.sg;
      rh = a.sh;
      j += kScreenBlock;
    }
  }
  count_positions(in, j, in.positions, 0xF, s, rg, rh, candidates, greater);
  _mm256_storeu_pd(sg, rg);
  _mm256_storeu_pd(sh, rh);
  out.candidates += candidates;
  out.greater += greater;
  return n_open;
}

}  // namespace

TARNVELDE_AVX2 std::size_t count_forward_scans4_avx2(const ForwardScans4& in, const Regularization& reg,
                                                     CandidateCount& out, double* sg, double* sh,
                                                     OpenBlock* open) noexcept {
  return reg.min_child_weight > 0.0 ? forward_scans4<true>(in, reg, out, sg, sh, open)
                                    : forward_scans4<false>(in, reg, out, sg, sh, open);
}

TARNVELDE_AVX2 void count_open_block_avx2(const ForwardScans4& in, const OpenBlock& b, const Regularization& reg,
                                          CandidateCount& out) noexcept {
  const Scan s = scan_of(reg, in.g, in.h, in.parent, in.beat);
  __m256d rg = _mm256_loadu_pd(b.sg);
  __m256d rh = _mm256_loadu_pd(b.sh);
  std::uint64_t candidates = 0;
  std::uint64_t greater = 0;
  count_positions(in, b.first, b.first + kScreenBlock, static_cast<int>(b.scans), s, rg, rh, candidates, greater);
  out.candidates += candidates;
  out.greater += greater;
}

}  // namespace tarnvelde::tree::builder::online

#endif
