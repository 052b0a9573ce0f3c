/*
 * Computes the bin offsets of a row's cells eight at a time, then adds the row's pair to those
 * bins one by one. Both entry points go through walk_typed, which selects a kernel compiled for
 * the exact feature count and for how the pairs are indexed. Vector reads can run past a row's
 * last cell into the ids that follow, so each kernel first works out which rows leave room for
 * that and takes the others cell by cell. Both routes visit cells in the same order and reach the
 * same bins.
 */
#include "tree/hist/dense_rows_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>

#include "error/internal.hpp"
#include "text/cat.hpp"
#include "tree/hist/dense_rows.hpp"
#include "tree/hist/pair_add.hpp"
#include "util/fixed_table.hpp"

// The attribute is set per function, so only the kernels are built for AVX2 while walk_typed and
// the entry points stay on the baseline instruction set.
#define TARNVELDE_ROWS_AVX2 __attribute__((target("avx2")))
#define TARNVELDE_ROWS_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace tarnvelde::tree::hist::detail {

namespace {

// With indexed pairs, a row at or past the limit fails at least one of the two bounds, and the
// pairs are tested first.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void bad_row(std::size_t r, std::size_t F,
                                                          std::size_t n_ids, std::size_t n_vals) {
  if (r >= n_vals) error::index_out_of_bounds(r, n_vals);
  error::index_out_of_bounds(r * F + F - 1, n_ids);
}

// F features per row (1 to kDenseRowsAvx2MaxFeatures). Ordered: g[i] is the
// pair of rows[i]. One-byte ids are local bins: cell k lands in bin
// first[k] + id.
template <std::size_t F, bool Ordered, class Id>
TARNVELDE_ROWS_AVX2 void walk_rows(const Id* ids, std::size_t n_ids, const std::uint32_t* first,
                                   std::span<const std::uint32_t> rows, const GradientPair* g,
                                   std::size_t n_vals, HistogramBin* hist) {
  constexpr bool kLocal = sizeof(Id) == 1;
  constexpr std::size_t kGroups = (F + 7) / 8;
  // Ids a row's vector reads cover from its first: eight per group.
  constexpr std::size_t kRead = 8 * kGroups;
  // Row r is readable when r < limit, and its vector reads stay inside the
  // ids when r < lane_limit (the last rows take the per-cell step).
  const std::size_t limit = Ordered ? n_ids / F : std::min(n_ids / F, n_vals);
  // Row r reads ids r * F up to r * F + kRead. With F = 10 and 100 ids, kRead is 16 and the limit
  // is 84 / 10 + 1 = 9: row 8 reads up to 96, while row 9 would need 106. Fewer ids than kRead
  // give 0, which also keeps the unsigned subtraction from wrapping.
  const std::size_t lane_limit = n_ids >= kRead ? (n_ids - kRead) / F + 1 : 0;
  if (Ordered && n_vals != rows.size())
    error::internal_failure(text::cat("the histogram walk has ", n_vals, " ordered pairs for ",
                                      rows.size(), " rows"));
  // Each lane's first bin (zero past the last feature and for global ids).
  __m256i base[kGroups];
  // Worked out once, since the first bins are the same for every row. The bound on F keeps the
  // loop from reading first beyond the row's features.
  for (std::size_t j = 0; j < kGroups; ++j) {
    alignas(32) std::uint32_t b[8] = {};
    if constexpr (kLocal) {
      for (std::size_t k = 0; k < 8 && 8 * j + k < F; ++k) b[k] = first[8 * j + k];
    }
    base[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(b));
  }
  char* h = reinterpret_cast<char*>(hist);
  const std::uint32_t* list = rows.data();
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kDenseRowsAhead < n) {
      const std::size_t p = list[i + kDenseRowsAhead];
      // The bound keeps the prefetch address inside the ids; a bad id is still reported once its
      // own turn comes.
      if (p < limit) {
        const char* row = reinterpret_cast<const char*>(ids + p * F);
        _mm_prefetch(row, _MM_HINT_T0);
        _mm_prefetch(row + F * sizeof(Id) - 1, _MM_HINT_T0);
        if constexpr (!Ordered) _mm_prefetch(reinterpret_cast<const char*>(g + p), _MM_HINT_T0);
      }
    }
    const std::size_t r = list[i];
    if (r >= limit) [[unlikely]]
      bad_row(r, F, n_ids, n_vals);
    const Id* p = ids + r * F;
    const __m128d v = widened_pair(g + (Ordered ? i : r));
    if (r < lane_limit) [[likely]] {
      // The bins' byte offsets: (first bin + id) * 16.
      alignas(32) std::uint32_t off[kRead];
#pragma GCC unroll 4
      for (std::size_t j = 0; j < kGroups; ++j) {
        __m256i x;
        if constexpr (kLocal) {
          x = _mm256_add_epi32(
              _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * j))),
              base[j]);
        } else {
          x = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * j)));
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(off + 8 * j), _mm256_slli_epi32(x, 4));
      }
#pragma GCC unroll 32
      // Only the first F offsets are used. With F = 10 the lanes 10 to 15 were filled from ids
      // past the row and must not be added.
      for (std::size_t k = 0; k < F; ++k) add_at_offset(h, off[k], v);
    } else {
#pragma GCC unroll 32
      for (std::size_t k = 0; k < F; ++k) {
        // The same bin as in the vector step, computed from one cell, so nothing past the row is
        // read.
        const std::uint32_t bin = kLocal ? first[k] + std::uint32_t{p[k]} : std::uint32_t{p[k]};
        add_at_offset(h, bin * 16u, v);
      }
    }
  }
}

template <class Id>
void walk_typed(const Id* ids, std::size_t n_ids, std::size_t n_features,
                const std::uint32_t* first, std::span<const std::uint32_t> rows,
                const GradientPair* gradients, std::size_t n_vals, bool ordered,
                HistogramBin* hist) {
  static constexpr auto kPlain =
      util::fixed_table<kDenseRowsAvx2MaxFeatures>([]<std::size_t F> { return &walk_rows<F, false, Id>; });
  static constexpr auto kOrdered =
      util::fixed_table<kDenseRowsAvx2MaxFeatures>([]<std::size_t F> { return &walk_rows<F, true, Id>; });
  // Rows wider than the tables have no general kernel here, so the caller has to send them to the
  // portable walk.
  TARNVELDE_ASSERT(n_features <= kDenseRowsAvx2MaxFeatures,
                   "the AVX2 row walk takes at most kDenseRowsAvx2MaxFeatures features");
  // Returning before the lookup keeps n_features - 1 from wrapping when there are no features.
  if (n_features == 0 || rows.empty()) return;
  const auto k = ordered ? kOrdered[n_features - 1] : kPlain[n_features - 1];
  k(ids, n_ids, first, rows, gradients, n_vals, hist);
}

}  // namespace

void walk_dense_rows_avx2_u16(const std::uint16_t* ids, std::size_t n_ids, std::size_t n_features,
                              std::span<const std::uint32_t> rows, const GradientPair* gradients,
                              std::size_t n_vals, bool ordered, HistogramBin* hist) {
  // The null table is never dereferenced, because the kernels read first only for one-byte ids.
  walk_typed(ids, n_ids, n_features, nullptr, rows, gradients, n_vals, ordered, hist);
}

void walk_dense_rows_avx2_u8(const std::uint8_t* ids, std::size_t n_ids, std::size_t n_features,
                             const std::uint32_t* first, std::span<const std::uint32_t> rows,
                             const GradientPair* gradients, std::size_t n_vals, bool ordered,
                             HistogramBin* hist) {
  // Here first needs an entry for each feature, as a one-byte id counts from its own feature's
  // first bin.
  walk_typed(ids, n_ids, n_features, first, rows, gradients, n_vals, ordered, hist);
}

}  // namespace tarnvelde::tree::hist::detail

#undef TARNVELDE_ROWS_AVX2
#undef TARNVELDE_ROWS_AVX2_INLINE

#endif
