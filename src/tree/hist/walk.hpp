#pragma once
// Histogram walk kernels: add the value of every row of a node into the bin
// of each of the row's features. One template serves the f64 histograms
// (pairs widened to (f64, f64)) and the integer histograms (packed words in
// i32 bins, or words widened to i64 / i128 bins). Every bin receives its
// rows' additions in list order whatever the layout, so all layouts give the
// same floating-point sums for the same rows.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "error/internal.hpp"
#include "text/cat.hpp"
#include "tree/hist/cell_walk.hpp"
#include "tree/hist/mod.hpp"

namespace tarnvelde::tree::hist {

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// Bin budgets of the complete-row walk: 64 KiB of bins per feature group.
inline constexpr std::uint64_t kFloatGroupBins = data::kBinBudgetSmall;      // 4096
inline constexpr std::uint64_t kI32GroupBins = data::kBinBudgetLarge;        // 16384
inline constexpr std::uint64_t kI64GroupBins = data::kBinBudgetMedium;       // 8192
inline constexpr std::uint64_t kI128GroupBins = data::kBinBudgetSmall;       // 4096
// Positions per block of the grouped complete-row walk.
inline constexpr std::size_t kRowBlock = 1024;
// Prefetch distance in list positions.
inline constexpr std::size_t kPrefetchAhead = 8;
// Positions per block of the grouped sparse walk, and the fewest positions
// for which it is used. The block only cuts the list into consecutive pieces
// walked in order, so it does not change any bin's sum. Longer blocks (4096)
// take half the simulated L2 misses on 500 features of 256 bins but time
// slower: a block's row entries no longer stay in L2 between group passes.
inline constexpr std::size_t kSparseRowBlock = 512;
inline constexpr std::size_t kSparseGroupMinRows = 256;

// Adds the node's rows into `hist` (zeroed by the caller, or holding sums to
// extend). `gradients` is indexed by row id.
// `ordered`, when not empty, holds the rows' pairs in list order (ordered[i]
// is gradients[rows[i]]); walks that can read them in sequence do.
void walk_histogram(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                    std::span<const GradientPair> gradients, std::span<HistogramBin> hist,
                    std::span<const GradientPair> ordered = {});

// The same over packed words into i32 bins, with wrapping 32-bit addition.
void walk_histogram_quantized(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                              std::span<const std::int32_t> packed, std::span<std::int32_t> hist);

// One task of the feature-parallel build: zeroes the bins of one to
// kMaxPassFeatures consecutive features starting at `first_feature`, then
// adds the selected rows into them from the complete feature-major copy.
// `totals`, when not null, is overwritten with the selected rows' pairs
// widened and added in row order from zero. With `extend`, the bins are not
// zeroed and the rows are added after what the bins and `totals` hold (the
// later row blocks of one build).
void walk_feature_group(std::span<const FeatureBinRange> features, std::size_t first_feature,
                        const data::FeatureColumns& columns, std::size_t n_rows, RowSelection rows,
                        std::span<const GradientPair> gradients, HistogramBin* totals = nullptr,
                        bool extend = false);

namespace detail {

inline void add_into(HistogramBin& b, const HistogramBin& v) noexcept {
  b.grad_sum += v.grad_sum;
  b.hess_sum += v.hess_sum;
}
inline void add_into(std::int32_t& b, std::int32_t v) noexcept {
  b = static_cast<std::int32_t>(static_cast<std::uint32_t>(b) + static_cast<std::uint32_t>(v));
}
inline void add_into(std::int64_t& b, std::int64_t v) noexcept {
  b = static_cast<std::int64_t>(static_cast<std::uint64_t>(b) + static_cast<std::uint64_t>(v));
}
inline void add_into(i128& b, i128 v) noexcept {
  b = static_cast<i128>(static_cast<u128>(b) + static_cast<u128>(v));
}

inline void check_hist_len(std::size_t len, std::uint64_t total) {
  if (len != total)
    error::internal_failure(text::cat("assertion `left == right` failed: histogram length must "
                                      "equal the binned index's bin count\n  left: ",
                                      len, "\n right: ", total));
}

// A loop of nothing but prefetches counts as free of side effects to the
// optimizer, which may then drop it (and, with it, the other prefetches of
// the same branch); the empty asm statement keeps each one in place.
inline void prefetch_lines(const void* begin, std::size_t bytes) noexcept {
  const char* p = static_cast<const char*>(begin);
  for (std::size_t off = 0; off < bytes; off += 64) {
    __builtin_prefetch(p + off);
    asm volatile("" : : "r"(p + off));
  }
}

// The row walks over ids of type Id. `value(r)` gives row r's addend;
// `val_base` / `val_size` locate row r's source for prefetching; `n_vals` is
// the number of rows with a value.
// `cols` (or null) is the complete feature-major copy, holding local bins
// when `local_cols`. One-byte ids are the local bins of an index whose rows
// are all full (BinnedIndex::local_rows): cell f of a row lands in bin
// first bin of f + id.
template <class Id, class C, class Bin, class ValueOf>
void walk_typed(const data::BinnedIndex& binned, const Id* ids, std::size_t n_ids,
                const C* cols, std::size_t n_cols, bool local_cols,
                std::span<const std::uint32_t> rows, std::size_t n_vals, const void* val_base,
                std::size_t val_size, ValueOf value, Bin* hist, std::uint64_t budget) {
  constexpr bool kLocalRows = sizeof(Id) == 1;
  const std::size_t n = rows.size();
  const std::size_t F = binned.n_features;
  const char* vb = static_cast<const char*>(val_base);
  auto add_entries = [&](const Id* p, std::size_t len, const auto& v) {
    std::size_t k = 0;
    for (; k + 4 <= len; k += 4) {
      add_into(hist[p[k]], v);
      add_into(hist[p[k + 1]], v);
      add_into(hist[p[k + 2]], v);
      add_into(hist[p[k + 3]], v);
    }
    for (; k < len; ++k) add_into(hist[p[k]], v);
  };
  if (cols != nullptr && n > 0 && is_one_run(rows)) {
    // Feature-major walk over the run, four features per pass.
    const std::size_t s = rows[0];
    const std::size_t nr = binned.n_rows;
    TARNVELDE_ASSERT(s + n <= n_vals, "gradient pairs of the run are out of range");
    TARNVELDE_ASSERT(s + n <= nr, "row run reaches past the index's rows");
    TARNVELDE_ASSERT(F * nr <= n_cols, "feature-major copy is too short");
    // Feature f's bins start at base(f) for the cells it holds.
    const std::uint32_t* fo = binned.cuts.feature_offsets.data();
    auto base = [&](std::size_t f) { return local_cols ? hist + fo[f] : hist; };
    std::size_t f = 0;
    for (; f + 4 <= F; f += 4) {
      const C* c0 = cols + f * nr + s;
      const C* c1 = c0 + nr;
      const C* c2 = c1 + nr;
      const C* c3 = c2 + nr;
      Bin* h0 = base(f);
      Bin* h1 = base(f + 1);
      Bin* h2 = base(f + 2);
      Bin* h3 = base(f + 3);
      for (std::size_t j = 0; j < n; ++j) {
        const auto v = value(s + j);
        add_into(h0[c0[j]], v);
        add_into(h1[c1[j]], v);
        add_into(h2[c2[j]], v);
        add_into(h3[c3[j]], v);
      }
    }
    const std::size_t rest = F - f;
    if (rest > 0) {
      const C* c0 = cols + f * nr + s;
      Bin* hs[4] = {};
      for (std::size_t k = 0; k < rest; ++k) hs[k] = base(f + k);
      for (std::size_t j = 0; j < n; ++j) {
        const auto v = value(s + j);
        for (std::size_t k = 0; k < rest; ++k) add_into(hs[k][c0[k * nr + j]], v);
      }
    }
    return;
  }
  if constexpr (kLocalRows) {
    TARNVELDE_ASSERT(binned.all_rows_full && binned.cuts.feature_offsets.size() == F + 1,
                     "one-byte row ids stand for full rows of known features");
  } else if (!binned.all_rows_full) {
    const std::uint64_t* off = binned.row_offsets.data();
    const std::size_t n_off = binned.row_offsets.size();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> groups;
    if (binned.entries_ascending && n >= kSparseGroupMinRows)
      groups = data::group_features_by_bins(binned.cuts.feature_offsets, F, budget);
    if (groups.size() > 1) {
      // Grouped sparse walk: a block of rows at a time, one feature group
      // after the other, so the bins being added into stay in cache. Each
      // row's entries rise with the feature, so a cursor per row steps
      // through its entries group by group; every bin still receives its
      // rows in list order.
      // The block's entry cursors, entry ends and values are laid out in
      // list order once, so the group passes read them in sequence.
      const std::uint32_t* fo = binned.cuts.feature_offsets.data();
      using Value = decltype(value(std::size_t{0}));
      std::uint64_t cur[kSparseRowBlock];
      std::uint64_t ends[kSparseRowBlock];
      Value vals[kSparseRowBlock];
      for (std::size_t lo = 0; lo < n; lo += kSparseRowBlock) {
        const std::size_t hi = n - lo < kSparseRowBlock ? n : lo + kSparseRowBlock;
        const std::size_t m = hi - lo;
        for (std::size_t i = lo; i < hi; ++i) {
          if (i + kPrefetchAhead < hi) __builtin_prefetch(vb + rows[i + kPrefetchAhead] * val_size);
          const std::size_t r = rows[i];
          if (r + 1 >= n_off) error::index_out_of_bounds(r + 1, n_off);
          if (r >= n_vals) error::index_out_of_bounds(r, n_vals);
          TARNVELDE_ASSERT(off[r] <= off[r + 1] && off[r + 1] <= n_ids,
                           "row entries lie outside the bin ids");
          cur[i - lo] = off[r];
          ends[i - lo] = off[r + 1];
          vals[i - lo] = value(r);
        }
        for (std::size_t g = 0; g < groups.size(); ++g) {
          const std::uint64_t bin_end = fo[groups[g].second];
          for (std::size_t i = 0; i < m; ++i) {
            if (i + kPrefetchAhead < m) {
              const Id* p = ids + cur[i + kPrefetchAhead];
              __builtin_prefetch(p);
              __builtin_prefetch(p + 64 / sizeof(Id));
            }
            const std::uint64_t e = ends[i];
            std::uint64_t c = cur[i];
            if (c < e && ids[c] < bin_end) {
              const Value v = vals[i];
              do {
                add_into(hist[ids[c]], v);
                ++c;
              } while (c < e && ids[c] < bin_end);
            }
            cur[i] = c;
          }
        }
        for (std::size_t i = 0; i < m; ++i)
          TARNVELDE_ASSERT(cur[i] == ends[i], "row entries are out of order");
      }
      return;
    }
    // Sparse walk.
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t r = rows[i];
      if (i + kPrefetchAhead < n) {
        const std::size_t p = rows[i + kPrefetchAhead];
        if (p + 1 < n_off && off[p + 1] <= n_ids && off[p] <= off[p + 1])
          prefetch_lines(ids + off[p], (off[p + 1] - off[p]) * sizeof(Id));
        if (p < n_vals) __builtin_prefetch(vb + p * val_size);
      }
      if (r + 1 >= n_off) error::index_out_of_bounds(r + 1, n_off);
      const std::uint64_t b = off[r];
      const std::uint64_t e = off[r + 1];
      TARNVELDE_ASSERT(b <= e && e <= n_ids, "row entries lie outside the bin ids");
      if (r >= n_vals) error::index_out_of_bounds(r, n_vals);
      add_entries(ids + b, static_cast<std::size_t>(e - b), value(r));
    }
    return;
  }
  // Complete-row walk.
  const std::size_t row_bytes = F * sizeof(Id);
  auto prefetch_row = [&](std::size_t p) {
    if (p * F + F <= n_ids) {
      if (row_bytes > 64) {
        prefetch_lines(ids + p * F, row_bytes);
      } else if (F > 0) {
        __builtin_prefetch(ids + p * F);
        __builtin_prefetch(ids + p * F + F - 1);
      }
    }
    if (p < n_vals) __builtin_prefetch(vb + p * val_size);
  };
  auto check_row = [&](std::size_t r) {
    if (r * F + F > n_ids) error::index_out_of_bounds(r * F + F - (F > 0 ? 1 : 0), n_ids);
    if (r >= n_vals) error::index_out_of_bounds(r, n_vals);
  };
  // Cells first .. first + len of row r.
  auto add_cells = [&](std::size_t r, std::size_t first, std::size_t len, const auto& v) {
    const Id* p = ids + r * F + first;
    if constexpr (kLocalRows) {
      const std::uint32_t* fb = binned.cuts.feature_offsets.data() + first;
      std::size_t k = 0;
      for (; k + 4 <= len; k += 4) {
        add_into(hist[std::size_t{fb[k]} + p[k]], v);
        add_into(hist[std::size_t{fb[k + 1]} + p[k + 1]], v);
        add_into(hist[std::size_t{fb[k + 2]} + p[k + 2]], v);
        add_into(hist[std::size_t{fb[k + 3]} + p[k + 3]], v);
      }
      for (; k < len; ++k) add_into(hist[std::size_t{fb[k]} + p[k]], v);
    } else {
      add_entries(p, len, v);
    }
  };
  const auto groups = data::group_features_by_bins(binned.cuts.feature_offsets, F, budget);
  if (groups.size() <= 1) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t r = rows[i];
      if (i + kPrefetchAhead < n) prefetch_row(rows[i + kPrefetchAhead]);
      check_row(r);
      add_cells(r, 0, F, value(r));
    }
    return;
  }
  for (std::size_t lo = 0; lo < n; lo += kRowBlock) {
    const std::size_t hi = n - lo < kRowBlock ? n : lo + kRowBlock;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::size_t first = groups[g].first;
      const std::size_t len = groups[g].second - first;
      for (std::size_t i = lo; i < hi; ++i) {
        const std::size_t r = rows[i];
        if (g == 0 && i + kPrefetchAhead < hi) prefetch_row(rows[i + kPrefetchAhead]);
        check_row(r);
        add_cells(r, first, len, value(r));
      }
    }
  }
}

// Dispatches on the form and id width of the index; the complete
// feature-major copy (when the index has one) serves runs.
template <class Bin, class ValueOf>
void walk_any(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
              std::size_t n_vals, const void* val_base, std::size_t val_size, ValueOf value,
              Bin* hist, std::uint64_t budget) {
  if (binned.local_cells) {
    walk_cells(binned, rows, n_vals, val_base, val_size, value, hist);
    return;
  }
  const bool full_copy =
      binned.columns.has_value() && binned.columns->kind == data::ColumnsKind::Full;
  if (binned.local_rows) {
    const data::BinVector8& r = binned.row_local;
    const bool local_copy = full_copy && binned.columns->local;
    const data::BinVector8* c = local_copy ? &binned.columns->local_ids : nullptr;
    walk_typed<std::uint8_t>(binned, r.data(), r.size(), c ? c->data() : nullptr,
                             c ? c->size() : 0, true, rows, n_vals, val_base, val_size, value,
                             hist, budget);
    return;
  }
  binned.bins.visit([&]<class Id>(const Id* ids, std::size_t n_ids) {
    if (full_copy && binned.columns->local) {
      binned.columns->visit([&]<class C>(const C* c, std::size_t n_cols) {
        walk_typed<Id>(binned, ids, n_ids, c, n_cols, true, rows, n_vals, val_base, val_size,
                       value, hist, budget);
      });
      return;
    }
    const Id* cols = nullptr;
    std::size_t n_cols = 0;
    if (full_copy && binned.columns->ids.width == binned.bins.width) {
      binned.columns->ids.visit([&]<class C>(const C* c, std::size_t n) {
        if constexpr (std::is_same_v<C, Id>) {
          cols = c;
          n_cols = n;
        }
      });
    }
    walk_typed<Id>(binned, ids, n_ids, cols, n_cols, false, rows, n_vals, val_base, val_size,
                   value, hist, budget);
  });
}

}  // namespace detail

}  // namespace tarnvelde::tree::hist
