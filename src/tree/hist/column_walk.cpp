#include "tree/hist/column_walk.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <vector>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "simd/mod.hpp"
#include "tree/hist/column_walk_avx2.hpp"
#include "tree/hist/column_walk_avx512.hpp"
#include "tree/hist/pair_add.hpp"
#include "tree/hist/walk.hpp"

namespace tarnvelde::tree::hist {

namespace {

// Spare slots after a feature's bins: absent cells of rows 4i + k land in
// slot k, so that they do not all wait on one slot.
constexpr std::size_t kSpareSlots = 4;

// The calling thread's local histogram and a list's gathered pairs.
struct ColumnScratch {
  std::vector<HistogramBin> local;
  std::vector<GradientPair> pairs;
};

ColumnScratch& column_scratch() {
  thread_local ColumnScratch s;
  return s;
}

// Cells per block of slot offsets.
constexpr std::size_t kSlotBlock = 512;

// Four cells' byte offsets into the local histogram (local id, or spare
// slot k for lane k when the cell is outside the feature's range) from
// their ids widened to 32 bits; lanes outside the range that are not the
// marker are or-ed into `bad`.
struct SlotMaker {
  __m128i sign;
  __m128i first;
  __m128i last;  // (len - 1) with the sign bit flipped
  __m128i marker;
  __m128i spare;  // len + 0 .. len + 3

  SlotMaker(std::uint32_t f, std::uint32_t len, std::uint32_t m) noexcept
      : sign(_mm_set1_epi32(static_cast<int>(0x80000000u))),
        first(_mm_set1_epi32(static_cast<int>(f))),
        last(_mm_xor_si128(_mm_set1_epi32(static_cast<int>(len - 1)), sign)),
        marker(_mm_set1_epi32(static_cast<int>(m))),
        spare(_mm_add_epi32(_mm_set1_epi32(static_cast<int>(len)), _mm_set_epi32(3, 2, 1, 0))) {}

  __m128i operator()(__m128i v, __m128i& bad) const noexcept {
    const __m128i local = _mm_sub_epi32(v, first);
    const __m128i over = _mm_cmpgt_epi32(_mm_xor_si128(local, sign), last);
    bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_cmpeq_epi32(v, marker), over));
    const __m128i slot = _mm_or_si128(_mm_andnot_si128(over, local), _mm_and_si128(over, spare));
    return _mm_slli_epi32(slot, 4);
  }
};

// Byte offsets of cells col[0 .. n) (n a multiple of 8, at most
// kSlotBlock) into `offs`; false when a cell is neither the marker nor an id
// of the feature.
template <class Id>
bool cell_offsets(const Id* col, std::size_t n, const SlotMaker& make,
                  std::uint32_t* offs) noexcept {
  __m128i bad = _mm_setzero_si128();
  for (std::size_t j = 0; j < n; j += 8) {
    __m128i lo;
    __m128i hi;
    if constexpr (sizeof(Id) == 1) {
      const __m128i v = _mm_unpacklo_epi8(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(col + j)), _mm_setzero_si128());
      lo = _mm_unpacklo_epi16(v, _mm_setzero_si128());
      hi = _mm_unpackhi_epi16(v, _mm_setzero_si128());
    } else if constexpr (sizeof(Id) == 2) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + j));
      lo = _mm_unpacklo_epi16(v, _mm_setzero_si128());
      hi = _mm_unpackhi_epi16(v, _mm_setzero_si128());
    } else {
      lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + j));
      hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + j + 4));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(offs + j), make(lo, bad));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(offs + j + 4), make(hi, bad));
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) == 0xffff;
}

// The local id of the first cell of `col[0 .. n)` that is neither the
// marker nor an id of its feature.
template <class Id>
[[noreturn]] void fail_cell(const Id* col, std::size_t n, std::uint32_t first, std::uint32_t len,
                            Id marker) {
  for (std::size_t j = 0; j < n; ++j) {
    const Id id = col[j];
    const std::uint32_t local = static_cast<std::uint32_t>(id - first);
    if (local >= len && id != marker) error::index_out_of_bounds(local, len);
  }
  error::internal_failure("a bad cell of a feature column went missing");
}

// Byte offsets of cells col[0 .. n) (n a multiple of 8, at most
// kSlotBlock) into `offs` with the widest kernel the processor has.
template <class Id>
bool slot_offsets(const Id* col, std::size_t n, const SlotMaker& make, std::uint32_t first,
                  std::uint32_t len, Id marker, std::uint32_t* offs) noexcept {
#if defined(__x86_64__)
  if (simd::cpu_has_avx512()) {
    const std::size_t wide = n & ~std::size_t{15};
    if (!detail::cell_offsets_avx512(col, wide, first, len, marker, offs)) return false;
    return wide == n || cell_offsets<Id>(col + wide, n - wide, make, offs + wide);
  }
  if (simd::cpu_has_avx2_fma()) return detail::cell_offsets_avx2(col, n, first, len, marker, offs);
#endif
  return cell_offsets<Id>(col, n, make, offs);
}

// Adds the pair p[j], widened to doubles, into the local bin at byte offset
// offs[j], j < n.
inline void add_pairs_at(HistogramBin* local, const std::uint32_t* offs, const GradientPair* p,
                         std::size_t n) noexcept {
  static_assert(sizeof(GradientPair) == 8 && sizeof(HistogramBin) == 16);
  char* base = reinterpret_cast<char*>(local);
  auto add = [base](std::uint32_t off, const GradientPair* pair) { add_at_offset(base, off, widened_pair(pair)); };
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    add(offs[j], p + j);
    add(offs[j + 1], p + j + 1);
    add(offs[j + 2], p + j + 2);
    add(offs[j + 3], p + j + 3);
  }
  for (; j < n; ++j) add(offs[j], p + j);
}

inline HistogramBin widened(const GradientPair& p) noexcept {
  return HistogramBin{static_cast<double>(p.grad), static_cast<double>(p.hess)};
}

// The thread's local histogram sized for features [f0, f1): the widest
// feature's bins plus the spare slots.
HistogramBin* local_bins_for(const std::uint32_t* offsets, std::size_t f0, std::size_t f1) {
  ColumnScratch& scratch = column_scratch();
  std::uint32_t widest = 0;
  for (std::size_t f = f0; f < f1; ++f) widest = std::max(widest, offsets[f + 1] - offsets[f]);
  scratch.local.resize(static_cast<std::size_t>(widest) + kSpareSlots);
  return scratch.local.data();
}

// A feature's chunk histogram into its bins of the output: the first chunk
// is copied, later ones are added in chunk order.
inline void fold_chunk(const HistogramBin* local, std::uint32_t len, bool first_chunk, HistogramBin* dst) {
  if (first_chunk) {
    std::copy(local, local + len, dst);
  } else {
    for (std::uint32_t b = 0; b < len; ++b) detail::add_into(dst[b], local[b]);
  }
}

// Adds cells col[0 .. m) with pairs p[0 .. m) into the zeroed local
// histogram of a feature of len > 0 bins, in cell order.
template <class Id>
void walk_cells(const Id* col, std::size_t m, const GradientPair* p, const SlotMaker& make,
                std::uint32_t first, std::uint32_t len, Id marker, HistogramBin* local) {
  std::uint32_t offs[kSlotBlock];
  const std::size_t whole = m & ~std::size_t{7};
  for (std::size_t j = 0; j < whole; j += kSlotBlock) {
    const std::size_t k = std::min(kSlotBlock, whole - j);
    if (!slot_offsets<Id>(col + j, k, make, first, len, marker, offs)) [[unlikely]]
      fail_cell<Id>(col, m, first, len, marker);
    add_pairs_at(local, offs, p + j, k);
  }
  for (std::size_t j = whole; j < m; ++j) {
    const Id id = col[j];
    const std::uint32_t l = static_cast<std::uint32_t>(id - first);
    if (l >= len && id != marker) fail_cell<Id>(col, m, first, len, marker);
    detail::add_into(local[l < len ? l : len], widened(p[j]));
  }
}

// The bins of features [f0, f1) from rows [start, start + n), chunk by
// chunk, each chunk feature by feature: the chunk's pairs stay in cache for
// all of the task's features (each feature's column is read once, in
// pieces), where a feature's whole run would stream every pair from memory
// once per feature. Each feature still takes its chunks in order. The cells
// hold local bins when `local_cells`, else global ones.
template <class Id>
void walk_features(const Id* cells, std::size_t n_rows, const std::uint32_t* offsets,
                   std::size_t f0, std::size_t f1, std::size_t start, std::size_t n,
                   std::size_t chunk_rows, const GradientPair* g, HistogramBin* out, Id marker,
                   bool local_cells) {
  HistogramBin* local = local_bins_for(offsets, f0, f1);
  const GradientPair* pairs = g + start;
  for (std::size_t f = f0; f < f1; ++f) {
    const std::uint32_t global_first = offsets[f];
    const std::uint32_t first = local_cells ? 0 : global_first;
    const std::uint32_t len = offsets[f + 1] - global_first;
    const Id* col = cells + f * n_rows + start;
    if (len != 0) continue;
    for (std::size_t j = 0; j < n; ++j)
      if (col[j] != marker) fail_cell<Id>(col, n, first, len, marker);
  }
  for (std::size_t lo = 0; lo < n; lo += chunk_rows) {
    const std::size_t m = std::min(chunk_rows, n - lo);
    for (std::size_t f = f0; f < f1; ++f) {
      const std::uint32_t global_first = offsets[f];
      const std::uint32_t first = local_cells ? 0 : global_first;
      const std::uint32_t len = offsets[f + 1] - global_first;
      if (len == 0) continue;
      const Id* col = cells + f * n_rows + start;
      const SlotMaker make(first, len, marker);
      std::fill(local, local + len + kSpareSlots, HistogramBin{});
      walk_cells<Id>(col + lo, m, pairs + lo, make, first, len, marker, local);
      fold_chunk(local, len, lo == 0, out + global_first);
    }
  }
}

// The bins of features [f0, f1) from the listed rows rows[0 .. n), feature
// by feature and chunk by chunk as walk_features: each chunk's cells of a
// feature are gathered in list order, then walked like a run's. The pairs
// come from `ordered` (in list order) when it is not null, else from
// g[rows[i]].
template <class Id>
void walk_features_of_list(const Id* cells, std::size_t n_rows, const std::uint32_t* offsets,
                           std::size_t f0, std::size_t f1, const std::uint32_t* rows,
                           std::size_t n, std::size_t chunk_rows, const GradientPair* g,
                           const GradientPair* ordered, HistogramBin* out, Id marker,
                           bool local_cells) {
  HistogramBin* local = local_bins_for(offsets, f0, f1);
  const GradientPair* pairs = ordered;
  if (pairs == nullptr) {
    std::vector<GradientPair>& gathered = column_scratch().pairs;
    gathered.resize(n);
    for (std::size_t i = 0; i < n; ++i) gathered[i] = g[rows[i]];
    pairs = gathered.data();
  }
  Id picked[kSlotBlock];
  for (std::size_t f = f0; f < f1; ++f) {
    const std::uint32_t global_first = offsets[f];
    const std::uint32_t first = local_cells ? 0 : global_first;
    const std::uint32_t len = offsets[f + 1] - global_first;
    const Id* col = cells + f * n_rows;
    const SlotMaker make(first, len == 0 ? 1 : len, marker);
    for (std::size_t lo = 0; lo < n; lo += chunk_rows) {
      const std::size_t m = std::min(chunk_rows, n - lo);
      const std::uint32_t* rr = rows + lo;
      std::fill(local, local + len + kSpareSlots, HistogramBin{});
      for (std::size_t j = 0; j < m; j += kSlotBlock) {
        const std::size_t k = std::min(kSlotBlock, m - j);
        for (std::size_t i = 0; i < k; ++i) picked[i] = col[rr[j + i]];
        if (len == 0) {
          for (std::size_t i = 0; i < k; ++i)
            if (picked[i] != marker) fail_cell<Id>(picked, k, first, len, marker);
          continue;
        }
        walk_cells<Id>(picked, k, pairs + lo + j, make, first, len, marker, local);
      }
      if (len == 0) continue;
      fold_chunk(local, len, lo == 0, out + global_first);
    }
  }
}

}  // namespace

bool has_missing_copy(const data::BinnedIndex& binned) noexcept {
  return binned.columns.has_value() && binned.columns->kind == data::ColumnsKind::WithMissing;
}

std::size_t column_features_per_task(std::uint64_t n_features, std::size_t threads) {
  const std::uint64_t t = threads == 0 ? 1 : threads;
  const std::uint64_t per = std::clamp<std::uint64_t>((n_features + 4 * t - 1) / (4 * t), 1, 16);
  // The tasks rounded up to whole rounds of the workers, so that none waits
  // on a last round of a few tasks.
  const std::uint64_t tasks = (n_features + per - 1) / per;
  const std::uint64_t rounded = (tasks + t - 1) / t * t;
  if (rounded == 0) return static_cast<std::size_t>(per);
  return static_cast<std::size_t>(std::max<std::uint64_t>((n_features + rounded - 1) / rounded, 1));
}

void build_run_from_columns(const data::BinnedIndex& binned, std::uint32_t start, std::size_t n,
                            std::span<const GradientPair> gradients, std::span<HistogramBin> out,
                            std::size_t threads) {
  TARNVELDE_ASSERT(has_missing_copy(binned), "the column walk needs a copy with missing markers");
  detail::check_hist_len(out.size(), binned.total_bins());
  const std::size_t F = binned.n_features;
  const std::size_t n_rows = binned.n_rows;
  const auto& offsets = binned.cuts.feature_offsets;
  TARNVELDE_ASSERT(offsets.size() >= F + 1, "feature offsets are too short");
  TARNVELDE_ASSERT(offsets[F] == out.size(), "feature offsets do not cover the histogram");
  if (static_cast<std::size_t>(start) + n > n_rows) error::index_out_of_bounds(start + n, n_rows);
  if (static_cast<std::size_t>(start) + n > gradients.size())
    error::index_out_of_bounds(start + n, gradients.size());
  if (n == 0) {
    std::fill(out.begin(), out.end(), HistogramBin{});
    return;
  }
  const std::size_t chunk_rows = n < kParallelRows ? n : plan_row_chunks(n, threads).chunk_rows;
  const std::size_t per = column_features_per_task(F, threads);
  const std::size_t n_tasks = (F + per - 1) / per;
  const data::FeatureColumns& cols = *binned.columns;
  cols.visit([&]<class Id>(const Id* cells, std::size_t n_cells) {
    TARNVELDE_ASSERT(F * n_rows <= n_cells, "feature-major copy is too short");
    const Id marker = static_cast<Id>(cols.marker());
    auto task = [&](std::size_t t) {
      const std::size_t f0 = t * per;
      const std::size_t f1 = std::min(F, f0 + per);
      walk_features<Id>(cells, n_rows, offsets.data(), f0, f1, start, n, chunk_rows,
                        gradients.data(), out.data(), marker, cols.local);
    };
    if (threads < 2 || n_tasks < 2) {
      for (std::size_t t = 0; t < n_tasks; ++t) task(t);
    } else {
      pool::for_each_index(0, n_tasks, task);
    }
  });
}

}  // namespace tarnvelde::tree::hist

namespace tarnvelde::tree::hist {

bool list_from_columns_pays(const data::BinnedIndex& binned, std::size_t n) noexcept {
  const std::size_t density = binned.local_cells ? kCellListDensity : kColumnListDensity;
  return has_missing_copy(binned) && n >= kParallelRows && n * density >= binned.n_rows;
}

void build_list_from_columns(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                             std::span<const GradientPair> gradients,
                             std::span<const GradientPair> ordered, std::span<HistogramBin> out,
                             std::size_t threads) {
  TARNVELDE_ASSERT(has_missing_copy(binned), "the column walk needs a copy with missing markers");
  detail::check_hist_len(out.size(), binned.total_bins());
  TARNVELDE_ASSERT(ordered.empty() || ordered.size() == rows.size(),
                   "one ordered pair per row of the histogram");
  const std::size_t F = binned.n_features;
  const std::size_t n_rows = binned.n_rows;
  const std::size_t n = rows.size();
  const auto& offsets = binned.cuts.feature_offsets;
  TARNVELDE_ASSERT(offsets.size() >= F + 1, "feature offsets are too short");
  TARNVELDE_ASSERT(offsets[F] == out.size(), "feature offsets do not cover the histogram");
  if (n == 0) {
    std::fill(out.begin(), out.end(), HistogramBin{});
    return;
  }
  // Every row indexes the copy, and the gradients unless its pair is given.
  const std::size_t row_limit = ordered.empty() ? std::min(n_rows, gradients.size()) : n_rows;
  std::uint32_t top = 0;
  for (const std::uint32_t r : rows) top = std::max(top, r);
  if (top >= row_limit) {
    for (const std::uint32_t r : rows) {
      error::check_index(r, n_rows);
      if (ordered.empty()) error::check_index(r, gradients.size());
    }
  }
  // The chunks of the row-chunked build of n rows (one chunk below
  // kParallelRows), so that every bin's sum is formed as that build forms it.
  const std::size_t chunk_rows = n < kParallelRows ? n : plan_row_chunks(n, threads).chunk_rows;
  const std::size_t per = column_features_per_task(F, threads);
  const std::size_t n_tasks = (F + per - 1) / per;
  const data::FeatureColumns& cols = *binned.columns;
  const GradientPair* pairs = ordered.empty() ? nullptr : ordered.data();
  cols.visit([&]<class Id>(const Id* cells, std::size_t n_cells) {
    TARNVELDE_ASSERT(F * n_rows <= n_cells, "feature-major copy is too short");
    const Id marker = static_cast<Id>(cols.marker());
    auto task = [&](std::size_t t) {
      const std::size_t f0 = t * per;
      const std::size_t f1 = std::min(F, f0 + per);
      walk_features_of_list<Id>(cells, n_rows, offsets.data(), f0, f1, rows.data(), n,
                                chunk_rows, gradients.data(), pairs, out.data(), marker,
                                cols.local);
    };
    if (threads < 2 || n_tasks < 2) {
      for (std::size_t t = 0; t < n_tasks; ++t) task(t);
    } else {
      pool::for_each_index(0, n_tasks, task);
    }
  });
}

}  // namespace tarnvelde::tree::hist
