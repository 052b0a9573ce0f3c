// The per-node fold histogram of the budget builder: every row of the node
// adds its gradient pair (widened to f64) and a count of 1 to its fold of
// every bin it holds. The serial walk goes row by row through the node's
// stored entries; the parallel one gives each feature its own job over the
// feature-major copy, so both add a bin's rows in the node's row order.

#include <algorithm>
#include <cstdint>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "tree/builder/budget/builder.hpp"

namespace tarnvelde::tree::builder::budget {

namespace {

void check_feature_ranges(const data::QuantileCuts& cuts, std::size_t n_bins) {
  const auto& off = cuts.feature_offsets;
  TARNVELDE_ASSERT(!off.empty() && off.front() == 0, "feature bin ranges must be contiguous and ordered");
  for (std::size_t f = 1; f < off.size(); ++f)
    TARNVELDE_ASSERT(off[f - 1] <= off[f], "feature bin ranges must be contiguous and ordered");
  TARNVELDE_ASSERT(off.back() == n_bins, "feature bin ranges must cover the histogram");
}

template <class T>
void serial_walk(const T* bins, const data::BinnedIndex& binned, std::span<const objective::GradientPair> gradients,
                 std::span<const std::uint32_t> rows, std::span<FoldStats> histogram,
                 std::span<std::uint64_t> occupied) {
  const data::RowExtents extents = binned.row_extents();
  const std::size_t n_bins = histogram.size();
  for (const std::uint32_t r : rows) {
    const std::size_t fold = fold_of(r);
    const double g = gradients[r].grad;
    const double h = gradients[r].hess;
    for (std::uint64_t e = extents.begin(r), end = extents.end(r); e < end; ++e) {
      const std::uint32_t b = bins[e];
      TARNVELDE_ASSERT(b < n_bins, "budget histogram: a stored bin lies outside the global bin count");
      histogram[b].add_row(fold, g, h);
      if (!occupied.empty()) occupied[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
  }
}

template <class T>
void feature_walk(const T* column, std::uint32_t lo, std::uint32_t hi, bool with_missing, std::uint32_t marker,
                  std::span<const objective::GradientPair> gradients, std::span<const std::uint32_t> rows,
                  std::span<FoldStats> histogram) {
  for (const std::uint32_t r : rows) {
    const std::uint32_t b = column[r];
    if (with_missing && b == marker) continue;
    TARNVELDE_ASSERT(b >= lo && b < hi, "budget histogram: a stored bin lies outside its feature's bins");
    histogram[b].add_row(fold_of(r), gradients[r].grad, gradients[r].hess);
  }
}

}  // namespace

void build_fold_histogram(const data::BinnedIndex& binned, std::span<const objective::GradientPair> gradients,
                          std::span<const std::uint32_t> rows, std::span<FoldStats> histogram, bool parallel,
                          std::span<std::uint64_t> occupied) {
  TARNVELDE_ASSERT(histogram.size() == binned.total_bins(), "budget histogram: one entry per global bin");
  TARNVELDE_ASSERT(occupied.empty() || occupied.size() * 64 >= histogram.size(),
                   "budget histogram: one occupancy bit per bin");
  if (parallel && binned.columns) {
    const data::QuantileCuts& cuts = binned.cuts;
    check_feature_ranges(cuts, histogram.size());
    const data::FeatureColumns& copy = *binned.columns;
    const bool with_missing = copy.kind == data::ColumnsKind::WithMissing;
    const std::uint32_t marker = copy.marker();
    const std::uint64_t n_rows = binned.n_rows;
    copy.visit([&]<class T>(const T* ids, std::size_t) {
      pool::for_each_index(0, binned.n_features, [&](std::size_t f) {
        const std::uint32_t lo = cuts.feature_offsets[f];
        const std::uint32_t hi = cuts.feature_offsets[f + 1];
        if (lo == hi) return;
        // A local copy's cells count from 0: its bins start at lo.
        const std::uint32_t cell_lo = copy.cell_first(lo);
        feature_walk(ids + f * n_rows, cell_lo, cell_lo + (hi - lo), with_missing, marker,
                     gradients, rows, std::span<FoldStats>(histogram).subspan(lo - cell_lo));
      });
    });
    // Large nodes fill most bins: every bit is set and the search checks
    // the counts.
    std::fill(occupied.begin(), occupied.end(), ~std::uint64_t{0});
    return;
  }
  binned.global_bins().visit([&]<class T>(const T* bins, std::size_t) {
    serial_walk(bins, binned, gradients, rows, histogram, occupied);
  });
}

}  // namespace tarnvelde::tree::builder::budget
