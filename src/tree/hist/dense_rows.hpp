#pragma once
// The row-list walk of complete rows of 16-bit ids (or one-byte local bins)
// into f64 histograms: one
// pass per row over all of its features. The bins of one row belong to
// different features, so no two additions of a row meet in one bin, and the
// whole histogram (up to kDenseRowsMaxBins bins) stays in L2 while the rows
// stream through; the walk is bound by how many row and gradient lines are
// in flight, so it prefetches them well ahead in the list. Every bin
// receives its rows in list order, as in the other walks.

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/ghist.hpp"
#include "tree/hist/mod.hpp"

namespace tarnvelde::tree::hist::detail {

// Histograms of at most this many bins (256 KiB) are walked in one pass.
inline constexpr std::uint64_t kDenseRowsMaxBins = 16'384;
// Prefetch distance of the walk in list positions.
inline constexpr std::size_t kDenseRowsAhead = 16;

// Carried gradient pairs (one per list position) pay for their copying
// only when each row adds into many bins and the round's pairs are too many
// to stay in cache: from this many features and more than
// kFeatureParallelMaxRows rows.
inline constexpr std::uint64_t kOrderedPairsMinFeatures = 16;

// Whether the walk of row lists of `binned` reads carried pairs and they
// pay for themselves.
bool reads_ordered_pairs(const data::BinnedIndex& binned) noexcept;

// Adds the rows of `rows` into `hist` (zeroed by the caller, or holding sums
// to extend) when the single-pass walk serves the index: complete rows of
// 16-bit ids or one-byte local bins, at most kDenseRowsMaxBins bins, and not a run the complete
// feature-major copy serves. Returns false, having done nothing, otherwise.
// `ordered`, when not empty, holds the rows' pairs in list order (ordered[i]
// is gradients[rows[i]]) and is read instead.
bool walk_dense_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                     std::span<const GradientPair> gradients, std::span<HistogramBin> hist,
                     std::span<const GradientPair> ordered = {});

// The kernels a walk may use: the fastest the processor offers (AVX2 for
// rows of up to kDenseRowsAvx2MaxFeatures features), or the portable ones
// only. Both give the same sums; tests compare them.
enum class RowsKernels : std::uint8_t { Fastest, Portable };

// The walk itself over a row-major matrix of `n_features` ids per row
// (`n_ids` ids in all); `gradients` holds `n_vals` pairs indexed by row id,
// or, when `ordered`, one pair per list position.
void walk_dense_rows_u16(const std::uint16_t* ids, std::size_t n_ids, std::size_t n_features,
                         std::span<const std::uint32_t> rows, const GradientPair* gradients,
                         std::size_t n_vals, bool ordered, HistogramBin* hist,
                         RowsKernels kernels = RowsKernels::Fastest);

// The same over one-byte local bins: cell k of a row adds into bin
// first[k] + id.
void walk_dense_rows_u8(const std::uint8_t* ids, std::size_t n_ids, std::size_t n_features,
                        const std::uint32_t* first, std::span<const std::uint32_t> rows,
                        const GradientPair* gradients, std::size_t n_vals, bool ordered,
                        HistogramBin* hist, RowsKernels kernels = RowsKernels::Fastest);

}  // namespace tarnvelde::tree::hist::detail
