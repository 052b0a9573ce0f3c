#pragma once
// The AVX2 kernel of pair_range (tree/hist/exact_order.hpp).

#include <cstddef>

#include "tree/hist/exact_order.hpp"

namespace tarnvelde::tree::hist::detail {

#if defined(__x86_64__)
// The ranges of pairs[0..n); only to be called when the processor has AVX2.
PairRange pair_range_avx2(const objective::GradientPair* pairs, std::size_t n) noexcept;
#endif

}  // namespace tarnvelde::tree::hist::detail
