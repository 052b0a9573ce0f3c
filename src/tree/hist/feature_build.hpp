#pragma once
// Histograms of a few listed features, for trees that may split on those
// features only (the one- and two-feature term trees of an explainable
// boosting machine, a tree's column sample). The listed features' bins get
// exactly the sums CpuHistogramBackend::build_histogram gives them; every
// other bin is left as it was, as no split search of such a tree reads it.
//
// The full build forms a bin's sum either in list order from zero, or, for
// the row-chunked ways, as the sums of fixed chunks of the list (each in
// list order from zero) added in chunk order; build_chunk_rows names the
// chunk length the full build would use for a list, and the walk here sums
// by the same chunks. Each feature's column of the feature-major copy is
// read into a small local histogram with one spare slot for absent cells.

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/ghist.hpp"
#include "tree/hist/mod.hpp"

namespace tarnvelde::tree::hist {

// Whether build_feature_histograms can read `binned`: it needs the
// feature-major copy.
bool can_build_features(const data::BinnedIndex& binned) noexcept;

// The chunk length by which the full build of `rows` sums every bin: the
// list's length when it sums in list order.
std::size_t build_chunk_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows);

// Whether the full build sums every bin in list order for `rows` and for
// every sub-list of it (a complete copy of at most kFeatureParallelMaxRows
// rows, or fewer than kParallelRows rows).
bool sums_in_list_order(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows) noexcept;

// Rows times listed features from which the features are walked in
// parallel (one task per feature).
inline constexpr std::size_t kFeatureBuildParallelCells = std::size_t{1} << 18;

// Overwrites the bins of `features` (ascending, each at most once) in `out`
// (one bin per global bin id) with the sums of `rows`, as build_histogram
// forms them; `ordered`, when not empty, holds the rows' pairs in list
// order. Returns the rows' pairs widened to f64 and added in list order
// from zero when `want_totals`, else zeros.
HistogramBin build_feature_histograms(const data::BinnedIndex& binned,
                                      std::span<const std::uint32_t> rows,
                                      std::span<const GradientPair> gradients,
                                      std::span<const GradientPair> ordered,
                                      std::span<const std::uint32_t> features,
                                      std::span<HistogramBin> out, bool want_totals);

// parent -= child over the bins of `features` only.
void subtract_feature_bins(const data::QuantileCuts& cuts, std::span<HistogramBin> parent,
                           std::span<const HistogramBin> child,
                           std::span<const std::uint32_t> features);

}  // namespace tarnvelde::tree::hist
