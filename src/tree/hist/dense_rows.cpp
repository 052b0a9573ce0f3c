#include "tree/hist/dense_rows.hpp"

#include <emmintrin.h>

#include <array>
#include <utility>

#include "error/internal.hpp"
#include "text/cat.hpp"
#include "tree/hist/walk.hpp"

namespace tarnvelde::tree::hist::detail {

namespace {

// Features handled by a kernel with the count fixed at compile time.
constexpr std::size_t kFixedFeatures = 32;

// Row r's gradient pair widened to the (f64, f64) addend of a bin; the
// conversion is exact, as static_cast<double> of each half.
[[gnu::always_inline]] inline __m128d widened(const GradientPair* g, std::size_t r) noexcept {
  static_assert(sizeof(GradientPair) == 8);
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g + r))));
}

[[gnu::always_inline]] inline void add_bin(double* h, std::uint16_t id, __m128d v) noexcept {
  double* b = h + 2 * std::size_t{id};
  _mm_storeu_pd(b, _mm_add_pd(_mm_loadu_pd(b), v));
}

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void bad_row(std::size_t r, std::size_t F,
                                                          std::size_t n_ids, std::size_t n_vals) {
  if (r >= n_vals) error::index_out_of_bounds(r, n_vals);
  error::index_out_of_bounds(r * F + F - 1, n_ids);
}

// F > 0 features per row known at compile time (F == 0: `features` of
// them, more than kFixedFeatures). Ordered: g[i] is the pair of rows[i].
template <std::size_t F, bool Ordered>
void walk_rows(const std::uint16_t* ids, std::size_t n_ids, std::size_t features,
               std::span<const std::uint32_t> rows, const GradientPair* g, std::size_t n_vals,
               HistogramBin* hist) {
  const std::size_t nf = F != 0 ? F : features;
  const std::size_t row_bytes = nf * sizeof(std::uint16_t);
  // Row r is readable when r < limit.
  const std::size_t limit = Ordered ? n_ids / nf : std::min(n_ids / nf, n_vals);
  if (Ordered && n_vals != rows.size())
    error::internal_failure(text::cat("the histogram walk has ", n_vals, " ordered pairs for ",
                                      rows.size(), " rows"));
  double* h = reinterpret_cast<double*>(hist);
  const std::uint32_t* list = rows.data();
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kDenseRowsAhead < n) {
      const std::size_t p = list[i + kDenseRowsAhead];
      if (p < limit) {
        const char* row = reinterpret_cast<const char*>(ids + p * nf);
        if constexpr (F != 0) {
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
    if (r >= limit) [[unlikely]]
      bad_row(r, nf, n_ids, n_vals);
    const std::uint16_t* p = ids + r * nf;
    const __m128d v = widened(g, Ordered ? i : r);
    if constexpr (F != 0) {
#pragma GCC unroll 32
      for (std::size_t k = 0; k < F; ++k) add_bin(h, p[k], v);
    } else {
      std::size_t k = 0;
      for (; k + 4 <= nf; k += 4) {
        add_bin(h, p[k], v);
        add_bin(h, p[k + 1], v);
        add_bin(h, p[k + 2], v);
        add_bin(h, p[k + 3], v);
      }
      for (; k < nf; ++k) add_bin(h, p[k], v);
    }
  }
}

using RowsKernel = void (*)(const std::uint16_t*, std::size_t, std::size_t,
                            std::span<const std::uint32_t>, const GradientPair*, std::size_t,
                            HistogramBin*);

template <bool Ordered, std::size_t... I>
constexpr std::array<RowsKernel, sizeof...(I)> fixed_kernels(std::index_sequence<I...>) {
  return {&walk_rows<I + 1, Ordered>...};
}

constexpr auto kFixedKernels = fixed_kernels<false>(std::make_index_sequence<kFixedFeatures>{});
constexpr auto kFixedOrderedKernels =
    fixed_kernels<true>(std::make_index_sequence<kFixedFeatures>{});

}  // namespace

void walk_dense_rows_u16(const std::uint16_t* ids, std::size_t n_ids, std::size_t n_features,
                         std::span<const std::uint32_t> rows, const GradientPair* gradients,
                         std::size_t n_vals, bool ordered, HistogramBin* hist) {
  if (n_features == 0 || rows.empty()) return;
  const bool fixed = n_features <= kFixedFeatures;
  const RowsKernel k = ordered ? (fixed ? kFixedOrderedKernels[n_features - 1] : &walk_rows<0, true>)
                               : (fixed ? kFixedKernels[n_features - 1] : &walk_rows<0, false>);
  k(ids, n_ids, n_features, rows, gradients, n_vals, hist);
}

bool reads_ordered_pairs(const data::BinnedIndex& binned) noexcept {
  return binned.all_rows_full && binned.bins.width == data::BinWidth::U16 &&
         binned.n_features >= kOrderedPairsMinFeatures &&
         binned.total_bins() <= kDenseRowsMaxBins && binned.n_rows > kFeatureParallelMaxRows;
}

bool walk_dense_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                     std::span<const GradientPair> gradients, std::span<HistogramBin> hist,
                     std::span<const GradientPair> ordered) {
  if (!binned.all_rows_full || binned.bins.width != data::BinWidth::U16) return false;
  if (binned.n_features == 0 || hist.size() > kDenseRowsMaxBins) return false;
  const bool full_copy =
      binned.columns.has_value() && binned.columns->kind == data::ColumnsKind::Full;
  if (full_copy && is_one_run(rows)) return false;
  const std::uint16_t* ids = binned.bins.u16.data();
  const bool use_ordered = !ordered.empty();
  const std::span<const GradientPair> g = use_ordered ? ordered : gradients;
  walk_dense_rows_u16(ids, binned.bins.u16.size(), static_cast<std::size_t>(binned.n_features),
                      rows, g.data(), g.size(), use_ordered, hist.data());
  return true;
}

}  // namespace tarnvelde::tree::hist::detail
