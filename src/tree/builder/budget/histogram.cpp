// The per-node fold histogram of the budget builder: every row of the node
// adds its gradient pair (widened to f64) and a count of 1 to its fold of
// every bin it holds. Both walks go fold by fold over the node's rows of
// that fold (in the node's order), so that one pass fills one fold of every
// bin from a compact one-fold buffer instead of three places of a five-fold
// record per row entry. The serial walk goes through the rows' stored
// entries with the hist builder's walk kernel; the parallel one gives each
// feature its own job over the feature-major copy. Either way a bin's fold
// sums add its rows in the node's order, from +0.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "tree/builder/budget/builder.hpp"
#include "tree/hist/walk.hpp"

namespace tarnvelde::tree::builder::budget {

namespace {

void check_feature_ranges(const data::QuantileCuts& cuts, std::size_t n_bins) {
  const auto& off = cuts.feature_offsets;
  TARNVELDE_ASSERT(!off.empty() && off.front() == 0, "feature bin ranges must be contiguous and ordered");
  for (std::size_t f = 1; f < off.size(); ++f)
    TARNVELDE_ASSERT(off[f - 1] <= off[f], "feature bin ranges must be contiguous and ordered");
  TARNVELDE_ASSERT(off.back() == n_bins, "feature bin ranges must cover the histogram");
}

// One fold's sums of one bin while a pass over that fold's rows fills it;
// packed so that a row's update touches one small record.
struct FoldCell {
  double grad = 0.0;
  double hess = 0.0;
  std::uint64_t count = 0;
};

// The node's rows split by fold, each list in the node's order.
struct FoldRows {
  std::array<std::vector<std::uint32_t>, kFolds> rows;

  void assign(std::span<const std::uint32_t> node_rows) {
    for (auto& r : rows) r.clear();
    for (const std::uint32_t r : node_rows) rows[fold_of(r)].push_back(r);
  }
};

// Fold f of every bin in `cells` (bins lo + i) moved into the histogram, the
// cells back to zero. A bin's fold sums are those of the single pass: the
// same additions in the same order from +0.
void store_fold(std::span<FoldCell> cells, std::size_t fold, std::span<FoldStats> histogram, std::size_t lo) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    FoldCell& c = cells[i];
    if (c.count == 0) continue;
    FoldStats& h = histogram[lo + i];
    h.grad[fold] = c.grad;
    h.hess[fold] = c.hess;
    h.count[fold] = static_cast<std::uint32_t>(c.count);
    c = FoldCell{};
  }
}

// The serial walk, fold by fold: each fold's gradient and hessian sums come
// from the hist builder's walk kernel (f64 sums of the widened pairs, every
// bin's rows added in list order, into zeroed bins), its counts from a plain
// pass over the same entries, which also marks the bins it touched; only
// those move into the histogram and back to zero.
template <class T>
void serial_walk(const T* bins, const data::BinnedIndex& binned, std::span<const objective::GradientPair> gradients,
                 const FoldRows& folds, std::span<FoldStats> histogram, std::span<std::uint64_t> occupied,
                 std::vector<hist::HistogramBin>& sums, std::vector<std::uint32_t>& counts,
                 std::vector<std::uint64_t>& touched) {
  const data::RowExtents extents = binned.row_extents();
  const std::size_t n_bins = histogram.size();
  for (std::size_t fold = 0; fold < kFolds; ++fold) {
    if (folds.rows[fold].empty()) continue;
    hist::walk_histogram(binned, folds.rows[fold], gradients, sums);
    for (const std::uint32_t r : folds.rows[fold]) {
      for (std::uint64_t e = extents.begin(r), end = extents.end(r); e < end; ++e) {
        const std::uint32_t b = bins[e];
        TARNVELDE_ASSERT(b < n_bins, "budget histogram: a stored bin lies outside the global bin count");
        counts[b] += 1;
        touched[b >> 6] |= std::uint64_t{1} << (b & 63);
      }
    }
    for (std::size_t w = 0; w < touched.size(); ++w) {
      std::uint64_t bits = touched[w];
      if (bits == 0) continue;
      if (!occupied.empty()) occupied[w] |= bits;
      touched[w] = 0;
      while (bits != 0) {
        const std::size_t b = (w << 6) + static_cast<std::size_t>(std::countr_zero(bits));
        bits &= bits - 1;
        FoldStats& hb = histogram[b];
        hb.grad[fold] = sums[b].grad_sum;
        hb.hess[fold] = sums[b].hess_sum;
        hb.count[fold] = counts[b];
        sums[b] = hist::HistogramBin{};
        counts[b] = 0;
      }
    }
  }
}

// One feature's bins from the feature-major copy, fold by fold.
template <class T>
void feature_walk(const T* column, std::uint32_t lo, std::uint32_t hi, bool with_missing, std::uint32_t marker,
                  std::span<const objective::GradientPair> gradients, const FoldRows& folds,
                  std::span<FoldStats> histogram) {
  thread_local std::vector<FoldCell> cells;
  cells.assign(hi - lo, FoldCell{});
  for (std::size_t fold = 0; fold < kFolds; ++fold) {
    for (const std::uint32_t r : folds.rows[fold]) {
      const std::uint32_t b = column[r];
      if (with_missing && b == marker) continue;
      TARNVELDE_ASSERT(b >= lo && b < hi, "budget histogram: a stored bin lies outside its feature's bins");
      FoldCell& c = cells[b - lo];
      c.grad += gradients[r].grad;
      c.hess += gradients[r].hess;
      c.count += 1;
    }
    store_fold(cells, fold, histogram, lo);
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
    // The jobs read the fold lists while this thread waits (and may run
    // other work), so they live on this call's stack.
    FoldRows folds;
    folds.assign(rows);
    const data::QuantileCuts& cuts = binned.cuts;
    check_feature_ranges(cuts, histogram.size());
    const data::FeatureColumns& copy = *binned.columns;
    const bool with_missing = copy.kind == data::ColumnsKind::WithMissing;
    const std::uint32_t marker = copy.marker();
    const std::uint64_t n_rows = binned.n_rows;
    const FoldRows& shared = folds;
    copy.visit([&]<class T>(const T* ids, std::size_t) {
      pool::for_each_index(0, binned.n_features, [&](std::size_t f) {
        const std::uint32_t lo = cuts.feature_offsets[f];
        const std::uint32_t hi = cuts.feature_offsets[f + 1];
        if (lo == hi) return;
        // A local copy's cells count from 0: its bins start at lo.
        const std::uint32_t cell_lo = copy.cell_first(lo);
        feature_walk(ids + f * n_rows, cell_lo, cell_lo + (hi - lo), with_missing, marker, gradients, shared,
                     std::span<FoldStats>(histogram).subspan(lo - cell_lo));
      });
    });
    // Large nodes fill most bins: every bit is set and the search checks
    // the counts.
    std::fill(occupied.begin(), occupied.end(), ~std::uint64_t{0});
    return;
  }
  // The serial walk never waits for the pool: its buffers are the thread's.
  thread_local FoldRows folds;
  thread_local std::vector<hist::HistogramBin> sums;
  thread_local std::vector<std::uint32_t> counts;
  thread_local std::vector<std::uint64_t> touched;
  folds.assign(rows);
  if (sums.size() != histogram.size()) sums.assign(histogram.size(), hist::HistogramBin{});
  if (counts.size() != histogram.size()) counts.assign(histogram.size(), 0);
  if (touched.size() != (histogram.size() + 63) / 64) touched.assign((histogram.size() + 63) / 64, 0);
  binned.global_bins().visit([&]<class T>(const T* bins, std::size_t) {
    serial_walk(bins, binned, gradients, folds, histogram, occupied, sums, counts, touched);
  });
}

}  // namespace tarnvelde::tree::builder::budget
