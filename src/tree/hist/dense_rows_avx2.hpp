#pragma once
// The single-pass row-list walk with AVX2 (see dense_rows.hpp): each row's
// cells are widened eight at a time and turned into the byte offsets of
// their bins by one vector add and shift, so that each of the row's
// additions is an offset extract, a load, an add and a store. Rows are
// walked in list order and each row's cells in feature order, so every bin
// receives its additions in the order of the portable walk. Only to be
// called when simd::cpu_has_avx2_fma() holds.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tree/hist/mod.hpp"

namespace tarnvelde::tree::hist::detail {

// The most features per row the AVX2 walk takes; rows with more go to the
// portable walk.
inline constexpr std::size_t kDenseRowsAvx2MaxFeatures = 32;

#if defined(__x86_64__)
// walk_dense_rows_u16 / walk_dense_rows_u8 for 1 to kDenseRowsAvx2MaxFeatures
// features, with the same contract; `first` is null for 16-bit ids.
void walk_dense_rows_avx2_u16(const std::uint16_t* ids, std::size_t n_ids, std::size_t n_features,
                              std::span<const std::uint32_t> rows, const GradientPair* gradients,
                              std::size_t n_vals, bool ordered, HistogramBin* hist);
void walk_dense_rows_avx2_u8(const std::uint8_t* ids, std::size_t n_ids, std::size_t n_features,
                             const std::uint32_t* first, std::span<const std::uint32_t> rows,
                             const GradientPair* gradients, std::size_t n_vals, bool ordered,
                             HistogramBin* hist);
#endif

}  // namespace tarnvelde::tree::hist::detail
