#include "tree/builder/scan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "error/internal.hpp"
#include "text/cat.hpp"
#include "util/once_value.hpp"

namespace tarnvelde::tree::builder {

namespace {

// Two-lane vectors. Every operation is element-wise and IEEE, so a lane
// computes exactly what the scalar code computes for the same inputs.
using v2d = double __attribute__((vector_size(16)));
using v2f = float __attribute__((vector_size(8)));
using v2l = std::int64_t __attribute__((vector_size(16)));
using v2i = std::int32_t __attribute__((vector_size(8)));
using v4i = std::int32_t __attribute__((vector_size(16)));

constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kSignBit = std::int64_t(0x8000000000000000ull);
constexpr v2l kSignBits = {kSignBit, kSignBit};

inline v2d splat(double x) noexcept { return v2d{x, x}; }
inline v2f splat_f(float x) noexcept { return v2f{x, x}; }

inline v2d load_bin(const HistogramBin& b) noexcept {
  v2d v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}
inline HistogramBin to_bin(v2d v) noexcept { return HistogramBin{v[0], v[1]}; }

inline v2d abs2(v2d x) noexcept {
  return reinterpret_cast<v2d>(reinterpret_cast<v2l>(x) & ~kSignBits);
}

// Lane-wise m ? a : b for all-ones / all-zeros masks, as bit operations.
inline v2d select(v2l m, v2d a, v2d b) noexcept {
  return reinterpret_cast<v2d>((m & reinterpret_cast<v2l>(a)) | (~m & reinterpret_cast<v2l>(b)));
}
inline v2f select(v2i m, v2f a, v2f b) noexcept {
  return reinterpret_cast<v2f>((m & reinterpret_cast<v2i>(a)) | (~m & reinterpret_cast<v2i>(b)));
}

// A 64-bit lane mask as a 32-bit lane mask (both halves of a lane are equal).
inline v2i narrow(v2l m) noexcept {
  const v4i x = reinterpret_cast<v4i>(m);
  return __builtin_shufflevector(x, x, 0, 2);
}

// Backward candidates count only when the matrix has missing values and the
// bins' total differs from the node's sums (NaN counts as different).
inline bool considers_backward(bool no_missing, double total_grad, double total_hess,
                               double node_grad, double node_hess) noexcept {
  return !no_missing && (total_grad != node_grad || total_hess != node_hess);
}

// ---------------------------------------------------------------------------
// The blocked kernel: evaluate_split's formula, two candidates per vector.

struct ExactConstants {
  v2d lambda;
  v2d alpha;
  v2d neg_alpha;
  v2d two_alpha;
  v2d mcw;
  v2d mds;          // max_delta_step
  v2l mds_on;       // all ones when max_delta_step != 0
  v2l abs_mds_bits; // |max_delta_step|
  v2f lower;        // the bounds rounded to f32
  v2f upper;
  v2f parent_gain;

  explicit ExactConstants(const EvaluationContext& c) noexcept {
    const SplitParams& p = c.params;
    lambda = splat(p.reg_lambda);
    alpha = splat(p.reg_alpha);
    neg_alpha = splat(-p.reg_alpha);
    two_alpha = splat(2.0 * p.reg_alpha);
    mcw = splat(p.min_child_weight);
    mds = splat(p.max_delta_step);
    const std::int64_t on = p.max_delta_step != 0.0 ? -1 : 0;
    mds_on = v2l{on, on};
    const std::int64_t abs_bits = std::bit_cast<std::int64_t>(std::fabs(p.max_delta_step));
    abs_mds_bits = v2l{abs_bits, abs_bits};
    lower = splat_f(static_cast<float>(c.lower));
    upper = splat_f(static_cast<float>(c.upper));
    parent_gain = splat_f(c.parent_gain);
  }
};

// -soft_threshold(G)/(H + lambda), limited by max_delta_step, rounded to f32
// and clamped to the f32 bounds. `Plain`: alpha = max_delta_step = 0 and
// unbounded, where the soft threshold keeps G (0 for a zero or NaN G) and
// neither limit can change the weight.
template <bool Plain>
[[gnu::always_inline]] inline v2f exact_weight(v2d g, v2d h, const ExactConstants& c) noexcept {
  const v2d zero = splat(0.0);
  if constexpr (Plain) {
    const v2l nonzero = (g > zero) | (g < zero);
    const v2d soft = reinterpret_cast<v2d>(nonzero & reinterpret_cast<v2l>(g));
    return __builtin_convertvector(-soft / (h + c.lambda), v2f);
  } else {
    const v2d soft = g > c.alpha ? g - c.alpha : (g < c.neg_alpha ? g + c.alpha : zero);
    v2d w = -soft / (h + c.lambda);
    const v2l wbits = reinterpret_cast<v2l>(w);
    const v2l clip = (abs2(w) > c.mds) & c.mds_on;
    const v2d limited = reinterpret_cast<v2d>((wbits & kSignBits) | c.abs_mds_bits);
    w = select(clip, limited, w);
    const v2f wf = __builtin_convertvector(w, v2f);
    return wf < c.lower ? c.lower : (wf > c.upper ? c.upper : wf);
  }
}

// (H + lambda) * f32(w*w) + 2G * w + 2 alpha * |w|, left to right in f64,
// rounded to f32.
[[gnu::always_inline]] inline v2f exact_term(v2d g, v2d h, v2f wf,
                                             const ExactConstants& c) noexcept {
  const v2d w = __builtin_convertvector(wf, v2d);
  const v2d q = __builtin_convertvector(wf * wf, v2d);
  const v2d a = (h + c.lambda) * q;
  const v2d b = (splat(2.0) * g) * w;
  const v2d t = c.two_alpha * abs2(w);
  return __builtin_convertvector((a + b) + t, v2f);
}

// The gains of two candidates; -inf where evaluate_split finds the candidate
// invalid.
template <int Dir, bool Plain>
[[gnu::always_inline]] inline v2f exact_gains(v2d lg, v2d lh, v2d rg, v2d rh,
                                              const ExactConstants& c) noexcept {
  const v2d zero = splat(0.0);
  const v2l valid = (rh >= c.mcw) & (lh > zero) & (rh > zero) & (lh >= c.mcw);
  const v2f wl = exact_weight<Plain>(lg, lh, c);
  const v2f wr = exact_weight<Plain>(rg, rh, c);
  v2i ok = narrow(valid);
  if constexpr (Dir > 0) {
    ok &= (wl <= wr);
  } else if constexpr (Dir < 0) {
    ok &= (wl >= wr);
  }
  const v2f tl = exact_term(lg, lh, wl, c);
  const v2f tr = exact_term(rg, rh, wr, c);
  const v2f gain = (-tr - tl) - c.parent_gain;
  return select(ok, gain, splat_f(-kInfF));
}

// The best candidate so far.
struct Best {
  float gain = -kInfF;
  bool found = false;
  double left_grad = 0.0;
  double left_hess = 0.0;
  double right_grad = 0.0;
  double right_hess = 0.0;
  std::uint8_t default_left = 0;
  NumericRule rule;

  SplitCandidate result() const noexcept {
    SplitCandidate out;
    if (!found) {
      out.status = 0;
      return out;
    }
    out.status = 1;
    out.gain = gain;
    out.left_grad = left_grad;
    out.left_hess = left_hess;
    out.right_grad = right_grad;
    out.right_hess = right_hess;
    out.default_left = default_left;
    out.rule = rule;
    return out;
  }
};

inline SplitCandidate nan_gain() noexcept {
  SplitCandidate out;
  out.status = 2;
  return out;
}

// The rule of backward candidate j of n (the last j+1 bins right).
inline NumericRule backward_rule(std::uint64_t first_bin, std::size_t n, std::size_t j) noexcept {
  if (j + 1 == n) return NumericRule::missing_only(first_bin);
  return NumericRule::bin_threshold(first_bin + (n - 2 - j));
}

// Gains of one block: the running sums s (sg, sh) are one child, node - s
// the other; `Forward` says which is left.
template <int Dir, bool Plain, bool Forward>
inline void block_gains(const double* sg, const double* sh, std::size_t len, v2d ng, v2d nh,
                        const ExactConstants& c, float* gains) noexcept {
  std::size_t i = 0;
  for (; i + 2 <= len; i += 2) {
    v2d g;
    v2d h;
    std::memcpy(&g, sg + i, sizeof g);
    std::memcpy(&h, sh + i, sizeof h);
    const v2d og = ng - g;
    const v2d oh = nh - h;
    const v2f r = Forward ? exact_gains<Dir, Plain>(g, h, og, oh, c)
                          : exact_gains<Dir, Plain>(og, oh, g, h, c);
    gains[i] = r[0];
    gains[i + 1] = r[1];
  }
  if (i < len) {
    const v2d g = splat(sg[i]);
    const v2d h = splat(sh[i]);
    const v2d og = ng - g;
    const v2d oh = nh - h;
    const v2f r = Forward ? exact_gains<Dir, Plain>(g, h, og, oh, c)
                          : exact_gains<Dir, Plain>(og, oh, g, h, c);
    gains[i] = r[0];
  }
}

template <int Dir, bool Plain>
SplitCandidate blocked(std::span<const HistogramBin> bins, std::uint64_t first_bin,
                       double node_grad, double node_hess, bool no_missing,
                       const EvaluationContext& context) noexcept {
  const ExactConstants c(context);
  const std::size_t n = bins.size();
  const v2d ng = splat(node_grad);
  const v2d nh = splat(node_hess);
  alignas(16) double sg[kScanBlock];
  alignas(16) double sh[kScanBlock];
  alignas(16) float gains[kScanBlock];
  Best best;

  v2d run = splat(0.0);
  for (std::size_t base = 0; base < n; base += kScanBlock) {
    const std::size_t len = std::min(kScanBlock, n - base);
    for (std::size_t i = 0; i < len; ++i) {
      run += load_bin(bins[base + i]);
      sg[i] = run[0];
      sh[i] = run[1];
    }
    block_gains<Dir, Plain, true>(sg, sh, len, ng, nh, c, gains);
    for (std::size_t i = 0; i < len; ++i) {
      const float g = gains[i];
      if (!(g <= best.gain)) [[unlikely]] {
        if (g != g) return nan_gain();
        if (g == kInfF) continue;
        best.gain = g;
        best.found = true;
        best.left_grad = sg[i];
        best.left_hess = sh[i];
        best.right_grad = node_grad - sg[i];
        best.right_hess = node_hess - sh[i];
        best.default_left = 0;
        best.rule = NumericRule::bin_threshold(first_bin + base + i);
      }
    }
  }
  if (!considers_backward(no_missing, run[0], run[1], node_grad, node_hess)) return best.result();

  run = splat(0.0);
  for (std::size_t base = 0; base < n; base += kScanBlock) {
    const std::size_t len = std::min(kScanBlock, n - base);
    for (std::size_t j = 0; j < len; ++j) {
      run += load_bin(bins[n - 1 - (base + j)]);
      sg[j] = run[0];
      sh[j] = run[1];
    }
    block_gains<Dir, Plain, false>(sg, sh, len, ng, nh, c, gains);
    for (std::size_t j = 0; j < len; ++j) {
      const float g = gains[j];
      if (!(g <= best.gain)) [[unlikely]] {
        if (g != g) return nan_gain();
        if (g == kInfF) continue;
        best.gain = g;
        best.found = true;
        best.left_grad = node_grad - sg[j];
        best.left_hess = node_hess - sh[j];
        best.right_grad = sg[j];
        best.right_hess = sh[j];
        best.default_left = 1;
        best.rule = backward_rule(first_bin, n, base + j);
      }
    }
  }
  return best.result();
}

// ---------------------------------------------------------------------------
// The vectorised kernel's common steps.

// The smallest and largest H over the prefix sums (and the suffix sums when
// they were formed), NaN ignored. With every bin's H >= 0 both runs never
// decrease, so their ends are the extremes.
inline void hess_range(const HistogramBin* sums, std::size_t n, bool backward, bool nonneg,
                       double& min_h, double& max_h) noexcept {
  min_h = kInf;
  max_h = -kInf;
  if (n == 0) return;
  if (nonneg) {
    min_h = sums[0].hess_sum;
    max_h = sums[n - 1].hess_sum;
    if (backward) {
      min_h = std::min(min_h, sums[n].hess_sum);
      max_h = std::max(max_h, sums[2 * n - 1].hess_sum);
    }
    return;
  }
  const std::size_t count = backward ? 2 * n : n;
  for (std::size_t i = 0; i < count; ++i) {
    const double h = sums[i].hess_sum;
    min_h = h < min_h ? h : min_h;
    max_h = h > max_h ? h : max_h;
  }
}

using detail::Screening;

// One feature of a pass: its bins and the lane for its sums and gains.
struct PassFeature {
  std::span<const HistogramBin> bins;
  ScanLane* lane = nullptr;
};

struct PassResult {
  Screening screening;
  PrefixTotals totals;  // of the forward pass
};

// One running sum over a feature's bins: forward (bin k at step k, sums at
// lane positions 0 ..) or backward (bin n-1-k, sums at n ..).
template <bool Backward>
struct Chain {
  const HistogramBin* bins;
  std::size_t n;
  HistogramBin* out;
  v2d run = splat(0.0);
  v2l nonneg = {-1, -1};  // lane 1: every H so far >= 0 (NaN fails)

  explicit Chain(const PassFeature& f) noexcept
      : bins(f.bins.data()),
        n(f.bins.size()),
        out(f.lane->prefix.data() + (Backward ? f.bins.size() : 0)) {}

  void step(std::size_t k) noexcept {
    const v2d b = load_bin(bins[Backward ? n - 1 - k : k]);
    if constexpr (!Backward) nonneg &= b >= splat(0.0);
    run += b;
    out[k] = to_bin(run);
  }
  PrefixTotals totals() const noexcept { return PrefixTotals{run[0], run[1], nonneg[1] != 0}; }
};

// The chains of one feature, or of two side by side (step k of each in one
// loop, then the rest of the longer one).
template <bool Backward>
void chain_passes(const PassFeature* a, const PassFeature* b, PassResult* ra,
                  PassResult* rb) noexcept {
  Chain<Backward> x(*a);
  std::size_t k = 0;
  if (b != nullptr) {
    Chain<Backward> y(*b);
    const std::size_t both = std::min(x.n, y.n);
    for (; k < both; ++k) {
      x.step(k);
      y.step(k);
    }
    for (std::size_t i = k; i < y.n; ++i) y.step(i);
    rb->totals = y.totals();
  }
  for (; k < x.n; ++k) x.step(k);
  ra->totals = x.totals();
}

// The forward and the backward chains of one feature, or of two side by
// side: four independent running sums per step instead of two, each formed
// exactly as chain_passes forms it.
inline void both_chains(const PassFeature* a, const PassFeature* b, PassResult* ra,
                        PassResult* rb) noexcept {
  Chain<false> xf(*a);
  Chain<true> xb(*a);
  std::size_t k = 0;
  if (b != nullptr) {
    Chain<false> yf(*b);
    Chain<true> yb(*b);
    const std::size_t both = std::min(xf.n, yf.n);
    for (; k < both; ++k) {
      xf.step(k);
      xb.step(k);
      yf.step(k);
      yb.step(k);
    }
    for (std::size_t i = k; i < yf.n; ++i) {
      yf.step(i);
      yb.step(i);
    }
    rb->totals = yf.totals();
  }
  for (; k < xf.n; ++k) {
    xf.step(k);
    xb.step(k);
  }
  ra->totals = xf.totals();
}

// The passes of one feature (b null, rb untouched) or of two screened with
// the same node inputs: their running sums side by side in one loop, then
// the screening of each. Forward: the prefix sums and their gains at lane
// positions 0 .. n-1, the totals and all_hess_nonneg. Backward: the suffix
// sums and their gains at n .. 2n-1.
template <bool Backward, auto Screen>
void passes_with(const PassFeature* a, const PassFeature* b, const detail::ScreenInputs& in,
                 PassResult* ra, PassResult* rb) noexcept {
  chain_passes<Backward>(a, b, ra, rb);
  const std::size_t na = Backward ? a->bins.size() : 0;
  ra->screening = Screen(a->lane->prefix.data() + na, a->lane->gains.data() + na,
                         a->bins.size(), in);
  if (b != nullptr) {
    const std::size_t nb = Backward ? b->bins.size() : 0;
    rb->screening = Screen(b->lane->prefix.data() + nb, b->lane->gains.data() + nb,
                           b->bins.size(), in);
  }
}

// The kernels of one variant of the vectorised scan.
struct GenericKernels {
  static constexpr auto screen = detail::screen_generic;
  static constexpr auto hot = detail::hot_chunks_generic;
  static constexpr auto forward = passes_with<false, detail::screen_generic>;
  static constexpr auto backward = passes_with<true, detail::screen_generic>;
};

#if defined(__x86_64__)
struct Avx2Kernels {
  static constexpr auto screen = detail::screen_avx2;
  static constexpr auto hot = detail::hot_chunks_avx2;
  static constexpr auto forward = passes_with<false, detail::screen_avx2>;
  static constexpr auto backward = passes_with<true, detail::screen_avx2>;
};

struct Avx512Kernels {
  static constexpr auto screen = detail::screen_avx512;
  static constexpr auto hot = detail::hot_chunks_avx2;
  static constexpr auto forward = passes_with<false, detail::screen_avx512>;
  static constexpr auto backward = passes_with<true, detail::screen_avx512>;
};
#endif

inline SplitCandidate gave_up() noexcept { return SplitCandidate{}; }

inline void check_lane(std::size_t n) {
  if (2 * n > kScanLaneEntries) [[unlikely]]
    error::internal_failure(text::cat("a scan lane holds ", kScanLaneEntries,
                                      " entries but a feature of ", n, " bins needs ", 2 * n));
}

inline detail::ScreenInputs screen_inputs(double node_grad, double node_hess,
                                          const EvaluationContext& context) noexcept {
  return detail::ScreenInputs{node_grad, node_hess, context.params.reg_lambda,
                              context.params.min_child_weight, context.parent_gain};
}

// The vectorised kernel after the screening: the error bound, the threshold
// and the confirmation of the candidates near the maximum. The lane holds
// the prefix sums and gains, and the suffix ones when `backward`.
//
// `floor` is the exact gain of a candidate of another feature that the
// caller will offer the node before this one's can matter: when the bound
// shows that every exact gain of this feature lies strictly below it, the
// feature can neither beat it nor tie with it, and no candidate is confirmed
// (status 0).
template <class K>
SplitCandidate finish(std::size_t n, std::uint64_t first_bin, double node_grad, double node_hess,
                      const EvaluationContext& context, ScanLane& lane, bool all_hess_nonneg,
                      bool backward, const Screening& screened, float floor = -kInfF) {
  if (screened.non_finite) return gave_up();
  const float t = screened.max;
  if (t == -kInfF) {
    SplitCandidate none;
    none.status = 0;
    return none;
  }
  const HistogramBin* sums = lane.prefix.data();
  const float* gains = lane.gains.data();
  const std::size_t count = backward ? 2 * n : n;

  // Error bound of the screening against the exact gains.
  double min_h = 0.0;
  double max_h = 0.0;
  hess_range(sums, n, backward, all_hess_nonneg, min_h, max_h);
  const double far = node_hess - min_h;
  const double m = (far > max_h ? far : max_h) + context.params.reg_lambda;
  const double pg = static_cast<double>(context.parent_gain);
  const double td = static_cast<double>(t);
  double s = std::fabs(pg) + (pg + td);
  s = s > 0.0 ? s : 0.0;
  if (!(m < 1e30) || !(s < 1e30)) return gave_up();
  const double err = s * 0x1p-17 + (2.0 * m + 1.0) * 0x1p-144;
  const double thr = td - 2.0 * err;
  // Every exact gain is within err of its screening gain, so at most td +
  // err; twice the margin covers the rounding of the bound itself.
  if (td + 2.0 * err < static_cast<double>(floor)) {
    SplitCandidate none;
    none.status = 0;
    return none;
  }
  const float thr32 = detail::f32_at_or_below(thr);

  // Confirmation: only the candidates within the bound of the maximum can
  // be the exact best.
  Best best;
  std::uint16_t entries[kScanLaneEntries / 16];
  std::uint32_t hot = K::hot(gains, count, thr32, entries);
  while (hot != 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::countr_zero(hot));
    hot &= hot - 1;
    for (std::uint32_t e16 = entries[chunk]; e16 != 0; e16 &= e16 - 1) {
      const std::size_t i = chunk * 16 + static_cast<std::size_t>(std::countr_zero(e16));
      if (!(static_cast<double>(gains[i]) >= thr)) continue;
      const HistogramBin x = sums[i];
      const HistogramBin other{node_grad - x.grad_sum, node_hess - x.hess_sum};
      const bool fwd = i < n;
      const HistogramBin& left = fwd ? x : other;
      const HistogramBin& right = fwd ? other : x;
      const SplitEvaluation e =
          evaluate_split(context, left.grad_sum, left.hess_sum, right.grad_sum, right.hess_sum);
      if (!e.valid) continue;
      if (e.gain != e.gain) return nan_gain();
      if (!(e.gain > best.gain) || e.gain == kInfF) continue;
      best.gain = e.gain;
      best.found = true;
      best.left_grad = left.grad_sum;
      best.left_hess = left.hess_sum;
      best.right_grad = right.grad_sum;
      best.right_hess = right.hess_sum;
      best.default_left = fwd ? 0 : 1;
      best.rule = fwd ? NumericRule::bin_threshold(first_bin + i)
                      : backward_rule(first_bin, n, i - n);
    }
  }
  return best.result();
}

// scan_bins_vectorised on the kernels K: the lane holds the prefix sums.
template <class K>
SplitCandidate vectorised(std::span<const HistogramBin> bins, std::uint64_t first_bin,
                          double node_grad, double node_hess, bool no_missing,
                          const EvaluationContext& context, ScanLane& lane,
                          const PrefixTotals& totals) {
  const std::size_t n = bins.size();
  check_lane(n);
  HistogramBin* sums = lane.prefix.data();
  const bool backward =
      considers_backward(no_missing, totals.grad, totals.hess, node_grad, node_hess);
  if (backward) {
    v2d run = splat(0.0);
    for (std::size_t j = 0; j < n; ++j) {
      run += load_bin(bins[n - 1 - j]);
      sums[n + j] = to_bin(run);
    }
  }
  const Screening screened = K::screen(sums, lane.gains.data(), backward ? 2 * n : n,
                                       screen_inputs(node_grad, node_hess, context));
  return finish<K>(n, first_bin, node_grad, node_hess, context, lane, totals.all_hess_nonneg,
                   backward, screened);
}

inline void merge(Screening& into, const Screening& more) noexcept {
  into.max = more.max > into.max ? more.max : into.max;
  into.non_finite = into.non_finite || more.non_finite;
}

// The vectorised kernel over one qualifying feature, or a pair of the same
// node: the forward passes of both, then the backward passes of those whose
// backward candidates count, then each one's finish.
//
// With `floor` set, each finish skips a feature whose gains all lie below
// *floor, and a confirmed candidate raises *floor to its gain.
template <class K>
void pair_scan(const FeatureScan& a, ScanLane& la, const FeatureScan* b, ScanLane* lb,
               SplitCandidate* out, float* floor = nullptr) {
  auto raise = [floor](const SplitCandidate& c) {
    if (floor != nullptr && c.status == 1 && c.gain > *floor) *floor = c.gain;
  };
  auto at = [floor] { return floor != nullptr ? *floor : -kInfF; };
  check_lane(a.bins.size());
  if (b != nullptr) check_lane(b->bins.size());
  const detail::ScreenInputs in = screen_inputs(a.node_grad, a.node_hess, a.context);
  const PassFeature pa{a.bins, &la};
  const PassFeature pb{b != nullptr ? b->bins : std::span<const HistogramBin>{}, lb};
  PassResult ra;
  PassResult rb;
  const std::size_t na = a.bins.size();
  const std::size_t nb = b != nullptr ? b->bins.size() : 0;
  if (!a.no_missing && (b == nullptr || !b->no_missing)) {
    // Backward candidates are likely to count: the suffix sums are formed
    // beside the prefix sums, and screened where they count.
    both_chains(&pa, b != nullptr ? &pb : nullptr, &ra, &rb);
    ra.screening = K::screen(la.prefix.data(), la.gains.data(), na, in);
    if (b != nullptr) rb.screening = K::screen(lb->prefix.data(), lb->gains.data(), nb, in);
    const bool back_a = considers_backward(false, ra.totals.grad, ra.totals.hess, a.node_grad,
                                           a.node_hess);
    const bool back_b = b != nullptr && considers_backward(false, rb.totals.grad, rb.totals.hess,
                                                           b->node_grad, b->node_hess);
    if (back_a)
      merge(ra.screening, K::screen(la.prefix.data() + na, la.gains.data() + na, na, in));
    if (back_b)
      merge(rb.screening, K::screen(lb->prefix.data() + nb, lb->gains.data() + nb, nb, in));
    out[0] = finish<K>(na, a.first_bin, a.node_grad, a.node_hess, a.context, la,
                       ra.totals.all_hess_nonneg, back_a, ra.screening, at());
    raise(out[0]);
    if (b != nullptr) {
      out[1] = finish<K>(nb, b->first_bin, b->node_grad, b->node_hess, b->context, *lb,
                         rb.totals.all_hess_nonneg, back_b, rb.screening, at());
      raise(out[1]);
    }
    return;
  }
  K::forward(&pa, b != nullptr ? &pb : nullptr, in, &ra, &rb);
  const bool back_a = considers_backward(a.no_missing, ra.totals.grad, ra.totals.hess,
                                         a.node_grad, a.node_hess);
  const bool back_b = b != nullptr && considers_backward(b->no_missing, rb.totals.grad,
                                                         rb.totals.hess, b->node_grad,
                                                         b->node_hess);
  if (back_a || back_b) {
    PassResult xa;
    PassResult xb;
    K::backward(back_a ? &pa : &pb, back_a && back_b ? &pb : nullptr, in, back_a ? &xa : &xb,
                &xb);
    if (back_a) merge(ra.screening, xa.screening);
    if (back_b) merge(rb.screening, xb.screening);
  }
  out[0] = finish<K>(a.bins.size(), a.first_bin, a.node_grad, a.node_hess, a.context, la,
                     ra.totals.all_hess_nonneg, back_a, ra.screening, at());
  raise(out[0]);
  if (b != nullptr) {
    out[1] = finish<K>(b->bins.size(), b->first_bin, b->node_grad, b->node_hess, b->context, *lb,
                       rb.totals.all_hess_nonneg, back_b, rb.screening, at());
    raise(out[1]);
  }
}

// The variants on the processor's widest kernels.
SplitCandidate vectorised_here(std::span<const HistogramBin> bins, std::uint64_t first_bin,
                               double node_grad, double node_hess, bool no_missing,
                               const EvaluationContext& context, ScanLane& lane,
                               const PrefixTotals& totals) {
#if defined(__x86_64__)
  if (detail::avx512_available())
    return vectorised<Avx512Kernels>(bins, first_bin, node_grad, node_hess, no_missing, context,
                                     lane, totals);
  if (detail::avx2_available())
    return vectorised<Avx2Kernels>(bins, first_bin, node_grad, node_hess, no_missing, context,
                                   lane, totals);
#endif
  return vectorised<GenericKernels>(bins, first_bin, node_grad, node_hess, no_missing, context,
                                    lane, totals);
}

void pair_here(const FeatureScan& a, ScanLane& la, const FeatureScan* b, ScanLane* lb,
               SplitCandidate* out, float* floor = nullptr) {
#if defined(__x86_64__)
  if (detail::avx512_available()) return pair_scan<Avx512Kernels>(a, la, b, lb, out, floor);
  if (detail::avx2_available()) return pair_scan<Avx2Kernels>(a, la, b, lb, out, floor);
#endif
  pair_scan<GenericKernels>(a, la, b, lb, out, floor);
}

bool detect_avx2() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool detect_avx512() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

// The feature's global bin range [begin, end), checked against the cuts and
// the histogram.
struct ScanBins {
  std::uint64_t begin;
  std::uint64_t end;
};

ScanBins feature_bins(const NodeScanInputs& node, std::uint32_t feature) {
  TARNVELDE_ASSERT(node.cuts != nullptr, "node scan inputs without cuts");
  const auto& offsets = node.cuts->feature_offsets;
  error::check_index(feature, offsets.empty() ? 0 : offsets.size() - 1);
  const std::uint64_t begin = offsets[feature];
  const std::uint64_t end = offsets[feature + 1];
  if (end < begin) [[unlikely]]
    error::internal_failure(text::cat("the bin offsets of feature ", feature, " decrease: ", begin,
                                      " then ", end));
  if (end > node.histogram.size()) [[unlikely]]
    error::internal_failure(text::cat("feature ", feature, " owns bins up to ", end,
                                      " but the histogram holds ", node.histogram.size()));
  return {begin, end};
}

}  // namespace

// ---------------------------------------------------------------------------

namespace detail {

Screening screen_generic(const HistogramBin* sums, float* gains, std::size_t count,
                         const ScreenInputs& in) noexcept {
  const v2d ng = splat(in.node_grad);
  const v2d nh = splat(in.node_hess);
  const v2d lam = splat(in.reg_lambda);
  const v2d mcw = splat(in.min_child_weight);
  const v2d zero = splat(0.0);
  const v2f pg = splat_f(in.parent_gain);
  const v2f ninf = splat_f(-kInfF);
  const v2f fmax = splat_f(std::numeric_limits<float>::max());
  v2f vmax = ninf;
  v2i bad = {0, 0};
  // One pair of candidates: x and node - x are the two children.
  auto two = [&](v2d g, v2d h) {
    const v2d og = ng - g;
    const v2d oh = nh - h;
    const v2l valid = (h >= mcw) & (h > zero) & (oh >= mcw) & (oh > zero);
    const v2f gx = __builtin_convertvector(g, v2f);
    const v2f dx = __builtin_convertvector(h + lam, v2f);
    const v2f go = __builtin_convertvector(og, v2f);
    const v2f dox = __builtin_convertvector(oh + lam, v2f);
    // node - x + x: for a forward entry right + left, for a backward one
    // left + right; f32 addition commutes, so both orders give these bits.
    const v2f s = ((go / dox) * go + (gx / dx) * gx) - pg;
    return select(narrow(valid), s, ninf);
  };
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const v2d a = load_bin(sums[i]);
    const v2d b = load_bin(sums[i + 1]);
    const v2d g = __builtin_shuffle(a, b, v2l{0, 2});
    const v2d h = __builtin_shuffle(a, b, v2l{1, 3});
    const v2f s = two(g, h);
    gains[i] = s[0];
    gains[i + 1] = s[1];
    vmax = s > vmax ? s : vmax;
    bad |= !(s <= fmax);
  }
  if (i < count) {
    const v2f s = two(splat(sums[i].grad_sum), splat(sums[i].hess_sum));
    gains[i] = s[0];
    vmax[0] = s[0] > vmax[0] ? s[0] : vmax[0];
    bad[0] |= !(s[0] <= fmax[0]);
  }
  Screening out;
  out.max = vmax[0] > vmax[1] ? vmax[0] : vmax[1];
  out.non_finite = (bad[0] | bad[1]) != 0;
  return out;
}

std::uint32_t hot_chunks_generic(const float* gains, std::size_t count, float thr32,
                                 std::uint16_t* entries) noexcept {
  std::uint32_t mask = 0;
  for (std::size_t c = 0; c * 16 < count; ++c) {
    const std::size_t end = std::min(count, c * 16 + 16);
    std::uint32_t m = 0;
    for (std::size_t i = c * 16; i < end; ++i)
      m |= std::uint32_t{gains[i] >= thr32} << (i - c * 16);
    entries[c] = static_cast<std::uint16_t>(m);
    mask |= std::uint32_t{m != 0} << c;
  }
  return mask;
}

bool avx2_available() noexcept { return util::once_value<detect_avx2>(); }

bool avx512_available() noexcept { return util::once_value<detect_avx512>(); }

float f32_at_or_below(double x) noexcept {
  const float f = static_cast<float>(x);
  if (!(static_cast<double>(f) > x) || f == -kInfF) return f;  // NaN or not rounded up
  if (f == 0.0f) return -std::numeric_limits<float>::denorm_min();
  const std::uint32_t b = std::bit_cast<std::uint32_t>(f);
  return std::bit_cast<float>(f > 0.0f ? b - 1 : b + 1);
}

SplitCandidate scan_bins_vectorised_generic(std::span<const HistogramBin> bins,
                                            std::uint64_t first_bin, double node_grad,
                                            double node_hess, bool no_missing,
                                            const EvaluationContext& context, ScanLane& lane,
                                            const PrefixTotals& totals) {
  return vectorised<GenericKernels>(bins, first_bin, node_grad, node_hess, no_missing, context,
                                    lane, totals);
}

SplitCandidate scan_bins_vectorised_avx2(std::span<const HistogramBin> bins,
                                         std::uint64_t first_bin, double node_grad,
                                         double node_hess, bool no_missing,
                                         const EvaluationContext& context, ScanLane& lane,
                                         const PrefixTotals& totals) {
#if defined(__x86_64__)
  TARNVELDE_ASSERT(avx2_available(), "the AVX2 scan kernel needs a processor with AVX2");
  return vectorised<Avx2Kernels>(bins, first_bin, node_grad, node_hess, no_missing, context,
                                 lane, totals);
#else
  (void)bins, (void)first_bin, (void)node_grad, (void)node_hess, (void)no_missing;
  (void)context, (void)lane, (void)totals;
  error::internal_failure("the AVX2 scan kernel needs a processor with AVX2");
#endif
}

SplitCandidate scan_bins_vectorised_avx512(std::span<const HistogramBin> bins,
                                           std::uint64_t first_bin, double node_grad,
                                           double node_hess, bool no_missing,
                                           const EvaluationContext& context, ScanLane& lane,
                                           const PrefixTotals& totals) {
#if defined(__x86_64__)
  TARNVELDE_ASSERT(avx512_available(), "the AVX-512 scan kernel needs a processor with AVX-512");
  return vectorised<Avx512Kernels>(bins, first_bin, node_grad, node_hess, no_missing, context,
                                   lane, totals);
#else
  (void)bins, (void)first_bin, (void)node_grad, (void)node_hess, (void)no_missing;
  (void)context, (void)lane, (void)totals;
  error::internal_failure("the AVX-512 scan kernel needs a processor with AVX-512");
#endif
}

void scan_pair_generic(const FeatureScan& a, ScanLane& la, const FeatureScan* b, ScanLane* lb,
                        SplitCandidate* out) {
  pair_scan<GenericKernels>(a, la, b, lb, out);
}

void scan_pair_avx2(const FeatureScan& a, ScanLane& la, const FeatureScan* b, ScanLane* lb,
                     SplitCandidate* out) {
#if defined(__x86_64__)
  TARNVELDE_ASSERT(avx2_available(), "the AVX2 scan kernel needs a processor with AVX2");
  pair_scan<Avx2Kernels>(a, la, b, lb, out);
#else
  (void)a, (void)la, (void)b, (void)lb, (void)out;
  error::internal_failure("the AVX2 scan kernel needs a processor with AVX2");
#endif
}

void scan_pair_avx512(const FeatureScan& a, ScanLane& la, const FeatureScan* b, ScanLane* lb,
                       SplitCandidate* out) {
#if defined(__x86_64__)
  TARNVELDE_ASSERT(avx512_available(), "the AVX-512 scan kernel needs a processor with AVX-512");
  pair_scan<Avx512Kernels>(a, la, b, lb, out);
#else
  (void)a, (void)la, (void)b, (void)lb, (void)out;
  error::internal_failure("the AVX-512 scan kernel needs a processor with AVX-512");
#endif
}

}  // namespace detail

// ---------------------------------------------------------------------------

bool qualifies_for_vectorised(const FeatureScan& scan) noexcept {
  const EvaluationContext& c = scan.context;
  const SplitParams& p = c.params;
  return scan.bins.size() <= kVectorisedMaxBins && c.monotone == 0 && c.lower == -kInf &&
         c.upper == kInf && p.reg_alpha == 0.0 && p.max_delta_step == 0.0 &&
         p.reg_lambda + p.min_child_weight >= 0.001 && std::isfinite(c.parent_gain);
}

PrefixTotals prefix_pass(std::span<const HistogramBin> bins, ScanLane& lane) noexcept {
  const std::size_t n = bins.size();
  TARNVELDE_ASSERT(n <= kScanLaneEntries, "a prefix pass beyond the scan lane");
  HistogramBin* out = lane.prefix.data();
  v2d run = splat(0.0);
  v2l nonneg = {-1, -1};  // lane 1: every H so far >= 0 (NaN fails)
  for (std::size_t k = 0; k < n; ++k) {
    const v2d b = load_bin(bins[k]);
    nonneg &= b >= splat(0.0);
    run += b;
    out[k] = to_bin(run);
  }
  return PrefixTotals{run[0], run[1], nonneg[1] != 0};
}

SplitCandidate scan_bins_blocked(std::span<const HistogramBin> bins, std::uint64_t first_bin,
                                 double node_grad, double node_hess, bool no_missing,
                                 const EvaluationContext& context) noexcept {
  if (context.monotone > 0)
    return blocked<1, false>(bins, first_bin, node_grad, node_hess, no_missing, context);
  if (context.monotone < 0)
    return blocked<-1, false>(bins, first_bin, node_grad, node_hess, no_missing, context);
  const SplitParams& p = context.params;
  if (p.reg_alpha == 0.0 && p.max_delta_step == 0.0 && context.lower == -kInf &&
      context.upper == kInf)
    return blocked<0, true>(bins, first_bin, node_grad, node_hess, no_missing, context);
  return blocked<0, false>(bins, first_bin, node_grad, node_hess, no_missing, context);
}

SplitCandidate scan_bins_vectorised(std::span<const HistogramBin> bins, std::uint64_t first_bin,
                                    double node_grad, double node_hess, bool no_missing,
                                    const EvaluationContext& context, ScanLane& lane,
                                    const PrefixTotals& totals) {
  return vectorised_here(bins, first_bin, node_grad, node_hess, no_missing, context, lane, totals);
}

FeatureScan NodeScanInputs::feature_scan(std::uint32_t feature) const {
  const ScanBins r = feature_bins(*this, feature);
  FeatureScan scan;
  scan.bins = histogram.subspan(r.begin, r.end - r.begin);
  scan.first_bin = r.begin;
  scan.context.params = params;
  scan.context.lower = lower;
  scan.context.upper = upper;
  scan.context.parent_gain = parent_gain;
  scan.context.monotone = feature < monotone.size() ? monotone[feature] : 0;
  scan.node_grad = node_grad;
  scan.node_hess = node_hess;
  scan.no_missing = no_missing;
  return scan;
}

namespace {

inline SplitCandidate or_blocked(const SplitCandidate& r, const FeatureScan& s) {
  if (r.status != -1) return r;
  return scan_bins_blocked(s.bins, s.first_bin, s.node_grad, s.node_hess, s.no_missing,
                           s.context);
}

}  // namespace

SplitCandidate scan_single_feature(const FeatureScan& scan, ScanLane& lane) {
  if (!qualifies_for_vectorised(scan)) {
    return scan_bins_blocked(scan.bins, scan.first_bin, scan.node_grad, scan.node_hess,
                             scan.no_missing, scan.context);
  }
  SplitCandidate r;
  pair_here(scan, lane, nullptr, nullptr, &r);
  return or_blocked(r, scan);
}

void scan_feature_pairs(std::span<const std::uint32_t> features, const NodeScanInputs& node,
                        ScanScratch& scratch, std::span<SplitCandidate> slots) {
  TARNVELDE_ASSERT(node.cuts != nullptr, "node scan inputs without cuts");
  const data::QuantileCuts& cuts = *node.cuts;
  ScanLane& lane1 = scratch.lanes[0];
  ScanLane& lane2 = scratch.lanes[1];
  if (slots.size() < features.size()) [[unlikely]]
    error::index_out_of_bounds(features.size() - 1, slots.size());
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t waiting = kNone;
  // The largest gain confirmed so far: every slot confirmed here is offered
  // to the node, and a node's best gain never decreases, so a later feature
  // whose gains all lie below it cannot become the best.
  float floor = -kInfF;
  for (std::size_t i = 0; i < features.size(); ++i) {
    const std::uint32_t f = features[i];
    const ScanBins r = feature_bins(node, f);
    error::check_index(f, cuts.categorical.size());
    if (cuts.categorical[f] != 0 || r.end - r.begin < 2) continue;
    if (waiting == kNone) {
      waiting = i;
      continue;
    }
    const std::size_t first = waiting;
    waiting = kNone;
    const FeatureScan a = node.feature_scan(features[first]);
    const FeatureScan b = node.feature_scan(f);
    if (qualifies_for_vectorised(a) && qualifies_for_vectorised(b)) {
      SplitCandidate r[2];
      pair_here(a, lane1, &b, &lane2, r, &floor);
      slots[first] = or_blocked(r[0], a);
      slots[i] = or_blocked(r[1], b);
    } else {
      slots[first] = scan_single_feature(a, lane1);
      slots[i] = scan_single_feature(b, lane2);
    }
  }
  if (waiting != kNone) {
    const FeatureScan a = node.feature_scan(features[waiting]);
    if (qualifies_for_vectorised(a)) {
      SplitCandidate r;
      pair_here(a, lane1, nullptr, nullptr, &r, &floor);
      slots[waiting] = or_blocked(r, a);
    } else {
      slots[waiting] = scan_single_feature(a, lane1);
    }
  }
}

// ---------------------------------------------------------------------------

namespace {

// The calling thread's scratch, made on its first lease.
struct ThreadScanScratch {
  std::unique_ptr<ScanScratch> scratch;
  bool taken = false;
};

thread_local ThreadScanScratch t_scan_scratch;

}  // namespace

ScanScratchLease::ScanScratchLease() {
  ThreadScanScratch& own = t_scan_scratch;
  if (!own.taken) {
    if (!own.scratch) own.scratch = std::make_unique<ScanScratch>();
    own.taken = true;
    scratch_ = own.scratch.get();
  } else {
    fresh_ = std::make_unique<ScanScratch>();
    scratch_ = fresh_.get();
  }
}

ScanScratchLease::~ScanScratchLease() {
  if (!fresh_) t_scan_scratch.taken = false;
}

}  // namespace tarnvelde::tree::builder
