#include "tree/hist/feature_build.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"
#include "tree/hist/walk.hpp"

namespace tarnvelde::tree::hist {

namespace {

bool complete_copy(const data::BinnedIndex& b) noexcept {
  return b.columns.has_value() && b.columns->kind == data::ColumnsKind::Full;
}

// The calling thread's local histogram. A task holds it across no pool
// wait, so no other task meets it in use on the same thread.
std::vector<HistogramBin>& feature_local_bins() {
  thread_local std::vector<HistogramBin> bins;
  return bins;
}

// Adds one row's pair to its slot and, with kTotals, to the running totals.
template <bool kTotals>
inline void add_row(HistogramBin& slot, GradientPair p, double& tg, double& th) noexcept {
  const double pg = static_cast<double>(p.grad);
  const double ph = static_cast<double>(p.hess);
  slot.grad_sum += pg;
  slot.hess_sum += ph;
  if constexpr (kTotals) {
    tg += pg;
    th += ph;
  }
}

// Folds one chunk's local bins into `dst`: the first chunk is copied, later
// ones added, so the sums keep chunk order. A damaged cell seen in the chunk
// (`bad`) is an internal failure.
inline void fold_chunk(const HistogramBin* h, std::uint32_t len, std::uint32_t bad, bool first,
                       HistogramBin* dst) {
  if (bad != 0) error::internal_failure("a cell of the feature-major copy lies outside its feature's bins");
  if (first) {
    std::copy(h, h + len, dst);
    return;
  }
  for (std::uint32_t k = 0; k < len; ++k) {
    dst[k].grad_sum += h[k].grad_sum;
    dst[k].hess_sum += h[k].hess_sum;
  }
}

// One feature's bins: the chunks of the list walked into a local histogram
// of `len` bins and a spare slot (absent cells, marked by `marker` when
// `with_missing`), each chunk's sums folded into `dst` in chunk order (the
// first copied, later ones added). With `totals`, the rows' pairs are also
// added there in list order. Rows at or past `n_rows`, or without a pair,
// are an internal failure.
// One-byte cells are local bins (or the marker, 0xFF): the local histogram
// then has a slot for each of the 256 cell values, a row's cell is its
// slot, and a table of the cell values that are neither a bin of the
// feature nor the marker flags a damaged copy; the bins get the same sums.
template <bool kTotals, bool kOrdered>
void walk_byte_column(const std::uint8_t* column, std::uint32_t len, bool with_missing, std::size_t n_rows,
                      std::span<const std::uint32_t> rows, std::span<const GradientPair> gradients,
                      std::span<const GradientPair> ordered, std::size_t chunk_rows, HistogramBin* dst,
                      HistogramBin* totals) {
  constexpr std::size_t kSlots = 256;
  std::vector<HistogramBin>& local = feature_local_bins();
  if (local.size() < kSlots) local.resize(kSlots);
  HistogramBin* h = local.data();
  std::uint8_t outside[kSlots];
  for (std::size_t c = 0; c < kSlots; ++c)
    outside[c] = static_cast<std::uint8_t>(c >= len && !(with_missing && c == data::kMissingLocal8));
  const std::size_t n = rows.size();
  const GradientPair* g = gradients.data();
  const GradientPair* o = ordered.data();
  const std::size_t limit = kOrdered ? n_rows : std::min(n_rows, gradients.size());
  double tg = 0.0;
  double th = 0.0;
  for (std::size_t lo = 0; lo < n; lo += chunk_rows) {
    const std::size_t hi = std::min(n, lo + chunk_rows);
    // Only the feature's bins and the marker's slot are read.
    zero_bins(h, len);
    zero_bins(h + data::kMissingLocal8, 1);
    std::uint32_t bad = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t r = rows[i];
      if (r >= limit) [[unlikely]]
        error::index_out_of_bounds(r, limit);
      const std::uint8_t cell = column[r];
      bad |= outside[cell];
      add_row<kTotals>(h[cell], kOrdered ? o[i] : g[r], tg, th);
    }
    fold_chunk(h, len, bad, lo == 0, dst);
  }
  if (n == 0) zero_bins(dst, len);
  if constexpr (kTotals) *totals = HistogramBin{tg, th};
}

template <bool kTotals, bool kOrdered, class C>
void walk_column_as(const C* column, std::uint32_t cell_first, std::uint32_t len, bool with_missing,
                    std::uint32_t marker, std::size_t n_rows, std::span<const std::uint32_t> rows,
                    std::span<const GradientPair> gradients, std::span<const GradientPair> ordered,
                    std::size_t chunk_rows, HistogramBin* dst, HistogramBin* totals) {
  if constexpr (std::is_same_v<C, std::uint8_t>) {
    // One-byte cells are only those of a local copy (no offset, marker 0xFF).
    if (cell_first == 0 && len <= 256 && (!with_missing || (marker == data::kMissingLocal8 && len < 256))) {
      walk_byte_column<kTotals, kOrdered>(column, len, with_missing, n_rows, rows, gradients, ordered, chunk_rows,
                                          dst, totals);
      return;
    }
  }
  std::vector<HistogramBin>& local = feature_local_bins();
  if (local.size() < std::size_t{len} + 1) local.resize(std::size_t{len} + 1);
  HistogramBin* h = local.data();
  const std::size_t n = rows.size();
  const GradientPair* g = gradients.data();
  const GradientPair* o = ordered.data();
  // Without ordered pairs every row indexes the round's pairs too.
  const std::size_t limit = kOrdered ? n_rows : std::min(n_rows, gradients.size());
  double tg = 0.0;
  double th = 0.0;
  for (std::size_t lo = 0; lo < n; lo += chunk_rows) {
    const std::size_t hi = std::min(n, lo + chunk_rows);
    zero_bins(h, std::size_t{len} + 1);
    std::uint32_t bad = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t r = rows[i];
      if (r >= limit) [[unlikely]]
        error::index_out_of_bounds(r, limit);
      const std::uint32_t cell = column[r];
      const std::uint32_t local_id = cell - cell_first;
      const bool absent = with_missing && cell == marker;
      bad |= static_cast<std::uint32_t>(!absent && local_id >= len);
      const std::uint32_t slot = absent || local_id >= len ? len : local_id;
      add_row<kTotals>(h[slot], kOrdered ? o[i] : g[r], tg, th);
    }
    fold_chunk(h, len, bad, lo == 0, dst);
  }
  if (n == 0) zero_bins(dst, len);
  if constexpr (kTotals) *totals = HistogramBin{tg, th};
}

template <class C>
void walk_column(const C* column, std::uint32_t cell_first, std::uint32_t len, bool with_missing,
                 std::uint32_t marker, std::size_t n_rows, std::span<const std::uint32_t> rows,
                 std::span<const GradientPair> gradients, std::span<const GradientPair> ordered,
                 std::size_t chunk_rows, HistogramBin* dst, HistogramBin* totals) {
  const bool with_ordered = !ordered.empty();
  auto go = [&]<bool kTotals, bool kOrdered>() {
    walk_column_as<kTotals, kOrdered>(column, cell_first, len, with_missing, marker, n_rows, rows, gradients,
                                      ordered, chunk_rows, dst, totals);
  };
  if (totals != nullptr) {
    with_ordered ? go.template operator()<true, true>() : go.template operator()<true, false>();
  } else {
    with_ordered ? go.template operator()<false, true>() : go.template operator()<false, false>();
  }
}

}  // namespace

bool can_build_features(const data::BinnedIndex& binned) noexcept {
  return binned.columns.has_value() && binned.columns->size() >= binned.n_features * binned.n_rows;
}

std::size_t build_chunk_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows) {
  const std::size_t n = rows.size();
  if (n < kParallelRows) return n;
  // From kParallelRows rows only a complete copy sums in list order: a run
  // of it always, a scattered list while the set is small enough for the
  // feature-parallel build. Every other way sums by the row chunks.
  if (complete_copy(binned) && (binned.n_rows <= kFeatureParallelMaxRows || is_one_run(rows)))
    return n;
  return plan_row_chunks(n, 1).chunk_rows;
}

bool sums_in_list_order(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows) noexcept {
  return rows.size() < kParallelRows || (complete_copy(binned) && binned.n_rows <= kFeatureParallelMaxRows);
}

HistogramBin build_feature_histograms(const data::BinnedIndex& binned,
                                      std::span<const std::uint32_t> rows,
                                      std::span<const GradientPair> gradients,
                                      std::span<const GradientPair> ordered,
                                      std::span<const std::uint32_t> features,
                                      std::span<HistogramBin> out, bool want_totals) {
  TARNVELDE_ASSERT(can_build_features(binned), "a feature histogram needs the feature-major copy");
  detail::check_hist_len(out.size(), binned.total_bins());
  TARNVELDE_ASSERT(ordered.empty() || ordered.size() == rows.size(),
                   "one ordered pair per row of the histogram");
  const std::size_t n_rows = binned.n_rows;
  const data::FeatureColumns& cols = *binned.columns;
  const auto& offsets = binned.cuts.feature_offsets;
  const bool with_missing = cols.kind == data::ColumnsKind::WithMissing;
  const std::uint32_t marker = cols.marker();
  const std::size_t chunk = std::max<std::size_t>(build_chunk_rows(binned, rows), 1);

  HistogramBin totals;
  // The first feature's walk forms the totals beside its bins.
  auto walk = [&](std::size_t k) {
    const std::uint32_t f = features[k];
    error::check_index(f, binned.n_features);
    error::check_index(std::size_t{f} + 1, offsets.size());
    const std::uint32_t first = offsets[f];
    const std::uint32_t len = offsets[f + 1] - first;
    TARNVELDE_ASSERT(std::size_t{first} + len <= out.size(), "a feature's bins lie beyond the histogram");
    cols.visit([&](const auto* cells, std::size_t) {
      walk_column(cells + std::size_t{f} * n_rows, cols.cell_first(first), len, with_missing, marker, n_rows,
                  rows, gradients, ordered, chunk, out.data() + first, k == 0 && want_totals ? &totals : nullptr);
    });
  };
  if (features.empty()) {
    // No feature: only the sums.
    if (want_totals) {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (ordered.empty()) error::check_index(rows[i], gradients.size());
        const GradientPair p = ordered.empty() ? gradients[rows[i]] : ordered[i];
        totals.grad_sum += static_cast<double>(p.grad);
        totals.hess_sum += static_cast<double>(p.hess);
      }
    }
    return totals;
  }
  if (features.size() >= 2 && rows.size() * features.size() >= kFeatureBuildParallelCells &&
      pool::current_num_threads() >= 2) {
    pool::for_each_index(0, features.size(), walk);
  } else {
    for (std::size_t k = 0; k < features.size(); ++k) walk(k);
  }
  return totals;
}

void subtract_feature_bins(const data::QuantileCuts& cuts, std::span<HistogramBin> parent,
                           std::span<const HistogramBin> child,
                           std::span<const std::uint32_t> features) {
  TARNVELDE_ASSERT(parent.size() == child.size(), "sibling histograms differ in length");
  for (const std::uint32_t f : features) {
    error::check_index(std::size_t{f} + 1, cuts.feature_offsets.size());
    const std::uint64_t lo = cuts.feature_offsets[f];
    const std::uint64_t hi = cuts.feature_offsets[f + 1];
    TARNVELDE_ASSERT(lo <= hi && hi <= parent.size(), "a feature's bins lie beyond the histogram");
    if (hi > lo) subtract_histogram(parent.subspan(lo, hi - lo), child.subspan(lo, hi - lo));
  }
}

}  // namespace tarnvelde::tree::hist
