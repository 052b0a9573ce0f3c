#pragma once
// When a sum of gradient pairs comes out the same in every order.
//
// Each value of a pair is a float, widened to a double and added to a sum
// that starts at +0.0. Say every nonzero |value| of n such values is a
// normal float of at least 2^e_lo and every |value| lies below 2^(e_hi+1).
// Each is then a multiple of u = 2^(e_lo-23), and so is every sum of any of
// them, which also lies below n * 2^(e_hi+1) in magnitude. With
// n <= 2^(29 - (e_hi - e_lo)) that is at most 2^53 * u: every such sum is a
// double, so each addition, in whatever order and however the values are
// split into sums added up later, is exact and the result is the exact sum.
// A zero result is +0.0 either way (an exact zero sum is -0.0 only when
// both terms are), so the bits agree too. NaN, infinite and subnormal
// values are not certified.

#include <cstddef>
#include <cstdint>
#include <span>

#include "objective/gradient.hpp"

namespace tarnvelde::tree::hist {

// The magnitudes of some values, as the bit patterns of |value| (which
// order as the magnitudes do): the largest, and the smallest nonzero one
// (all ones when there is none).
struct MagnitudeRange {
  std::uint32_t max_bits = 0;
  std::uint32_t min_nonzero_bits = 0xffffffffu;
  void merge(const MagnitudeRange& o) noexcept {
    if (o.max_bits > max_bits) max_bits = o.max_bits;
    if (o.min_nonzero_bits < min_nonzero_bits) min_nonzero_bits = o.min_nonzero_bits;
  }
};

// The ranges of the gradients and of the hessians of some pairs.
struct PairRange {
  MagnitudeRange grad;
  MagnitudeRange hess;
  void merge(const PairRange& o) noexcept {
    grad.merge(o.grad);
    hess.merge(o.hess);
  }
};

// A range no sum is certified for (as of a NaN).
inline constexpr PairRange kUncertifiedRange{{0x7fc00000u, 0x7fc00000u}, {0x7fc00000u, 0x7fc00000u}};

// The range of one value.
MagnitudeRange magnitude_of(float v) noexcept;

// The ranges of the pairs' gradients and hessians (the vector kernel on a
// capable processor, the same result either way).
PairRange pair_range(std::span<const objective::GradientPair> pairs) noexcept;
PairRange pair_range_scalar(std::span<const objective::GradientPair> pairs) noexcept;

// Whether every sum of at most n values within `r`, each added as a double
// to +0.0, is the same double in every order of the additions (see above).
bool sums_exact_in_any_order(const MagnitudeRange& r, std::uint64_t n) noexcept;

// The same for the gradients and for the hessians of at most n pairs.
inline bool pair_sums_exact_in_any_order(const PairRange& r, std::uint64_t n) noexcept {
  return sums_exact_in_any_order(r.grad, n) && sums_exact_in_any_order(r.hess, n);
}

}  // namespace tarnvelde::tree::hist
