#pragma once
// The binary logloss terms a register at a time, and the logarithm over an
// array, on a lane type L (see log_lanes.hpp; L also supplies W lanes,
// load_f(const float*) -> D widening W floats, load(const double*),
// store(double*, D), max(a, b) (b where either is NaN) and lane_bits(M)).
// Only for the instruction-set kernels.
//
// L::labels(const float* y, bool& soft) -> M gives, for W labels, the
// lanes whose label is 0, and sets `soft` when some label is neither 0 nor
// 1 (NaN included; 1 - y != 0 in doubles is y != 1 for a float y).
// L::masked_sub(src, M, a, b) is a - b where M, else src.
//
// A term is what the scalar LoglossTerm gives for a 0/1 label, operation for
// operation: the logarithm's argument (p floored at 1e-16f for a nonzero
// label, else 1 - p floored at (double)1e-16f), its factor (-y or -(1 - y)),
// then (factor * log + 0) * w. Registers holding a soft label (both factors
// nonzero, a NaN label included) are left to the caller.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "metric/log_lanes.hpp"

namespace tarnvelde::metric::log_lanes {

// Elements per block: a block's registers are computed first, then the few
// lanes that need std::log are called for, all in one loop (a call inside
// the register loop would spill every register the loop keeps), then the
// block's terms are added. The registers go through the two passes of the
// logarithm kPass elements at a time, and the sums kPass terms at a time.
inline constexpr std::size_t kBlock = 1024;
inline constexpr std::size_t kPass = 128;

// Which lanes of a block's registers wait for std::log: each register's
// flags as the bits of a byte, stored every register without a branch (a
// mispredicted one would throw away the registers computed behind it), and
// read back eight registers at a time.
template <class L>
struct Pending {
  static_assert(L::W <= 8 && kBlock / L::W % 8 == 0);
  unsigned char lanes[kBlock / L::W];

  void note(std::size_t reg, typename L::M fallback) { lanes[reg] = static_cast<unsigned char>(L::lane_bits(fallback)); }
  // f(e) for every flagged element e of the first `n` elements.
  template <class F>
  void each(std::size_t n, F&& f) const {
    const std::size_t regs = n / L::W;
    for (std::size_t base = 0; base < regs; base += 8) {
      std::uint64_t word;
      std::memcpy(&word, lanes + base, sizeof word);
      if (regs - base < 8) word &= (std::uint64_t{1} << (8 * (regs - base))) - 1;
      while (word != 0) {
        const auto bit = static_cast<unsigned>(__builtin_ctzll(word));
        f((base + bit / 8) * L::W + bit % 8);
        word &= word - 1;
      }
    }
  }
};

// out[i] = std::log(x[i]) for i < n; returns how many took std::log itself.
template <class L>
inline std::size_t log_array(const double* x, std::size_t n, double* out) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i + L::W <= n) {
    Pending<L> pending;
    const std::size_t end = n - i < kBlock ? i + (n - i) / L::W * L::W : i + kBlock;
    for (std::size_t b = i; b < end; b += L::W) {
      const typename L::D v = L::load(x + b);
      typename L::M fallback;
      const typename L::D l = log<L>(v, fallback);
      L::store(out + b, l);
      pending.note((b - i) / L::W, fallback);
    }
    pending.each(end - i, [&](std::size_t e) {
      out[i + e] = std::log(x[i + e]);
      ++count;
    });
    i = end;
  }
  for (; i < n; ++i, ++count) out[i] = std::log(x[i]);
  return count;
}

// s + t[0] + ... + t[n - 1] added in order, on the sum's grid (see
// ordered_sum.hpp): into `out` when every check passes, else false. L also
// supplies eq (ordered).
template <class L>
inline bool grid_sum(double s, const double* t, std::size_t n, double& out) {
  using D = typename L::D;
  if (!(s >= 1.0) || !(s <= 1.7976931348623157e308)) return false;
  const double base = std::bit_cast<double>(std::bit_cast<std::uint64_t>(s) & 0x7FF0000000000000);  // 2^e
  // Adding 1.5 2^e rounds a term below 2^(e-1) to the grid 2^(e-52) (the
  // sum stays in [2^e, 2^(e+1)]), and taking it away again is exact.
  const double magic = 1.5 * base;
  const double bound = 0.5 * base;
  const double tie = base * 0x1p-53;
  const D magic_v = L::set1(magic);
  const D bound_v = L::set1(bound);
  const D tie_v = L::set1(tie);
  const D zero = L::set1(0.0);
  const typename L::I abs_bits = L::set1i(0x7FFFFFFFFFFFFFFF);
  D acc = zero;
  unsigned bad = 0;
  std::size_t i = 0;
  for (; i + L::W <= n; i += L::W) {
    const D v = L::load(t + i);
    const D q = (v + magic_v) - magic_v;
    const D rest = L::from_bits(L::bits(v - q) & abs_bits);
    // Outside [0, bound) (NaN included) or a tie.
    const typename L::M outside = L::mask_or(L::not_le(zero, v), L::not_lt(v, bound_v));
    bad |= L::lane_bits(L::mask_or(outside, L::eq(rest, tie_v)));
    acc = acc + q;
  }
  // The rounded terms and their partial sums are multiples of the grid
  // below 2^(e+1) (checked below), so these additions are exact.
  alignas(64) double lanes[L::W];
  L::store(lanes, acc);
  double rounded = 0.0;
  for (std::size_t j = 0; j < L::W; ++j) rounded += lanes[j];
  for (; i < n; ++i) {
    const double v = t[i];
    const double q = (v + magic) - magic;
    const double rest = v - q;
    if (!(v >= 0.0 && v < bound) || rest == tie || rest == -tie) return false;
    rounded += q;
  }
  if (bad != 0) return false;
  const double total = s + rounded;
  if (!(total < 2.0 * base)) return false;
  out = total;
  return true;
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

// What a computed block keeps for the lanes std::log takes: their
// arguments and weights, which lanes they are, and where the block's terms
// went.
template <class L, bool Weighted>
struct Block {
  alignas(64) double arguments[kBlock];
  alignas(64) double weights[Weighted ? kBlock : 1];
  Pending<L> pending;
  double* out = nullptr;
  std::size_t size = 0;  // elements computed

  // The flagged lanes' terms through std::log, as the scalar term gives them.
  void fix() const {
    pending.each(size, [&](std::size_t k) {
      const double unweighted = -1.0 * std::log(arguments[k]) + 0.0;
      out[k] = Weighted ? unweighted * weights[k] : unweighted;
    });
  }
};

// The terms of whole registers of elements from i, `count` (a multiple of
// W, at most kBlock) at most, into out[0 ..), stopping before a register
// holding a soft label; sets block.size to how many elements it did. The
// lanes that need std::log are left to block.fix(). The factor of a 0/1
// label's one part is -1 either way (-y for y = 1, -(1 - y) for y = 0);
// without weights the product by 1 is left out, which changes no value.
template <class L, bool Weighted>
inline void block_terms(const float* p, const float* y, const float* w, std::size_t stride, std::size_t i,
                        std::size_t count, double* out, Block<L, Weighted>& block) {
  using D = typename L::D;
  using M = typename L::M;
  const D one = L::set1(1.0);
  const D eps = L::set1(static_cast<double>(1e-16f));
  block.out = out;
  // A pass's reductions: the first pass computes the arguments and their
  // reductions register by register, up to the table indices, which it
  // stores; the second fetches the table's values from the stored indices
  // (loads, where fetching them in the first pass would move every index
  // from a vector register into the scalar ones) and forms the logarithms
  // and terms, so no register's chain waits on its own table loads.
  alignas(64) double exponents[kPass];
  alignas(64) double reduced_q[kPass];
  alignas(64) std::int64_t indices[kPass];
  std::size_t done = 0;
  bool stopped = false;
  for (std::size_t from = 0; from < count && !stopped; from = done) {
    const std::size_t to = count - from < kPass ? count : from + kPass;
    for (; done < to; done += L::W) {
      const std::size_t e = i + done;
      bool soft;
      const M negative = L::labels(y + e, soft);
      if (soft) {
        stopped = true;
        break;
      }
      const D prediction = L::load_f(p + e);
      // max(eps, p) is p < eps ? eps : p (the f32 floor, exact in f64), and
      // likewise the f64 floor of 1 - p (the same floor); a NaN stays NaN.
      // Either is at least 1e-16, as negated_log_finish<Floored> needs.
      const D argument = L::max(eps, L::masked_sub(prediction, negative, one, prediction));
      const ReducedIndex<L> reduced = log_reduce_index<L>(argument);
      const std::size_t at = done - from;
      L::store(block.arguments + done, argument);
      L::store(exponents + at, reduced.k);
      L::store(reduced_q + at, reduced.q);
      L::store_index(indices + at, reduced.idx);
    }
    for (std::size_t d = from; d < done; d += L::W) {
      const std::size_t at = d - from;
      Reduced<L> reduced{L::load(exponents + at), L::load(reduced_q + at), {}, {}};
      L::pairs_stored(kTable.log_pair, indices + at, reduced.log_hi, reduced.log_lo);
      M fallback;
      // -1 * log + 0 is the negated logarithm (+0 for log 1 = +0).
      const D unweighted = negated_log_finish<L, true>(L::load(block.arguments + d), reduced, fallback);
      block.pending.note(d / L::W, fallback);
      if constexpr (Weighted) {
        const D weight = term_weights<L>(w, stride, i + d);
        L::store(block.weights + d, weight);
        L::store(out + d, unweighted * weight);
      } else {
        L::store(out + d, unweighted);
      }
    }
  }
  block.size = done;
}

// Terms of elements [lo, hi) into out[0 ..) a register at a time, up to the
// first register holding a soft label or with fewer than W elements left;
// returns the element reached.
template <class L, bool Weighted>
inline std::size_t logloss_terms(const float* p, const float* y, const float* w, std::size_t stride,
                                 std::size_t lo, std::size_t hi, double* out) {
  Block<L, Weighted> block;
  std::size_t i = lo;
  while (hi - i >= L::W) {
    const std::size_t want = hi - i < kBlock ? (hi - i) / L::W * L::W : kBlock;
    block_terms<L, Weighted>(p, y, w, stride, i, want, out + (i - lo), block);
    block.fix();
    i += block.size;
    if (block.size < want) break;
  }
  return i;
}

template <class L>
inline std::size_t logloss_terms(const float* p, const float* y, const float* w, std::size_t stride,
                                 std::size_t lo, std::size_t hi, double* out) {
  return w != nullptr ? logloss_terms<L, true>(p, y, w, stride, lo, hi, out)
                      : logloss_terms<L, false>(p, y, w, stride, lo, hi, out);
}

// The same elements' terms added to `sum` and their weights to `total`, in
// element order: a block's terms are computed, then added kPass at a time
// on the sum's grid (grid_sum) or, where that does not apply, one by one,
// and likewise the weights (as doubles, the values total's additions take).
// Without weights `total` is a whole count below 2^52 (it counts elements),
// so adding the count at once gives what adding 1 per element gives.
template <class L, bool Weighted>
inline std::size_t logloss_sums(const float* p, const float* y, const float* w, std::size_t stride,
                                std::size_t lo, std::size_t hi, double& sum, double& total) {
  double s = sum;
  double t = total;
  alignas(64) double terms[kBlock];
  Block<L, Weighted> block;
  std::size_t i = lo;
  while (hi - i >= L::W) {
    const std::size_t want = hi - i < kBlock ? (hi - i) / L::W * L::W : kBlock;
    block_terms<L, Weighted>(p, y, w, stride, i, want, terms, block);
    block.fix();
    for (std::size_t from = 0; from < block.size; from += kPass) {
      const std::size_t to = block.size - from < kPass ? block.size : from + kPass;
      // The two sums are separate chains: each goes on its grid where it can.
      double out = 0.0;
      if (grid_sum<L>(s, terms + from, to - from, out)) {
        s = out;
      } else {
        for (std::size_t k = from; k < to; ++k) s += terms[k];
      }
      if constexpr (Weighted) {
        if (grid_sum<L>(t, block.weights + from, to - from, out)) {
          t = out;
        } else {
          for (std::size_t k = from; k < to; ++k) t += block.weights[k];
        }
      }
    }
    i += block.size;
    if (block.size < want) break;
  }
  if constexpr (!Weighted) t += static_cast<double>(i - lo);
  sum = s;
  total = t;
  return i;
}

template <class L>
inline std::size_t logloss_sums(const float* p, const float* y, const float* w, std::size_t stride,
                                std::size_t lo, std::size_t hi, double& sum, double& total) {
  return w != nullptr ? logloss_sums<L, true>(p, y, w, stride, lo, hi, sum, total)
                      : logloss_sums<L, false>(p, y, w, stride, lo, hi, sum, total);
}

}  // namespace tarnvelde::metric::log_lanes
