#pragma once
// The AVX2 kernel of the sibling subtraction (parent[k] -= child[k], each
// sum on its own, so the result is the scalar loop's bit for bit).

#include <cstddef>

#include "tree/hist/mod.hpp"

namespace tarnvelde::tree::hist::detail {

#if defined(__x86_64__)
// Only to be called when the processor has AVX2.
void subtract_bins_avx2(HistogramBin* parent, const HistogramBin* child, std::size_t n) noexcept;
#endif

}  // namespace tarnvelde::tree::hist::detail
