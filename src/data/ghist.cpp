#include "data/ghist.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "data/bin_rows_avx2.hpp"
#include "data/present.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnvelde::data {

namespace {

constexpr std::uint64_t kGroup = 16;
constexpr std::uint64_t kScatterRows = 4096;  // rows per task of a WithMissing copy

bool cells_exceed(std::uint64_t rows, std::uint64_t cols, std::uint64_t limit) {
  std::uint64_t p;
  return __builtin_mul_overflow(rows, cols, &p) || p > limit;
}

// n_rows x n_features fits 64 bits and at most twice the entries.
bool half_present(std::uint64_t rows, std::uint64_t cols, std::uint64_t entries) {
  std::uint64_t cells;
  if (__builtin_mul_overflow(rows, cols, &cells)) return false;
  return entries > std::numeric_limits<std::uint64_t>::max() / 2 || cells <= 2 * entries;
}

std::uint64_t round_up16(std::uint64_t n) { return (n + kGroup - 1) / kGroup * kGroup; }

// The number of c[0..16) that are <= x (none when x is NaN): four 4-lane
// compares whose all-ones lanes are summed.
#if defined(__SSE2__)
struct Broadcast {
  __m128 v;
  explicit Broadcast(float x) : v(_mm_set1_ps(x)) {}
};
inline std::uint64_t count_le16(const float* c, const Broadcast& x) {
  __m128i acc = _mm_castps_si128(_mm_cmple_ps(_mm_loadu_ps(c), x.v));
  acc = _mm_add_epi32(acc, _mm_castps_si128(_mm_cmple_ps(_mm_loadu_ps(c + 4), x.v)));
  acc = _mm_add_epi32(acc, _mm_castps_si128(_mm_cmple_ps(_mm_loadu_ps(c + 8), x.v)));
  acc = _mm_add_epi32(acc, _mm_castps_si128(_mm_cmple_ps(_mm_loadu_ps(c + 12), x.v)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
  return static_cast<std::uint64_t>(-_mm_cvtsi128_si32(acc));
}
#else
struct Broadcast {
  float v;
  explicit Broadcast(float x) : v(x) {}
};
inline std::uint64_t count_le16(const float* c, const Broadcast& x) {
  std::uint64_t n = 0;
  for (int i = 0; i < 16; ++i) n += c[i] <= x.v ? 1u : 0u;
  return n;
}
#endif

// Whether every one of the n cells is present.
template <class Present>
bool all_present(const float* cells, std::uint64_t n, Present present) {
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!present(cells[i])) return false;
  }
  return true;
}

// The branch-free search: a = the block-index entries <= x (whole groups of
// 16 cuts at or below x), then the cuts <= x within group a. The +inf
// padding is never counted for a finite x; a NaN counts below every cut.
[[gnu::always_inline]] inline std::uint32_t bin_of(const FeatureSearches& fs, std::uint64_t f,
                                                   float x) noexcept {
  const FeatureSearch& s = fs.features[f];
  if (s.categorical || s.n_cuts == 0) [[unlikely]]
    return fs.cuts->search_bin(f, x);
  const Broadcast vx(x);
  const float* blocks = fs.block_index.data() + s.block_offset;
  std::uint64_t a = 0;
  for (std::uint64_t i = 0; i < s.block_len; i += kGroup) a += count_le16(blocks + i, vx);
  std::uint64_t g = kGroup * a;
  std::uint64_t local;
  if (g < s.padded_len) {
    g += count_le16(fs.padded_cuts.data() + s.padded_offset + g, vx);
    local = std::min(g, s.n_cuts - 1);
  } else {
    local = s.n_cuts - 1;
  }
  return static_cast<std::uint32_t>(s.first_bin + local);
}

template <class T>
struct IdVector;
template <>
struct IdVector<std::uint16_t> {
  using type = BinVector16;
};
template <>
struct IdVector<std::uint32_t> {
  using type = BinVector32;
};

template <class T>
typename IdVector<T>::type& ids_of(BinIds& ids) {
  if constexpr (sizeof(T) == 2) {
    return ids.u16;
  } else {
    return ids.u32;
  }
}
template <class T>
const typename IdVector<T>::type& ids_of(const BinIds& ids) {
  return ids_of<T>(const_cast<BinIds&>(ids));
}

template <class T, class Present>
void bin_dense_rows(const DMatrix& ds, const FeatureSearches& fs, std::uint64_t first,
                    std::uint64_t end, Present present, BinChunk& chunk) {
  const std::uint64_t nf = ds.n_cols();
  const float* values = ds.dense_values().data();
  auto& ids = ids_of<T>(chunk.ids);
  ids.resize((end - first) * nf);
  T* out = ids.data();
  std::uint64_t w = 0;
  std::uint32_t max_id = 0;
  bool all_full = true;
  chunk.row_ends.resize(end - first);
  std::uint64_t* row_end = chunk.row_ends.data();
  static const bool avx2 = bin_rows_avx2_supported();
  for (std::uint64_t b0 = first; b0 < end; b0 += kDenseRowBlock) {
    const std::uint64_t b1 = std::min(b0 + kDenseRowBlock, end);
    const float* block = values + b0 * nf;
    const bool complete = all_present(block, (b1 - b0) * nf, present);
    if (complete) {
      // Feature by feature over the block's rows, no per-row checks.
      for (std::uint64_t f = 0; f < nf; ++f) {
        const float* col = block + f;
        T* o = out + w + f;
        const FeatureSearch& s = fs.features[f];
        if (avx2 && !s.categorical && s.n_cuts != 0) {
          max_id = std::max(max_id, bin_feature_rows_avx2(col, b1 - b0, nf, s,
                                                             fs.block_index.data() + s.block_offset,
                                                             fs.padded_cuts.data() + s.padded_offset, o));
          continue;
        }
        std::uint32_t m = 0;
        for (std::uint64_t r = 0; r < b1 - b0; ++r) {
          const std::uint32_t id = bin_of(fs, f, col[r * nf]);
          o[r * nf] = static_cast<T>(id);
          m = std::max(m, id);
        }
        max_id = std::max(max_id, m);
      }
      for (std::uint64_t r = b0; r < b1; ++r) {
        w += nf;
        row_end[r - first] = w;
      }
      continue;
    }
    for (std::uint64_t r = b0; r < b1; ++r) {
      const float* row = values + r * nf;
      const std::uint64_t w0 = w;
      for (std::uint64_t f = 0; f < nf; ++f) {
        const float x = row[f];
        if (present(x)) {
          const std::uint32_t id = bin_of(fs, f, x);
          out[w++] = static_cast<T>(id);
          max_id = std::max(max_id, id);
        }
      }
      all_full &= (w - w0 == nf);
      row_end[r - first] = w;
    }
  }
  ids.resize(w);
  chunk.max_id = max_id;
  chunk.all_full = all_full;
  chunk.ascending = true;
}

// Rows [first, end) of a dense matrix whose cells are all present, binned
// straight into one-byte local bins: cell (r, f) at out[(r - first) * nf + f]
// becomes the global bin of the value less the first bin of f, as the
// one-byte rows of a full index hold it. Features of at most kMaxLocalBins
// bins only. Stops with false at the first block of rows with a missing
// cell, or once `failed` is set (out then holds part of the rows); else
// raises max_id to the largest global bin.
template <class Present>
bool bin_dense_local_rows(const DMatrix& ds, const FeatureSearches& fs, std::uint64_t first,
                          std::uint64_t end, Present present, std::uint8_t* out,
                          std::uint32_t& max_id, const std::atomic<bool>& failed) {
  const std::uint64_t nf = ds.n_cols();
  const float* values = ds.dense_values().data();
  static const bool avx2 = bin_rows_avx2_supported();
  std::uint32_t top = 0;
  for (std::uint64_t b0 = first; b0 < end; b0 += kDenseRowBlock) {
    if (failed.load(std::memory_order_relaxed)) return false;
    const std::uint64_t b1 = std::min(b0 + kDenseRowBlock, end);
    const float* block = values + b0 * nf;
    const bool complete = all_present(block, (b1 - b0) * nf, present);
    if (!complete) return false;
    std::uint8_t* o = out + (b0 - first) * nf;
    for (std::uint64_t f = 0; f < nf; ++f) {
      const FeatureSearch& s = fs.features[f];
      if (avx2 && !s.categorical && s.n_cuts != 0) {
        top = std::max(top, bin_feature_rows_avx2(block + f, b1 - b0, nf, s, fs.block_index.data() + s.block_offset,
                                                  fs.padded_cuts.data() + s.padded_offset, o + f));
        continue;
      }
      const std::uint32_t base = static_cast<std::uint32_t>(s.first_bin);
      for (std::uint64_t r = 0; r < b1 - b0; ++r) {
        const std::uint32_t id = bin_of(fs, f, block[r * nf + f]);
        o[r * nf + f] = static_cast<std::uint8_t>(id - base);
        top = std::max(top, id);
      }
    }
  }
  max_id = std::max(max_id, top);
  return true;
}

// Rows [first, end) of a dense matrix into two-byte row cells: cell (r, f)
// at out[(r - first) * stride + f] becomes the local bin of the value (the
// global bin less the first bin of f), or kMissingBin16 where the value is
// missing, and the cells from nf to the stride markers, as make_row_cells
// writes them from the rows' ids. Features of at most
// kMaxLocal16MissingBins bins only. Raises max_id to the largest global
// bin of a present value.
template <class Present>
void bin_dense_cells(const DMatrix& ds, const FeatureSearches& fs, std::uint64_t first,
                     std::uint64_t end, Present present, std::uint64_t stride, std::uint16_t* out,
                     std::uint32_t& max_id) {
  const std::uint64_t nf = ds.n_cols();
  const float* values = ds.dense_values().data();
  const float missing = ds.missing();
  static const bool avx2 = bin_rows_avx2_supported();
  std::uint32_t top = 0;
  for (std::uint64_t b0 = first; b0 < end; b0 += kDenseRowBlock) {
    const std::uint64_t b1 = std::min(b0 + kDenseRowBlock, end);
    const float* block = values + b0 * nf;
    std::uint16_t* o = out + (b0 - first) * stride;
    for (std::uint64_t f = 0; f < nf; ++f) {
      const FeatureSearch& s = fs.features[f];
      if (avx2 && !s.categorical && s.n_cuts != 0) {
        top = std::max(top, bin_feature_cells_avx2(block + f, b1 - b0, nf, s, fs.block_index.data() + s.block_offset,
                                                   fs.padded_cuts.data() + s.padded_offset, missing, o + f,
                                                   stride));
        continue;
      }
      const std::uint32_t base = static_cast<std::uint32_t>(s.first_bin);
      for (std::uint64_t r = 0; r < b1 - b0; ++r) {
        const float x = block[r * nf + f];
        if (present(x)) {
          const std::uint32_t id = bin_of(fs, f, x);
          o[r * stride + f] = static_cast<std::uint16_t>(id - base);
          top = std::max(top, id);
        } else {
          o[r * stride + f] = kMissingBin16;
        }
      }
    }
    for (std::uint64_t r = 0; r < b1 - b0; ++r) {
      std::fill(o + r * stride + nf, o + (r + 1) * stride, kMissingBin16);
    }
  }
  max_id = std::max(max_id, top);
}

template <class T>
void bin_csr_rows(const DMatrix& ds, const FeatureSearches& fs, std::uint64_t first,
                  std::uint64_t end, BinChunk& chunk) {
  const std::uint64_t nf = ds.n_cols();
  const CsrStorage& s = *ds.csr();
  const std::uint64_t* indptr = s.indptr().data();
  const std::uint32_t* cols = s.indices().data();
  const float* vals = s.values().data();
  const MissingRule rule = ds.missing_rule();
  auto& ids = ids_of<T>(chunk.ids);
  ids.resize(indptr[end] - indptr[first]);
  T* out = ids.data();
  std::uint64_t w = 0;
  std::uint32_t max_id = 0;
  bool all_full = true;
  chunk.row_ends.resize(end - first);
  for (std::uint64_t r = first; r < end; ++r) {
    std::uint64_t expected = 0;  // the next column of a full row
    bool in_order = true;
    for (std::uint64_t e = indptr[r]; e < indptr[r + 1]; ++e) {
      const float x = vals[e];
      if (!rule.is_present(x)) continue;
      const std::uint32_t c = cols[e];
      in_order &= (c == expected);
      ++expected;
      const std::uint32_t id = bin_of(fs, c, x);
      out[w++] = static_cast<T>(id);
      max_id = std::max(max_id, id);
    }
    all_full &= in_order && expected == nf;
    chunk.row_ends[r - first] = w;
  }
  ids.resize(w);
  chunk.max_id = max_id;
  chunk.all_full = all_full;
}

template <class T>
void scatter_rows(T* cells, std::uint64_t n_rows, const T* bins, const std::uint64_t* row_offsets,
                  const std::uint32_t* feature_of_bins, std::uint64_t r0, std::uint64_t r1,
                  T marker) {
  for (std::uint64_t r = r0; r < r1; ++r) {
    for (std::uint64_t e = row_offsets[r]; e < row_offsets[r + 1]; ++e) {
      const T b = bins[e];
      T& cell = cells[std::uint64_t{feature_of_bins[b]} * n_rows + r];
      if (cell == marker) cell = b;
    }
  }
}

template <class T>
void concatenate(std::vector<BinChunk>& chunks, std::span<const std::uint64_t> bases,
                 typename IdVector<T>::type& out, bool parallel) {
  if (chunks.size() == 1) {
    out = std::move(ids_of<T>(chunks[0].ids));
    return;
  }
  out.resize(bases.back());
  auto copy = [&](std::size_t d) {
    const auto& src = ids_of<T>(chunks[d].ids);
    std::copy(src.begin(), src.end(), out.begin() + static_cast<std::ptrdiff_t>(bases[d]));
  };
  if (parallel) {
    pool::for_each_index(0, chunks.size(), copy);
  } else {
    for (std::size_t d = 0; d < chunks.size(); ++d) copy(d);
  }
}

template <class T>
void make_full_copy(const BinnedIndex& index, FeatureColumns& cols) {
  const auto& src = ids_of<T>(index.bins);
  auto& dst = ids_of<T>(cols.ids);
  dst.resize(index.n_rows * index.n_features);
  to_column_major_into(src.data(), index.n_rows, index.n_features, dst.data());
}

template <class T>
void make_missing_copy(const BinnedIndex& index, FeatureColumns& cols, bool parallel) {
  const T marker = static_cast<T>(cols.marker());
  auto& dst = ids_of<T>(cols.ids);
  dst.resize(index.n_rows * index.n_features);
  const std::vector<std::uint32_t> fob = index.cuts.feature_of_bins();
  const T* bins = ids_of<T>(index.bins).data();
  // Row range by row range: every cell of the range's rows starts as the
  // marker, then cell (f, r) takes the row's entry of feature f. Each range
  // writes only its own rows' cells.
  auto body = [&](std::size_t lo, std::size_t hi) {
    T* cells = dst.data();
    for (std::uint64_t f = 0; f < index.n_features; ++f) {
      std::fill(cells + f * index.n_rows + lo, cells + f * index.n_rows + hi, marker);
    }
    scatter_rows(cells, index.n_rows, bins, index.row_offsets.data(), fob.data(), lo, hi, marker);
  };
  if (parallel) {
    pool::for_each_chunk(0, index.n_rows, kScatterRows, body);
  } else {
    body(0, index.n_rows);
  }
}

// The most bins of any one feature.
std::uint64_t widest_feature(const QuantileCuts& cuts) {
  std::uint64_t w = 0;
  for (std::uint64_t f = 0; f < cuts.n_features; ++f)
    w = std::max<std::uint64_t>(w, cuts.feature_offsets[f + 1] - cuts.feature_offsets[f]);
  return w;
}

// Rows per block of the one-byte transposition: a block's row-major ids
// stay in L1 while every feature reads them.
constexpr std::uint64_t kLocalBlockRows = 256;

// The one-byte Full copy straight from the row-major ids: cell (f, r) =
// bins[r * F + f] - first bin of f, in row ranges on the pool when `parallel`.
// `src` holds the row-major ids, global ones or (when `src_local`) local.
template <class T>
void make_local_full_copy(const BinnedIndex& index, const T* src, bool src_local,
                          FeatureColumns& cols, bool parallel) {
  const std::uint64_t n = index.n_rows;
  const std::uint64_t nf = index.n_features;
  cols.local_ids.resize(n * nf);
  std::uint8_t* dst = cols.local_ids.data();
  const std::uint32_t* fo = index.cuts.feature_offsets.data();
  std::atomic<bool> bad{false};
  auto body = [&](std::size_t lo, std::size_t hi) {
    bool outside = false;
    for (std::uint64_t b0 = lo; b0 < hi; b0 += kLocalBlockRows) {
      const std::uint64_t b1 = std::min<std::uint64_t>(b0 + kLocalBlockRows, hi);
      for (std::uint64_t f = 0; f < nf; ++f) {
        const std::uint32_t first = src_local ? 0u : fo[f];
        const std::uint32_t len = fo[f + 1] - fo[f];
        const T* in = src + b0 * nf + f;
        std::uint8_t* out = dst + f * n;
        std::uint32_t worst = 0;
        for (std::uint64_t r = b0; r < b1; ++r) {
          const std::uint32_t local = static_cast<std::uint32_t>(in[(r - b0) * nf]) - first;
          worst = std::max(worst, local);
          out[r] = static_cast<std::uint8_t>(local);
        }
        outside |= worst >= len;
      }
    }
    if (outside) bad.store(true, std::memory_order_relaxed);
  };
  if (parallel) {
    pool::for_each_chunk(0, n, kScatterRows, body);
  } else {
    body(0, n);
  }
  if (bad.load()) error::internal_failure("binned index: a full row holds a bin outside its feature");
}

// convert(d) for every chunk d < n, on the pool when `parallel`.
template <class Convert>
void convert_chunks(std::size_t n, const Convert& convert, bool parallel) {
  if (parallel) {
    pool::for_each_index(0, n, convert);
  } else {
    for (std::size_t d = 0; d < n; ++d) convert(d);
  }
}

// The one-byte row-major ids of full rows from the chunks' global ids:
// chunk d's rows start at cell bases[d]; each chunk's ids are freed once
// copied.
template <class T>
void make_local_rows(std::vector<BinChunk>& chunks, std::span<const std::uint64_t> bases,
                     const QuantileCuts& cuts, std::uint64_t nf, BinVector8& out, bool parallel) {
  out.resize(bases.back());
  const std::uint32_t* fo = cuts.feature_offsets.data();
  std::atomic<bool> bad{false};
  auto convert = [&](std::size_t d) {
    auto& src = ids_of<T>(chunks[d].ids);
    const T* in = src.data();
    std::uint8_t* o = out.data() + bases[d];
    const std::uint64_t rows = nf == 0 ? 0 : src.size() / nf;
    std::uint32_t outside = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
      for (std::uint64_t f = 0; f < nf; ++f) {
        const std::uint32_t local = static_cast<std::uint32_t>(in[r * nf + f]) - fo[f];
        outside |= static_cast<std::uint32_t>(local >= fo[f + 1] - fo[f]);
        o[r * nf + f] = static_cast<std::uint8_t>(local);
      }
    }
    typename IdVector<T>::type().swap(src);
    if (outside != 0) bad.store(true, std::memory_order_relaxed);
  };
  convert_chunks(chunks.size(), convert, parallel);
  if (bad.load()) error::internal_failure("binned index: a full row holds a bin outside its feature");
}

// The two-byte row cells of rows not all full from the chunks' global ids
// (entries rising with the feature, as dense storage bins them), `stride`
// cells per row: chunk d's rows start at row row_bases[d]; each chunk's ids
// are freed once copied.
// Cell (r, f) takes row r's entry of feature f as its local bin, the marker
// where the row has none; an entry out of order or outside the features is
// an internal failure.
template <class T>
void make_row_cells(std::vector<BinChunk>& chunks, std::span<const std::uint64_t> row_bases,
                    const QuantileCuts& cuts, std::uint64_t nf, std::uint64_t stride,
                    BinVector16& out, bool parallel) {
  const std::uint64_t n = row_bases.back();
  out.resize(n * stride + kRowCellPad);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n * stride), out.end(), kMissingBin16);
  const std::uint32_t* fo = cuts.feature_offsets.data();
  std::atomic<bool> bad{false};
  auto convert = [&](std::size_t d) {
    auto& src = ids_of<T>(chunks[d].ids);
    const T* in = src.data();
    const std::uint64_t* ends = chunks[d].row_ends.data();
    const std::uint64_t rows = chunks[d].row_ends.size();
    std::uint16_t* o = out.data() + row_bases[d] * stride;
    std::uint64_t e = 0;
    bool outside = false;
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::uint64_t end = ends[r];
      std::uint16_t* row = o + r * stride;
      // Feature by feature: the row's next entry is taken when it lies in
      // the feature's bins; one below them is out of order.
      for (std::uint64_t f = 0; f < nf; ++f) {
        const std::uint32_t b = e < end ? static_cast<std::uint32_t>(in[e]) : 0xFFFFFFFFu;
        const bool take = b < fo[f + 1];
        outside |= take && b < fo[f];
        row[f] = take ? static_cast<std::uint16_t>(b - fo[f]) : kMissingBin16;
        e += take ? 1 : 0;
      }
      for (std::uint64_t f = nf; f < stride; ++f) row[f] = kMissingBin16;
      outside |= e != end;
      e = end;
    }
    typename IdVector<T>::type().swap(src);
    decltype(chunks[d].row_ends)().swap(chunks[d].row_ends);
    if (outside) bad.store(true, std::memory_order_relaxed);
  };
  convert_chunks(chunks.size(), convert, parallel);
  if (bad.load()) error::internal_failure("binned index: a row's entries are out of feature order");
}

// The copy's cells of type C: `local_ids` for one byte, `local_ids16` for two.
template <class C>
auto& local_cells_of(FeatureColumns& cols) {
  if constexpr (sizeof(C) == 1) {
    return cols.local_ids;
  } else {
    return cols.local_ids16;
  }
}

// The local WithMissing copy in cells of type C (one or two bytes) from the
// two-byte row cells: cell (f, r) = row cell (r, f), the marker for the
// marker. Row ranges on the pool when `parallel`.
template <class C>
void columns_from_cells(const BinnedIndex& index, FeatureColumns& cols, bool parallel) {
  const std::uint64_t n = index.n_rows;
  const std::uint64_t nf = index.n_features;
  auto& dst = local_cells_of<C>(cols);
  dst.resize(n * nf);
  const C marker = static_cast<C>(cols.marker());
  const std::uint16_t* src = index.row_cells.data();
  const std::uint64_t stride = index.cell_stride;
  auto body = [&](std::size_t lo, std::size_t hi) {
    C* out = dst.data();
    for (std::uint64_t b0 = lo; b0 < hi; b0 += kLocalBlockRows) {
      const std::uint64_t b1 = std::min<std::uint64_t>(b0 + kLocalBlockRows, hi);
      for (std::uint64_t f = 0; f < nf; ++f) {
        const std::uint16_t* in = src + b0 * stride + f;
        C* o = out + f * n;
        for (std::uint64_t r = b0; r < b1; ++r) {
          const std::uint16_t c = in[(r - b0) * stride];
          o[r] = c == kMissingBin16 ? marker : static_cast<C>(c);
        }
      }
    }
  };
  if (parallel) {
    pool::for_each_chunk(0, n, kScatterRows, body);
  } else {
    body(0, n);
  }
}

// The local WithMissing copy in cells of type C (one or two bytes, in
// `local_ids` or `local_ids16`): every cell starts as the marker, then cell
// (f, r) takes the local bin of row r's first entry of feature f.
template <class T, class C>
void make_local_missing_copy(const BinnedIndex& index, FeatureColumns& cols, bool parallel) {
  const std::uint64_t n = index.n_rows;
  const std::uint64_t nf = index.n_features;
  auto& dst = local_cells_of<C>(cols);
  dst.resize(n * nf);
  const C marker = static_cast<C>(cols.marker());
  const std::vector<std::uint32_t> fob = index.cuts.feature_of_bins();
  const std::uint32_t* fo = index.cuts.feature_offsets.data();
  const T* bins = ids_of<T>(index.bins).data();
  const std::uint64_t* off = index.row_offsets.data();
  auto body = [&](std::size_t lo, std::size_t hi) {
    C* cells = dst.data();
    for (std::uint64_t f = 0; f < nf; ++f)
      std::fill(cells + f * n + lo, cells + f * n + hi, marker);
    for (std::uint64_t r = lo; r < hi; ++r) {
      for (std::uint64_t e = off[r]; e < off[r + 1]; ++e) {
        const std::uint32_t b = bins[e];
        const std::uint32_t f = fob[b];
        C& cell = cells[std::uint64_t{f} * n + r];
        if (cell == marker) cell = static_cast<C>(b - fo[f]);
      }
    }
  };
  if (parallel) {
    pool::for_each_chunk(0, n, kScatterRows, body);
  } else {
    body(0, n);
  }
}

}  // namespace

FeatureSearches FeatureSearches::build(const QuantileCuts& cuts) {
  FeatureSearches s;
  s.cuts = &cuts;
  s.features.resize(cuts.n_features);
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (std::uint64_t f = 0; f < cuts.n_features; ++f) {
    FeatureSearch& fs = s.features[f];
    fs.first_bin = cuts.feature_offsets[f];
    fs.n_cuts = cuts.feature_offsets[f + 1] - cuts.feature_offsets[f];
    fs.categorical = cuts.categorical[f] == kCategoricalFeature;
    fs.padded_offset = s.padded_cuts.size();
    fs.block_offset = s.block_index.size();
    if (fs.categorical) continue;
    const auto c = cuts.feature_cuts(f);
    fs.padded_len = round_up16(fs.n_cuts);
    s.padded_cuts.insert(s.padded_cuts.end(), c.begin(), c.end());
    s.padded_cuts.resize(fs.padded_offset + fs.padded_len, kInf);
    const std::uint64_t groups = fs.padded_len / kGroup;
    fs.block_len = round_up16(groups);
    for (std::uint64_t g = 0; g < groups; ++g) {
      s.block_index.push_back(s.padded_cuts[fs.padded_offset + g * kGroup + kGroup - 1]);
    }
    s.block_index.resize(fs.block_offset + fs.block_len, kInf);
  }
  return s;
}

std::uint32_t FeatureSearches::bin(std::uint64_t f, float x) const noexcept {
  return bin_of(*this, f, x);
}

BinChunk BinnedIndex::build_chunk(const DMatrix& ds, const FeatureSearches& fs,
                                  std::uint64_t first, std::uint64_t end, bool narrow) {
  BinChunk chunk;
  chunk.width = narrow ? BinWidth::U16 : BinWidth::U32;
  chunk.ids.width = chunk.width;
  auto run = [&]<class T>() {
    if (ds.is_dense()) {
      with_present(ds.missing(), [&](auto present) { bin_dense_rows<T>(ds, fs, first, end, present, chunk); });
    } else {
      bin_csr_rows<T>(ds, fs, first, end, chunk);
    }
  };
  if (narrow) {
    run.template operator()<std::uint16_t>();
  } else {
    run.template operator()<std::uint32_t>();
  }
  return chunk;
}

BinnedIndex BinnedIndex::build(const DMatrix& ds, QuantileCuts cuts, RowIdForm form) {
  std::optional<BinnedIndex> index = build(ds, std::move(cuts), form, util::StopSignal{});
  TARNVELDE_ASSERT(index.has_value(), "a binning that is never stopped gave no index");
  return std::move(*index);
}

namespace {

// The index of the rows of `chunks`, in order, under `cuts`: the part of
// build after the binning, so that every way of making the chunks gives
// the same index for the same rows.
BinnedIndex assemble_index(std::vector<BinChunk>& chunks, QuantileCuts cuts, RowIdForm form,
                           std::uint64_t n_rows, std::uint64_t nf) {
  const std::uint64_t s_bins = cuts.total_bins();
  const bool narrow = s_bins <= kMaxNarrowBins;
  BinnedIndex index;
  index.n_rows = n_rows;
  index.n_features = nf;
  const bool parallel = chunks.size() > 1;

  std::vector<std::uint64_t> bases(chunks.size() + 1, 0);
  std::uint32_t max_id = 0;
  bool all_full = true;
  bool ascending = !chunks.empty();
  for (std::size_t d = 0; d < chunks.size(); ++d) {
    if (chunks[d].width != chunks[0].width) {
      error::unreachable("concatenated chunks share the index width");
    }
    bases[d + 1] = bases[d] + chunks[d].ids.size();
    max_id = std::max(max_id, chunks[d].max_id);
    all_full &= chunks[d].all_full;
    ascending &= chunks[d].ascending;
  }
  const std::uint64_t entries = bases.back();
  if (entries > 0 && max_id >= s_bins) {
    error::internal_failure(
        text::cat("binned index ", max_id, " is outside the ", s_bins, " histogram bins"));
  }

  const std::uint64_t widest = widest_feature(cuts);
  // Two-byte local row cells where they fit (see ghist.hpp).
  const bool cells = form == RowIdForm::LocalWhenFits && !all_full && ascending && !narrow &&
                     widest <= kMaxLocal16MissingBins && half_present(n_rows, nf, entries);
  // Full rows start at r * n_features: no offsets are stored for them, nor
  // for row cells.
  if (!all_full && !cells) {
    index.row_offsets.resize(n_rows + 1);
    index.row_offsets[0] = 0;
    std::uint64_t row = 0;
    for (std::size_t d = 0; d < chunks.size(); ++d) {
      for (const std::uint64_t e : chunks[d].row_ends) index.row_offsets[++row] = bases[d] + e;
    }
  }
  index.bins.width = narrow ? BinWidth::U16 : BinWidth::U32;
  index.local_rows = form == RowIdForm::LocalWhenFits && all_full && widest <= kMaxLocalBins;
  index.local_cells = cells;
  if (cells) {
    std::vector<std::uint64_t> row_bases(chunks.size() + 1, 0);
    for (std::size_t d = 0; d < chunks.size(); ++d)
      row_bases[d + 1] = row_bases[d] + chunks[d].row_ends.size();
    index.cell_stride = (nf + kRowCellAlign - 1) / kRowCellAlign * kRowCellAlign;
    make_row_cells<std::uint32_t>(chunks, row_bases, cuts, nf, index.cell_stride, index.row_cells,
                                  parallel);
  } else if (index.local_rows) {
    if (narrow) {
      make_local_rows<std::uint16_t>(chunks, bases, cuts, nf, index.row_local, parallel);
    } else {
      make_local_rows<std::uint32_t>(chunks, bases, cuts, nf, index.row_local, parallel);
    }
  } else if (narrow) {
    concatenate<std::uint16_t>(chunks, bases, index.bins.u16, parallel);
  } else {
    concatenate<std::uint32_t>(chunks, bases, index.bins.u32, parallel);
  }
  chunks.clear();
  index.cuts = std::move(cuts);
  index.all_rows_full = all_full;
  index.entries_ascending = ascending;

  const bool big = pool::current_num_threads() > 1 && cells_exceed(n_rows, nf, kParallelCells);
  if (all_full) {
    FeatureColumns cols;
    cols.kind = ColumnsKind::Full;
    cols.ids.width = index.bins.width;
    cols.local = widest <= kMaxLocalBins;
    if (index.local_rows) {
      make_local_full_copy<std::uint8_t>(index, index.row_local.data(), true, cols, big);
    } else if (cols.local) {
      if (narrow) {
        make_local_full_copy<std::uint16_t>(index, index.bins.u16.data(), false, cols, big);
      } else {
        make_local_full_copy<std::uint32_t>(index, index.bins.u32.data(), false, cols, big);
      }
    } else if (narrow) {
      make_full_copy<std::uint16_t>(index, cols);
    } else {
      make_full_copy<std::uint32_t>(index, cols);
    }
    index.columns = std::move(cols);
  } else if (half_present(n_rows, nf, entries) && !(narrow && s_bins > kMaxNarrowMissingBins)) {
    FeatureColumns cols;
    cols.kind = ColumnsKind::WithMissing;
    cols.ids.width = index.bins.width;
    cols.local = widest <= kMaxLocalMissingBins;
    // 32-bit ids of features of at most 65,535 bins each: two-byte local
    // cells.
    cols.local16 = !cols.local && !narrow && widest <= kMaxLocal16MissingBins;
    if (index.local_cells) {
      cols.local16 = !cols.local;
      cols.local = true;
      if (cols.local16) {
        columns_from_cells<std::uint16_t>(index, cols, big);
      } else {
        columns_from_cells<std::uint8_t>(index, cols, big);
      }
    } else if (cols.local16) {
      cols.local = true;
      make_local_missing_copy<std::uint32_t, std::uint16_t>(index, cols, big);
    } else if (cols.local) {
      if (narrow) {
        make_local_missing_copy<std::uint16_t, std::uint8_t>(index, cols, big);
      } else {
        make_local_missing_copy<std::uint32_t, std::uint8_t>(index, cols, big);
      }
    } else if (narrow) {
      make_missing_copy<std::uint16_t>(index, cols, big);
    } else {
      make_missing_copy<std::uint32_t>(index, cols, big);
    }
    index.columns = std::move(cols);
  }
  return index;
}

}  // namespace

namespace {

// Runs fn(lo, hi) over rows [0, n_rows) in the chunks build makes for
// `threads` workers (one chunk when threads is 1); false once `stop` is set.
template <class Fn>
bool for_row_chunks(std::uint64_t n_rows, std::size_t threads, const util::StopSignal& stop, Fn&& fn) {
  if (threads <= 1) {
    fn(std::uint64_t{0}, n_rows);
    return true;
  }
  const std::uint64_t size = std::max<std::uint64_t>((n_rows + threads - 1) / threads, kMinChunkRows);
  const std::uint64_t n_chunks = (n_rows + size - 1) / size;
  pool::for_range(0, n_chunks, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t d = lo; d < hi && !stop.requested(); ++d) fn(d * size, std::min((d + 1) * size, n_rows));
  });
  return !stop.requested();
}

// Raises `to` to at least m.
void raise_to(std::atomic<std::uint32_t>& to, std::uint32_t m) noexcept {
  std::uint32_t seen = to.load(std::memory_order_relaxed);
  while (m > seen && !to.compare_exchange_weak(seen, m, std::memory_order_relaxed)) {
  }
}

// Bins a dense matrix into one-byte local rows (bin_dense_local_rows) in the
// chunks build makes for `threads` workers. `full` tells whether every cell
// was present (`row_local` then holds them all); false once `stop` is set.
bool binned_local_rows(const DMatrix& ds, const FeatureSearches& searches, std::uint64_t s_bins,
                       std::size_t threads, const util::StopSignal& stop, BinVector8& row_local,
                       bool& full) {
  const std::uint64_t n_rows = ds.n_rows();
  const std::uint64_t nf = ds.n_cols();
  row_local.resize(n_rows * nf);
  std::atomic<bool> failed{false};
  std::atomic<std::uint32_t> max_id{0};
  auto run = [&](std::uint64_t lo, std::uint64_t hi) {
    std::uint32_t m = 0;
    const bool ok = with_present(ds.missing(), [&](auto present) {
      return bin_dense_local_rows(ds, searches, lo, hi, present, row_local.data() + lo * nf, m, failed);
    });
    if (!ok) failed.store(true, std::memory_order_relaxed);
    raise_to(max_id, m);
  };
  if (!for_row_chunks(n_rows, threads, stop, run)) return false;
  full = !failed.load();
  if (full && max_id.load() >= s_bins) {
    error::internal_failure(
        text::cat("binned index ", max_id.load(), " is outside the ", s_bins, " histogram bins"));
  }
  if (!full) BinVector8().swap(row_local);
  return true;
}

// The present cells of a dense matrix (in chunks on the pool when `parallel`).
std::uint64_t present_cells(const DMatrix& ds, bool parallel) {
  const std::span<const float> values = ds.dense_values();
  const float missing = ds.missing();
  auto count = [&](std::size_t lo, std::size_t hi) {
    std::uint64_t n = 0;
    const float* v = values.data();
    with_present(missing, [&](auto present) {
      for (std::size_t i = lo; i < hi; ++i) n += present(v[i]) ? 1u : 0u;
    });
    return n;
  };
  if (!parallel) return count(0, values.size());
  std::atomic<std::uint64_t> total{0};
  pool::for_each_chunk(0, values.size(), std::size_t{1} << 18, [&](std::size_t lo, std::size_t hi) {
    total.fetch_add(count(lo, hi), std::memory_order_relaxed);
  });
  return total.load();
}

// Bins a dense matrix into two-byte row cells (bin_dense_cells) of `stride`
// cells a row, then kRowCellPad markers, in the chunks build makes for
// `threads` workers; false once `stop` is set.
bool binned_cells(const DMatrix& ds, const FeatureSearches& searches, std::uint64_t s_bins,
                  std::uint64_t stride, std::size_t threads, const util::StopSignal& stop,
                  BinVector16& cells) {
  const std::uint64_t n_rows = ds.n_rows();
  cells.resize(n_rows * stride + kRowCellPad);
  std::fill(cells.begin() + static_cast<std::ptrdiff_t>(n_rows * stride), cells.end(), kMissingBin16);
  std::atomic<std::uint32_t> max_id{0};
  auto run = [&](std::uint64_t lo, std::uint64_t hi) {
    std::uint32_t m = 0;
    with_present(ds.missing(),
                 [&](auto present) { bin_dense_cells(ds, searches, lo, hi, present, stride, cells.data() + lo * stride, m); });
    raise_to(max_id, m);
  };
  if (!for_row_chunks(n_rows, threads, stop, run)) return false;
  if (max_id.load() >= s_bins) {
    error::internal_failure(
        text::cat("binned index ", max_id.load(), " is outside the ", s_bins, " histogram bins"));
  }
  return true;
}

// The index of dense rows in two-byte row cells, not all of their cells
// present but at least half: what assemble_index makes of the same rows'
// chunks.
BinnedIndex assemble_cells(BinVector16 cells, QuantileCuts cuts, std::uint64_t n_rows, std::uint64_t nf,
                           std::uint64_t stride) {
  BinnedIndex index;
  index.n_rows = n_rows;
  index.n_features = nf;
  index.bins.width = BinWidth::U32;
  index.local_cells = true;
  index.cell_stride = stride;
  index.row_cells = std::move(cells);
  const std::uint64_t widest = widest_feature(cuts);
  index.cuts = std::move(cuts);
  index.all_rows_full = false;
  index.entries_ascending = true;
  FeatureColumns cols;
  cols.kind = ColumnsKind::WithMissing;
  cols.ids.width = BinWidth::U32;
  cols.local16 = widest > kMaxLocalMissingBins;
  cols.local = true;
  const bool big = pool::current_num_threads() > 1 && cells_exceed(n_rows, nf, kParallelCells);
  if (cols.local16) {
    columns_from_cells<std::uint16_t>(index, cols, big);
  } else {
    columns_from_cells<std::uint8_t>(index, cols, big);
  }
  index.columns = std::move(cols);
  return index;
}

// The index of full dense rows in the one-byte form from their local bins:
// what assemble_index makes of the same rows' chunks.
BinnedIndex assemble_local_rows(BinVector8 row_local, QuantileCuts cuts, std::uint64_t n_rows,
                                std::uint64_t nf) {
  const bool narrow = cuts.total_bins() <= kMaxNarrowBins;
  BinnedIndex index;
  index.n_rows = n_rows;
  index.n_features = nf;
  index.bins.width = narrow ? BinWidth::U16 : BinWidth::U32;
  index.local_rows = true;
  index.row_local = std::move(row_local);
  index.cuts = std::move(cuts);
  index.all_rows_full = true;
  index.entries_ascending = true;
  FeatureColumns cols;
  cols.kind = ColumnsKind::Full;
  cols.ids.width = index.bins.width;
  cols.local = true;
  const bool big = pool::current_num_threads() > 1 && cells_exceed(n_rows, nf, kParallelCells);
  make_local_full_copy<std::uint8_t>(index, index.row_local.data(), true, cols, big);
  index.columns = std::move(cols);
  return index;
}

}  // namespace

std::optional<BinnedIndex> BinnedIndex::build(const DMatrix& ds, QuantileCuts cuts, RowIdForm form,
                                              const util::StopSignal& stop) {
  TARNVELDE_ASSERT(cuts.n_features == ds.n_cols() && cuts.feature_offsets.size() == ds.n_cols() + 1,
                   "binned index: the cuts do not describe the dataset's features");
  const std::uint64_t s_bins = cuts.total_bins();
  const bool narrow = s_bins <= kMaxNarrowBins;
  const std::uint64_t n_rows = ds.n_rows();
  const std::uint64_t nf = ds.n_cols();

  std::vector<BinChunk> chunks;
  {
    const FeatureSearches searches = FeatureSearches::build(cuts);
    const std::size_t threads = pool::current_num_threads();
    const bool parallel = threads > 1 && cells_exceed(n_rows, nf, kParallelCells);
    if (form == RowIdForm::LocalWhenFits && ds.is_dense() && n_rows > 0 && nf > 0 &&
        widest_feature(cuts) <= kMaxLocalBins) {
      // Rows that turn out full take the one-byte form: they are binned into
      // it directly, without the chunks' ids. At the first missing cell the
      // chunks are made as for any other index.
      BinVector8 row_local;
      bool full = false;
      if (!binned_local_rows(ds, searches, s_bins, parallel ? threads : 1, stop, row_local, full)) {
        return std::nullopt;
      }
      if (full) return assemble_local_rows(std::move(row_local), std::move(cuts), n_rows, nf);
      // A missing cell: rows of at least half their cells present and more
      // bins than 16-bit ids hold take the two-byte row cells, binned into
      // them directly.
      if (!narrow && widest_feature(cuts) <= kMaxLocal16MissingBins) {
        const std::uint64_t entries = present_cells(ds, parallel);
        if (entries < n_rows * nf && half_present(n_rows, nf, entries)) {
          const std::uint64_t stride = (nf + kRowCellAlign - 1) / kRowCellAlign * kRowCellAlign;
          BinVector16 cells;
          if (!binned_cells(ds, searches, s_bins, stride, parallel ? threads : 1, stop, cells)) {
            return std::nullopt;
          }
          return assemble_cells(std::move(cells), std::move(cuts), n_rows, nf, stride);
        }
      }
    }
    if (parallel) {
      const std::uint64_t size = std::max<std::uint64_t>((n_rows + threads - 1) / threads,
                                                         kMinChunkRows);
      const std::uint64_t n_chunks = (n_rows + size - 1) / size;
      chunks.resize(n_chunks);
      pool::for_range(0, n_chunks, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t d = lo; d < hi && !stop.requested(); ++d) {
          chunks[d] = build_chunk(ds, searches, d * size, std::min((d + 1) * size, n_rows), narrow);
        }
      });
      if (stop.requested()) return std::nullopt;
    } else {
      chunks.push_back(build_chunk(ds, searches, 0, n_rows, narrow));
    }
  }
  return assemble_index(chunks, std::move(cuts), form, n_rows, nf);
}

namespace {

// Rows [lo, hi) of the result of with_leading_rows, all taken from
// `source`: their entries copied in order, with what build_chunk reports
// of them (a row is full when it holds every feature in feature order,
// which for entries of distinct features means rising ids).
template <class T>
BinChunk copy_rows_chunk(const BinnedIndex& source, std::span<const std::uint32_t> source_rows, std::uint64_t lo,
                         std::uint64_t hi) {
  BinChunk chunk;
  chunk.width = source.bins.width;
  chunk.ids.width = source.bins.width;
  const T* from = ids_of<T>(source.bins).data();
  const RowExtents extents = source.row_extents();
  const std::uint64_t nf = source.n_features;
  std::uint64_t total = 0;
  for (std::uint64_t r = lo; r < hi; ++r) total += extents.end(source_rows[r]) - extents.begin(source_rows[r]);
  auto& ids = ids_of<T>(chunk.ids);
  ids.resize(total);
  chunk.row_ends.resize(hi - lo);
  T* out = ids.data();
  std::uint64_t w = 0;
  std::uint32_t max_id = 0;
  bool all_full = true;
  for (std::uint64_t r = lo; r < hi; ++r) {
    const std::uint64_t b = extents.begin(source_rows[r]);
    const std::uint64_t e = extents.end(source_rows[r]);
    bool rising = true;
    for (std::uint64_t k = b; k < e; ++k) {
      const T id = from[k];
      out[w + (k - b)] = id;
      max_id = std::max<std::uint32_t>(max_id, id);
      if (k > b && !(from[k - 1] < id)) rising = false;
    }
    w += e - b;
    all_full &= e - b == nf && (source.all_rows_full || rising);
    chunk.row_ends[r - lo] = w;
  }
  chunk.max_id = max_id;
  chunk.all_full = all_full;
  chunk.ascending = source.entries_ascending;
  return chunk;
}

}  // namespace

BinnedIndex BinnedIndex::with_leading_rows(const BinnedIndex& source, std::span<const std::uint32_t> source_rows,
                                           const DMatrix& ds) {
  TARNVELDE_ASSERT(!source.local_rows && !source.local_cells, "an index of local ids has no entries to copy");
  TARNVELDE_ASSERT(source.n_features == ds.n_cols() && source_rows.size() <= ds.n_rows(),
                   "leading rows of another shape");
  // build's chunks of dense rows rise, those of CSR rows are not marked so.
  TARNVELDE_ASSERT(source.entries_ascending == ds.is_dense() || source.n_rows == 0,
                   "leading rows of another storage");
  const std::uint64_t n_rows = ds.n_rows();
  const std::uint64_t nf = ds.n_cols();
  const std::uint64_t lead = source_rows.size();
  for (const std::uint32_t o : source_rows) error::check_index(o, source.n_rows);
  const bool narrow = source.cuts.total_bins() <= kMaxNarrowBins;
  TARNVELDE_ASSERT(source.bins.width == (narrow ? BinWidth::U16 : BinWidth::U32), "an index of another width");
  const std::size_t threads = pool::current_num_threads();
  const std::uint64_t size = threads > 1 && cells_exceed(lead, nf, kParallelCells)
                                 ? std::max<std::uint64_t>((lead + threads - 1) / threads, kMinChunkRows)
                                 : std::max<std::uint64_t>(lead, 1);
  const std::uint64_t n_copied = (lead + size - 1) / size;
  std::vector<BinChunk> chunks(n_copied + (lead < n_rows ? 1 : 0));
  pool::for_range(0, chunks.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t d = lo; d < hi; ++d) {
      if (d == n_copied) {
        chunks[d] = build_chunk(ds, FeatureSearches::build(source.cuts), lead, n_rows, narrow);
      } else if (narrow) {
        chunks[d] = copy_rows_chunk<std::uint16_t>(source, source_rows, d * size, std::min((d + 1) * size, lead));
      } else {
        chunks[d] = copy_rows_chunk<std::uint32_t>(source, source_rows, d * size, std::min((d + 1) * size, lead));
      }
    }
  });
  return assemble_index(chunks, source.cuts, RowIdForm::Global, n_rows, nf);
}

Result<BinnedIndex> BinnedIndex::from_dmatrix(std::uint64_t max_bin, const DMatrix& ds,
                                              std::span<const GradientPair> gradients,
                                              bool streaming) {
  if (ds.n_rows() > gradients.size()) error::index_out_of_bounds(ds.n_rows() - 1, gradients.size());
  auto cuts = build_cuts(ds, max_bin, Hessians{gradients, ds.weights()}, false, !streaming);
  if (!cuts) return fail(std::move(cuts.error()));
  return build(ds, std::move(*cuts));
}

std::uint64_t BinnedIndex::bytes() const noexcept {
  auto ids_bytes = [](const BinIds& ids) { return ids.u16.size() * 2 + ids.u32.size() * 4; };
  std::uint64_t b = ids_bytes(bins) + row_local.size() + row_cells.size() * 2 + row_offsets.size() * 8;
  if (columns) b += ids_bytes(columns->ids) + columns->local_ids.size() + columns->local_ids16.size() * 2;
  return b;
}

std::vector<std::int32_t> BinnedIndex::rebase_block(std::uint64_t f) const {
  TARNVELDE_ASSERT(columns.has_value(), "rebase_block: the index has no feature-major copy");
  error::check_index(f, n_features);
  std::vector<std::int32_t> out(n_rows);
  const std::uint32_t base = cuts.feature_offsets[f];
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    const std::uint32_t c = column_bin(f, r);
    out[r] = c == kMissingBin32 ? -1 : static_cast<std::int32_t>(c - base);
  }
  return out;
}

std::uint32_t BinnedIndex::column_bin(std::uint64_t f, std::uint64_t r) const noexcept {
  const FeatureColumns& c = *columns;
  const bool with_missing = c.kind == ColumnsKind::WithMissing;
  const std::uint64_t i = f * n_rows + r;
  if (c.local) {
    const std::uint32_t v = c.local16 ? std::uint32_t{c.local_ids16[i]} : std::uint32_t{c.local_ids[i]};
    if (with_missing && v == c.marker()) return kMissingBin32;
    return cuts.feature_offsets[f] + v;
  }
  const std::uint32_t v = c.ids[i];
  return with_missing && v == c.marker() ? kMissingBin32 : v;
}

const BinIds& BinnedIndex::global_bins() const {
  if (local_rows)
    error::internal_failure("binned index: the row-major ids are one-byte local bins here");
  if (local_cells)
    error::internal_failure("binned index: the row-major ids are two-byte local cells here");
  return bins;
}

std::vector<std::uint64_t> BinnedIndex::row_offsets_or_computed() const {
  if (!row_offsets.empty() || !all_rows_full) return row_offsets;
  std::vector<std::uint64_t> out(n_rows + 1);
  for (std::uint64_t r = 0; r <= n_rows; ++r) out[r] = r * n_features;
  return out;
}

FeatureColumns global_columns(const BinnedIndex& index) {
  TARNVELDE_ASSERT(index.columns.has_value(), "global_columns: the index has no feature-major copy");
  const FeatureColumns& c = *index.columns;
  if (!c.local) return c;
  FeatureColumns out;
  out.kind = c.kind;
  out.ids.width = index.bins.width;
  const std::uint64_t n = index.n_rows;
  const bool with_missing = c.kind == ColumnsKind::WithMissing;
  c.visit([&]<class C>(const C* cells, std::size_t n_cells) {
    const C local_marker = static_cast<C>(c.marker());
    auto run = [&]<class T>() {
      auto& dst = ids_of<T>(out.ids);
      dst.resize(n_cells);
      const T marker = static_cast<T>(out.marker());
      for (std::uint64_t f = 0; f < index.n_features; ++f) {
        const std::uint32_t first = index.cuts.feature_offsets[f];
        const C* in = cells + f * n;
        T* o = dst.data() + f * n;
        for (std::uint64_t r = 0; r < n; ++r) {
          o[r] = with_missing && in[r] == local_marker ? marker : static_cast<T>(first + in[r]);
        }
      }
    };
    if (out.ids.width == BinWidth::U16) {
      run.template operator()<std::uint16_t>();
    } else {
      run.template operator()<std::uint32_t>();
    }
  });
  return out;
}

void fill_feature_block(std::uint64_t block, FeatureColumns& cells, const BinIds& bins,
                        std::span<const std::uint64_t> row_offsets,
                        std::span<const std::uint32_t> feature_of_bins) {
  TARNVELDE_ASSERT(!row_offsets.empty(), "fill_feature_block: no row offsets");
  const std::uint64_t n_rows = row_offsets.size() - 1;
  if (n_rows == 0) return;
  const std::uint64_t nf = cells.ids.size() / n_rows;
  const std::uint64_t f0 = block * kFeatureBlock;
  const std::uint64_t f1 = std::min(f0 + kFeatureBlock, nf);
  auto run = [&]<class T>() {
    auto& dst = ids_of<T>(cells.ids);
    const auto& src = ids_of<T>(bins);
    const T marker = static_cast<T>(cells.marker());
    for (std::uint64_t r = 0; r < n_rows; ++r) {
      for (std::uint64_t e = row_offsets[r]; e < row_offsets[r + 1]; ++e) {
        const T b = src[e];
        const std::uint64_t f = feature_of_bins[b];
        if (f < f0 || f >= f1) continue;
        T& cell = dst[f * n_rows + r];
        if (cell == marker) cell = b;
      }
    }
  };
  TARNVELDE_ASSERT(cells.ids.width == bins.width, "fill_feature_block: the widths differ");
  if (bins.width == BinWidth::U16) {
    run.template operator()<std::uint16_t>();
  } else {
    run.template operator()<std::uint32_t>();
  }
}

}  // namespace tarnvelde::data
