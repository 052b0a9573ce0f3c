/*
 * Adds the gradient pairs of listed rows into a histogram, one row at a time, after deciding
 * whether this walk suits the index. A request enters through walk_dense_rows, which picks the id
 * matrix and the source of the pairs, or declines with nothing written. The functions for each id
 * width then choose between the AVX2 kernels and the portable ones here. The portable path looks
 * up a kernel compiled for the row's feature count and keeps one general kernel for wider rows. No
 * state is held between calls, and sums extend whatever the histogram already holds.
 */
#include "tree/hist/dense_rows.hpp"

#include <emmintrin.h>

#include <array>
#include <utility>

#include "error/internal.hpp"
#include "simd/mod.hpp"
#include "text/cat.hpp"
#include "tree/hist/dense_rows_avx2.hpp"
#include "tree/hist/pair_add.hpp"
#include "tree/hist/walk.hpp"
#include "util/fixed_table.hpp"

namespace tarnvelde::tree::hist::detail {

namespace {

// Features handled by a kernel with the count fixed at compile time.
constexpr std::size_t kFixedFeatures = 32;

// A bin is handled as two adjacent doubles, so bin 5 starts at h[10] and one vector addition
// updates both of its sums. The unaligned load and store ask no 16-byte alignment of the
// histogram.
[[gnu::always_inline]] inline void add_bin(double* h, std::size_t id, __m128d v) noexcept {
  double* b = h + 2 * id;
  _mm_storeu_pd(b, _mm_add_pd(_mm_loadu_pd(b), v));
}

// Kept out of line so that the row loop carries only a compare and a jump. A row within the pairs
// but past the ids is reported by its last cell: with 4 features and 10 ids, row 2 gives index 11
// against 10.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void bad_row(std::size_t r, std::size_t F,
                                                          std::size_t n_ids, std::size_t n_vals) {
  if (r >= n_vals) error::index_out_of_bounds(r, n_vals);
  error::index_out_of_bounds(r * F + F - 1, n_ids);
}

// F > 0 features per row known at compile time (F == 0: `features` of
// them, more than kFixedFeatures). Ordered: g[i] is the pair of rows[i].
// One-byte ids are local bins: cell k of a row lands in bin first[k] + id.
template <std::size_t F, bool Ordered, class Id>
void walk_rows(const Id* ids, std::size_t n_ids, std::size_t features,
               const std::uint32_t* first, std::span<const std::uint32_t> rows,
               const GradientPair* g, std::size_t n_vals, HistogramBin* hist) {
  constexpr bool kLocal = sizeof(Id) == 1;
  const std::size_t nf = F != 0 ? F : features;
  const std::size_t row_bytes = nf * sizeof(Id);
  // The bin of cell k holding id.
  auto bin = [first](std::size_t k, Id id) -> std::size_t {
    if constexpr (kLocal) {
      return std::size_t{first[k]} + id;
    } else {
      (void)k;
      return id;
    }
  };
  // Row r is readable when r < limit.
  const std::size_t limit = Ordered ? n_ids / nf : std::min(n_ids / nf, n_vals);
  // g is read by list position without a further check, so the two lengths have to agree before
  // the loop starts.
  if (Ordered && n_vals != rows.size())
    error::internal_failure(text::cat("the histogram walk has ", n_vals, " ordered pairs for ",
                                      rows.size(), " rows"));
  double* h = reinterpret_cast<double*>(hist);
  const std::uint32_t* list = rows.data();
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kDenseRowsAhead < n) {
      const std::size_t p = list[i + kDenseRowsAhead];
      // An id out of range only loses its prefetch here. It is reported when the loop reaches it,
      // after the rows before it have been added.
      if (p < limit) {
        const char* row = reinterpret_cast<const char*>(ids + p * nf);
        if constexpr (F != 0) {
          // A fixed row is at most 32 two-byte ids, 64 bytes, so it touches at most two cache
          // lines and its first and last bytes reach both.
          __builtin_prefetch(row);
          __builtin_prefetch(row + row_bytes - 1);
        } else {
          prefetch_lines(row, row_bytes);
          __builtin_prefetch(row + row_bytes - 1);
        }
        if constexpr (!Ordered) __builtin_prefetch(g + p);
      }
    }
    const std::size_t r = list[i];
    // This has to come before the row is read, because the list's ids are not checked earlier. The
    // stored bin ids are used as they are, so hist must cover them.
    if (r >= limit) [[unlikely]]
      bad_row(r, nf, n_ids, n_vals);
    const Id* p = ids + r * nf;
    const __m128d v = widened_pair(g + (Ordered ? i : r));
    if constexpr (F != 0) {
#pragma GCC unroll 32
      for (std::size_t k = 0; k < F; ++k) add_bin(h, bin(k, p[k]), v);
    } else {
      std::size_t k = 0;
      // Four cells a round, still in feature order: 35 features take eight rounds and leave three
      // cells to the loop below.
      for (; k + 4 <= nf; k += 4) {
        add_bin(h, bin(k, p[k]), v);
        add_bin(h, bin(k + 1, p[k + 1]), v);
        add_bin(h, bin(k + 2, p[k + 2]), v);
        add_bin(h, bin(k + 3, p[k + 3]), v);
      }
      for (; k < nf; ++k) add_bin(h, bin(k, p[k]), v);
    }
  }
}

template <class Id>
void walk_dense_rows_typed(const Id* ids, std::size_t n_ids, std::size_t n_features,
                           const std::uint32_t* first, std::span<const std::uint32_t> rows,
                           const GradientPair* gradients, std::size_t n_vals, bool ordered,
                           HistogramBin* hist) {
  static constexpr auto kFixed =
      util::fixed_table<kFixedFeatures>([]<std::size_t F> { return &walk_rows<F, false, Id>; });
  static constexpr auto kFixedOrdered =
      util::fixed_table<kFixedFeatures>([]<std::size_t F> { return &walk_rows<F, true, Id>; });
  // Besides saving work, this keeps n_features - 1 from wrapping as a table index and the kernels
  // from dividing by zero.
  if (n_features == 0 || rows.empty()) return;
  const bool fixed = n_features <= kFixedFeatures;
  // Entry n - 1 holds the kernel for n features, so 7 features use entry 6, while 33 or more use
  // the general kernel.
  const auto k = ordered ? (fixed ? kFixedOrdered[n_features - 1] : &walk_rows<0, true, Id>)
                         : (fixed ? kFixed[n_features - 1] : &walk_rows<0, false, Id>);
  k(ids, n_ids, n_features, first, rows, gradients, n_vals, hist);
}

}  // namespace

namespace {

// Zero features can pass this test; the AVX2 side returns early for them just as the portable side
// does.
bool use_avx2(RowsKernels kernels, std::size_t n_features) noexcept {
#if defined(__x86_64__)
  return kernels == RowsKernels::Fastest && n_features <= kDenseRowsAvx2MaxFeatures &&
         simd::cpu_has_avx2_fma();
#else
  (void)kernels;
  (void)n_features;
  return false;
#endif
}

}  // namespace

void walk_dense_rows_u16(const std::uint16_t* ids, std::size_t n_ids, std::size_t n_features,
                         std::span<const std::uint32_t> rows, const GradientPair* gradients,
                         std::size_t n_vals, bool ordered, HistogramBin* hist,
                         RowsKernels kernels) {
#if defined(__x86_64__)
  if (use_avx2(kernels, n_features)) {
    walk_dense_rows_avx2_u16(ids, n_ids, n_features, rows, gradients, n_vals, ordered, hist);
    return;
  }
#endif
  // Two-byte ids are already bins of the whole histogram, so no table of first bins is passed and
  // the kernels never read it.
  walk_dense_rows_typed(ids, n_ids, n_features, nullptr, rows, gradients, n_vals, ordered, hist);
}

void walk_dense_rows_u8(const std::uint8_t* ids, std::size_t n_ids, std::size_t n_features,
                        const std::uint32_t* first, std::span<const std::uint32_t> rows,
                        const GradientPair* gradients, std::size_t n_vals, bool ordered,
                        HistogramBin* hist, RowsKernels kernels) {
#if defined(__x86_64__)
  if (use_avx2(kernels, n_features)) {
    walk_dense_rows_avx2_u8(ids, n_ids, n_features, first, rows, gradients, n_vals, ordered, hist);
    return;
  }
#endif
  walk_dense_rows_typed(ids, n_ids, n_features, first, rows, gradients, n_vals, ordered, hist);
}

// The layout and size tests mirror those of walk_dense_rows and should change together with them.
// True is no promise for every list, since a single run can still be declined there in favour of
// the full column copy.
bool reads_ordered_pairs(const data::BinnedIndex& binned) noexcept {
  return binned.all_rows_full && (binned.local_rows || binned.bins.width == data::BinWidth::U16) &&
         binned.n_features >= kOrderedPairsMinFeatures &&
         binned.total_bins() <= kDenseRowsMaxBins && binned.n_rows > kFeatureParallelMaxRows;
}

bool walk_dense_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                     std::span<const GradientPair> gradients, std::span<HistogramBin> hist,
                     std::span<const GradientPair> ordered) {
  // Row r is found at r * n_features, which holds only when every row has all its cells.
  if (!binned.all_rows_full) return false;
  if (!binned.local_rows && binned.bins.width != data::BinWidth::U16) return false;
  if (binned.n_features == 0 || hist.size() > kDenseRowsMaxBins) return false;
  const bool full_copy =
      binned.columns.has_value() && binned.columns->kind == data::ColumnsKind::Full;
  // Declining leaves a contiguous run to the caller, which can read it from the feature-major
  // copy.
  if (full_copy && is_one_run(rows)) return false;
  const bool use_ordered = !ordered.empty();
  const std::span<const GradientPair> g = use_ordered ? ordered : gradients;
  const auto nf = static_cast<std::size_t>(binned.n_features);
  if (binned.local_rows) {
    TARNVELDE_ASSERT(binned.cuts.feature_offsets.size() == nf + 1,
                     "the cuts give every feature's first bin");
    walk_dense_rows_u8(binned.row_local.data(), binned.row_local.size(), nf,
                       binned.cuts.feature_offsets.data(), rows, g.data(), g.size(), use_ordered,
                       hist.data());
    return true;
  }
  walk_dense_rows_u16(binned.bins.u16.data(), binned.bins.u16.size(), nf, rows, g.data(),
                      g.size(), use_ordered, hist.data());
  return true;
}

}  // namespace tarnvelde::tree::hist::detail
