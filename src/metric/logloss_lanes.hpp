#pragma once
// The binary logloss terms a register at a time, and the logarithm over an
// array, on a lane type L (see log_lanes.hpp; L also supplies W lanes,
// load_f(const float*) -> D widening W floats, store(double*, D),
// blend(M, a, b) = a where M else b, ne_unordered(a, b) (true for NaN) and
// any(M), lane_bits(M)). Only for the instruction-set kernels.
//
// A term is what the scalar LoglossTerm gives for a 0/1 label, operation for
// operation: the logarithm's argument (p floored at 1e-16f for a nonzero
// label, else 1 - p floored at (double)1e-16f), its factor (-y or -(1 - y)),
// then (factor * log + 0) * w. Registers holding a soft label (both factors
// nonzero, a NaN label included) are left to the caller.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "metric/log_lanes.hpp"

namespace tarnvelde::metric::log_lanes {

// Elements per block: a block's registers are computed first, the few
// lanes that need std::log are called for after them (a call inside the
// register loop would spill every register the loop keeps), and the sums of
// one block overlap the registers of the next.
inline constexpr std::size_t kBlock = 128;

// The lanes of a block waiting for std::log: the position and, for a term,
// its weight, so (-1 * log + 0) * weight completes it.
struct Pending {
  std::size_t count = 0;
  std::size_t position[kBlock];
  double argument[kBlock];
  double weight[kBlock];
};

// Appends the flagged lanes of a register starting at `base`. A lane type
// with `append` does it without a branch (a mispredicted one would throw
// away the registers computed behind it); others take the lanes one by one.
template <class L, bool Weighted>
inline void add_pending(Pending& pending, typename L::M fallback, std::size_t base, typename L::D argument,
                        typename L::D weight) {
  if constexpr (requires { L::append(pending.argument, fallback, argument); }) {
    const std::size_t k = pending.count;
    L::append(pending.argument + k, fallback, argument);
    if constexpr (Weighted) L::append(pending.weight + k, fallback, weight);
    L::append_lanes(pending.position + k, fallback, base);
    pending.count = k + L::count(fallback);
  } else {
    if (!L::any(fallback)) return;
    alignas(64) double a[L::W];
    alignas(64) double w[L::W];
    L::store(a, argument);
    L::store(w, weight);
    unsigned lanes = L::lane_bits(fallback);
    while (lanes != 0) {
      const unsigned j = static_cast<unsigned>(__builtin_ctz(lanes));
      lanes &= lanes - 1;
      const std::size_t k = pending.count++;
      pending.position[k] = base + j;
      pending.argument[k] = a[j];
      pending.weight[k] = w[j];
    }
  }
}

// out[i] = std::log(x[i]) for i < n; returns how many took std::log itself.
template <class L>
inline std::size_t log_array(const double* x, std::size_t n, double* out) {
  std::size_t count = 0;
  std::size_t i = 0;
  const typename L::D one = L::set1(1.0);
  while (i + L::W <= n) {
    Pending pending;
    const std::size_t end = n - i < kBlock ? i + (n - i) / L::W * L::W : i + kBlock;
    for (std::size_t b = i; b < end; b += L::W) {
      const typename L::D v = L::load(x + b);
      typename L::M fallback;
      const typename L::D l = log<L>(v, fallback);
      L::store(out + b, l);
      add_pending<L, false>(pending, fallback, b - i, v, one);
    }
    for (std::size_t k = 0; k < pending.count; ++k) out[i + pending.position[k]] = std::log(pending.argument[k]);
    count += pending.count;
    i = end;
  }
  for (; i < n; ++i, ++count) out[i] = std::log(x[i]);
  return count;
}

// The weights of elements i .. i + W - 1 (w[e / stride] for element e; 1
// without weights).
template <class L>
inline typename L::D term_weights(const float* w, std::size_t stride, std::size_t i) {
  if (w == nullptr) return L::set1(1.0);
  if (stride == 1) return L::load_f(w + i);
  alignas(64) float lanes[L::W];
  for (std::size_t j = 0; j < L::W; ++j) lanes[j] = w[(i + j) / stride];
  return L::load_f(lanes);
}

// The terms of whole registers of elements from i, `count` (a multiple of
// W, at most kBlock) at most, into out[0 ..), stopping before a register
// holding a soft label; returns how many elements it did. The factor of a
// 0/1 label's one part is -1 either way (-y for y = 1, -(1 - y) for y = 0);
// without weights the product by 1 is left out, which changes no value.
template <class L, bool Weighted>
inline std::size_t block_terms(const float* p, const float* y, const float* w, std::size_t stride, std::size_t i,
                               std::size_t count, double* out) {
  using D = typename L::D;
  using M = typename L::M;
  const D zero = L::set1(0.0);
  const D one = L::set1(1.0);
  const D minus_one = L::set1(-1.0);
  const D eps = L::set1(static_cast<double>(1e-16f));
  Pending pending;
  std::size_t done = 0;
  for (; done < count; done += L::W) {
    const std::size_t e = i + done;
    const D label = L::load_f(y + e);
    const M positive = L::ne_unordered(label, zero);
    if (L::any(L::mask_and(positive, L::ne_unordered(one - label, zero)))) break;
    const D prediction = L::load_f(p + e);
    // max(eps, p) is p < eps ? eps : p (the f32 floor, exact in f64), and
    // likewise the f64 floor of 1 - p; a NaN stays NaN through both. Both
    // are at least 1e-16, as log<Floored> needs.
    const D floored_p = L::max(eps, prediction);
    const D floored_complement = L::max(eps, one - prediction);
    const D argument = L::blend(positive, floored_p, floored_complement);
    M fallback;
    const D l = log<L, true>(argument, fallback);
    const D unweighted = minus_one * l + zero;
    if constexpr (Weighted) {
      const D weight = term_weights<L>(w, stride, e);
      L::store(out + done, unweighted * weight);
      add_pending<L, true>(pending, fallback, done, argument, weight);
    } else {
      L::store(out + done, unweighted);
      add_pending<L, false>(pending, fallback, done, argument, one);
    }
  }
  for (std::size_t k = 0; k < pending.count; ++k) {
    const double unweighted = -1.0 * std::log(pending.argument[k]) + 0.0;
    out[pending.position[k]] = Weighted ? unweighted * pending.weight[k] : unweighted;
  }
  return done;
}

template <class L>
inline std::size_t block_terms(const float* p, const float* y, const float* w, std::size_t stride, std::size_t i,
                               std::size_t count, double* out) {
  return w != nullptr ? block_terms<L, true>(p, y, w, stride, i, count, out)
                      : block_terms<L, false>(p, y, w, stride, i, count, out);
}

// Terms of elements [lo, hi) into out[0 ..) a register at a time, up to the
// first register holding a soft label or with fewer than W elements left;
// returns the element reached.
template <class L>
inline std::size_t logloss_terms(const float* p, const float* y, const float* w, std::size_t stride,
                                 std::size_t lo, std::size_t hi, double* out) {
  std::size_t i = lo;
  while (hi - i >= L::W) {
    const std::size_t want = hi - i < kBlock ? (hi - i) / L::W * L::W : kBlock;
    const std::size_t done = block_terms<L>(p, y, w, stride, i, want, out + (i - lo));
    i += done;
    if (done < want) break;
  }
  return i;
}

// The same elements' terms added to `sum` and their weights to `total`, in
// element order, a block at a time: the additions of one block wait on each
// other while the next block's terms are computed. Without weights `total`
// is a whole count below 2^52 (it counts elements), so adding the count at
// once gives what adding 1 per element gives.
template <class L>
inline std::size_t logloss_sums(const float* p, const float* y, const float* w, std::size_t stride,
                                std::size_t lo, std::size_t hi, double& sum, double& total) {
  double s = sum;
  double t = total;
  alignas(64) double terms[kBlock];
  std::size_t i = lo;
  while (hi - i >= L::W) {
    const std::size_t want = hi - i < kBlock ? (hi - i) / L::W * L::W : kBlock;
    const std::size_t done = block_terms<L>(p, y, w, stride, i, want, terms);
    if (w != nullptr) {
      for (std::size_t j = 0; j < done; ++j) {
        s += terms[j];
        t += static_cast<double>(w[(i + j) / stride]);
      }
    } else {
      for (std::size_t j = 0; j < done; ++j) s += terms[j];
    }
    i += done;
    if (done < want) break;
  }
  if (w == nullptr) t += static_cast<double>(i - lo);
  sum = s;
  total = t;
  return i;
}

}  // namespace tarnvelde::metric::log_lanes
