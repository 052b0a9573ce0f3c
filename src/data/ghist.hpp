#pragma once
// The binned index: every present value of a dataset replaced by its global
// bin id under a QuantileCuts.
//
// `bins` holds the ids of the present entries row after row (row r at
// bins[row_offsets[r] .. row_offsets[r+1])), within a row in storage order:
// ascending features for dense storage, the stored column order for CSR.
// Absent entries are not stored, so `bins` is 16-bit whenever the total bin
// count S is at most 65,536 and 32-bit otherwise. When every row is full, or
// at least half the cells are present, a feature-major copy `columns` holds
// cell (f, r) at f * n_rows + r; in a WithMissing copy absent cells hold the
// all-ones marker, so a 16-bit WithMissing copy exists only up to 65,534
// bins. When every feature has at most 256 bins (255 in a WithMissing copy,
// whose marker is then 0xFF) the copy holds one byte per cell, the feature's
// local bin: cell (f, r) = global bin - first bin of f. A WithMissing copy
// of 32-bit ids whose features have at most 65,535 bins each holds two-byte
// local bins instead, with the marker 0xFFFF.
//
// When every row is full, row r's entries start at r * n_features and
// `row_offsets` is left empty; row_begin / row_end serve both forms.
//
// An index built with RowIdForm::LocalWhenFits keeps its row-major ids as
// local bins (global bin - first bin of the feature) where they fit, and
// `bins` is empty:
// - rows all full, features of at most 256 bins each: one byte per cell
//   (`local_rows`), cell (r, f) of `row_local` at r * n_features + f;
// - rows not all full but at least half the cells present, entries rising
//   with the feature (dense storage), more than 65,536 bins in all (32-bit
//   ids) and features of at most 65,535 bins each: two bytes per cell
//   (`local_cells`), cell (r, f) of `row_cells` at r * cell_stride + f, the
//   marker 0xFFFF where the value is missing; the stride rounds n_features
//   up to whole cache lines (kRowCellAlign cells), the cells past the last
//   feature and kRowCellPad cells after the last row hold markers;
//   `row_offsets` is empty. The cells take about half the bytes of the
//   32-bit ids.
// Only the row walks that add the feature's first bin read these forms;
// everything else reads global_bins(), which an index in them refuses.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/hessian_weight.hpp"
#include "data/quantile.hpp"
#include "error/error.hpp"
#include "util/page_map.hpp"
#include "util/stop.hpp"

namespace tarnvelde::data {

enum class BinWidth : std::uint8_t { U16, U32 };
enum class ColumnsKind : std::uint8_t { Full, WithMissing };

// Largest S with 16-bit `bins`.
inline constexpr std::uint64_t kMaxNarrowBins = 65'536;
// Largest S with a 16-bit WithMissing copy (0xFFFF stays the marker).
inline constexpr std::uint64_t kMaxNarrowMissingBins = 65'534;
inline constexpr std::uint16_t kMissingBin16 = 0xFFFF;
inline constexpr std::uint32_t kMissingBin32 = 0xFFFFFFFF;
// Most local bins per feature of a one-byte Full copy, and of a one-byte
// WithMissing copy (0xFF stays the marker).
inline constexpr std::uint64_t kMaxLocalBins = 256;
inline constexpr std::uint64_t kMaxLocalMissingBins = 255;
inline constexpr std::uint8_t kMissingLocal8 = 0xFF;
// Most local bins per feature of a two-byte WithMissing copy (0xFFFF stays
// the marker).
inline constexpr std::uint64_t kMaxLocal16MissingBins = 65'535;

// Markers after the last row of `row_cells`, so that a walk may read a few
// cells past a row's features.
inline constexpr std::uint64_t kRowCellPad = 16;
// Cells per cache line of `row_cells`: a row's stride is a multiple of it.
inline constexpr std::uint64_t kRowCellAlign = 32;

// Rows per chunk of a parallel build: at least this many.
inline constexpr std::uint64_t kMinChunkRows = 1024;
// Dense rows are binned in blocks of this many.
inline constexpr std::uint64_t kDenseRowBlock = 64;
// Features per block of a WithMissing copy.
inline constexpr std::uint64_t kFeatureBlock = 8;

// The id buffers' allocator: resize() leaves trivial elements
// uninitialised, so that a large id buffer is not written serially before
// the parallel passes fill it, and large buffers are mapped from the system
// (a worker's chunk buffers do not stay in its malloc arena once joined).
template <class T>
using DefaultInitAllocator = util::PageMapAllocator<T>;

using BinVector8 = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;
using BinVector16 = std::vector<std::uint16_t, DefaultInitAllocator<std::uint16_t>>;
using BinVector32 = std::vector<std::uint32_t, DefaultInitAllocator<std::uint32_t>>;

// Bin ids in one of the two widths; only the vector of `width` is used.
struct BinIds {
  BinWidth width = BinWidth::U16;
  BinVector16 u16;
  BinVector32 u32;

  std::size_t size() const noexcept { return width == BinWidth::U16 ? u16.size() : u32.size(); }
  std::uint32_t operator[](std::size_t i) const noexcept {
    return width == BinWidth::U16 ? std::uint32_t{u16[i]} : u32[i];
  }
  // Calls f(data, size) with the ids of the active width, as uint16_t or
  // uint32_t.
  template <class F>
  decltype(auto) visit(F&& f) const {
    if (width == BinWidth::U16) return f(u16.data(), u16.size());
    return f(u32.data(), u32.size());
  }
  friend bool operator==(const BinIds&, const BinIds&) = default;
};

// The feature-major copy: n_features x n_rows cells, global bin ids in
// `ids`, or, when `local`, the feature's local bin in one byte per cell
// (`local_ids`) or, when also `local16`, in two (`local_ids16`).
struct FeatureColumns {
  ColumnsKind kind = ColumnsKind::Full;
  bool local = false;
  bool local16 = false;  // only with `local`
  BinIds ids;
  BinVector8 local_ids;
  BinVector16 local_ids16;

  // The missing marker of this copy's cells.
  std::uint32_t marker() const noexcept {
    if (local) return local16 ? std::uint32_t{kMissingBin16} : std::uint32_t{kMissingLocal8};
    return ids.width == BinWidth::U16 ? std::uint32_t{kMissingBin16} : kMissingBin32;
  }
  std::size_t size() const noexcept {
    if (local) return local16 ? local_ids16.size() : local_ids.size();
    return ids.size();
  }
  // The cell value of the first bin of a feature whose first global bin is
  // `first_bin`: 0 in a local copy. A cell minus this is the local bin.
  std::uint32_t cell_first(std::uint64_t first_bin) const noexcept {
    return local ? 0u : static_cast<std::uint32_t>(first_bin);
  }
  // Calls f(data, size) with the cells as uint8_t, uint16_t or uint32_t.
  template <class F>
  decltype(auto) visit(F&& f) const {
    if (local && local16) return f(local_ids16.data(), local_ids16.size());
    if (local) return f(local_ids.data(), local_ids.size());
    return ids.visit(std::forward<F>(f));
  }
  friend bool operator==(const FeatureColumns&, const FeatureColumns&) = default;
};

// Branch-free bin search of one numeric feature: its cuts padded with +inf to
// a multiple of 16 (`padded_*` into FeatureSearches::padded_cuts), and the
// largest cut of every group of 16, padded with +inf to a multiple of 16
// (`block_*` into FeatureSearches::block_index). Categorical features have
// empty ranges and use QuantileCuts::search_bin.
struct FeatureSearch {
  std::uint64_t first_bin = 0;
  std::uint64_t n_cuts = 0;
  std::uint64_t padded_offset = 0;
  std::uint64_t padded_len = 0;
  std::uint64_t block_offset = 0;
  std::uint64_t block_len = 0;
  bool categorical = false;
};

struct FeatureSearches {
  std::vector<FeatureSearch> features;
  std::vector<float> padded_cuts;
  std::vector<float> block_index;
  const QuantileCuts* cuts = nullptr;

  static FeatureSearches build(const QuantileCuts& cuts);

  // The global bin of a present value x of feature f; equals
  // QuantileCuts::search_bin(f, x).
  std::uint32_t bin(std::uint64_t f, float x) const noexcept;
};

// Where each row's entries lie in `bins`: the stored row offsets, or, for
// an index whose rows are all full, r * width.
struct RowExtents {
  const std::uint64_t* offsets = nullptr;
  std::uint64_t width = 0;

  std::uint64_t begin(std::uint64_t r) const noexcept { return offsets ? offsets[r] : r * width; }
  std::uint64_t end(std::uint64_t r) const noexcept {
    return offsets ? offsets[r + 1] : (r + 1) * width;
  }
};

// The result of binning one row range.
struct BinChunk {
  BinWidth width = BinWidth::U16;
  BinIds ids;
  std::vector<std::uint64_t, DefaultInitAllocator<std::uint64_t>> row_ends;  // per row, from the chunk's first entry
  std::uint32_t max_id = 0;
  bool all_full = true;
  bool ascending = false;  // each row's bin ids rise with the feature
};

// The form of the row-major ids an index is built with.
enum class RowIdForm : std::uint8_t { Global, LocalWhenFits };

struct BinnedIndex {
  BinIds bins;  // empty when local_rows or local_cells
  BinVector8 row_local;  // n_rows x n_features local bins when local_rows
  bool local_rows = false;
  // n_rows x cell_stride local bins or markers, then kRowCellPad markers,
  // when local_cells
  BinVector16 row_cells;
  std::uint64_t cell_stride = 0;
  bool local_cells = false;
  std::optional<FeatureColumns> columns;
  // n_rows + 1, first 0; empty when all_rows_full or local_cells
  std::vector<std::uint64_t> row_offsets;
  QuantileCuts cuts;
  std::uint64_t n_rows = 0;
  std::uint64_t n_features = 0;
  bool all_rows_full = false;  // then bins is an n_rows x n_features row-major matrix
  bool entries_ascending = false;  // each row's bin ids rise with the feature

  // The index of a dataset under cuts describing its features (same count
  // and types; they may come from other rows).
  static BinnedIndex build(const DMatrix& dataset, QuantileCuts cuts,
                           RowIdForm form = RowIdForm::Global);
  // The same, polling `stop` before each chunk of rows it bins; none once
  // the signal is set.
  static std::optional<BinnedIndex> build(const DMatrix& dataset, QuantileCuts cuts, RowIdForm form,
                                          const util::StopSignal& stop);

  // The index build(dataset, source.cuts) gives, when the first
  // source_rows.size() rows of `dataset` hold, in order, the cells of rows
  // source_rows of the data `source` was built from: their entries are
  // copied from `source` (an index of global ids of the same storage kind,
  // dense or CSR), the other rows are binned.
  static BinnedIndex with_leading_rows(const BinnedIndex& source, std::span<const std::uint32_t> source_rows,
                                       const DMatrix& dataset);

  // Bins the rows [first_row, end_row); `narrow` selects 16-bit ids.
  static BinChunk build_chunk(const DMatrix& dataset, const FeatureSearches& searches,
                              std::uint64_t first_row, std::uint64_t end_row, bool narrow);

  // Hessian-weighted cuts (value by value when `streaming`, else in one
  // sorted batch per column), then the index. `gradients` holds one pair
  // per row (one output's pairs).
  static Result<BinnedIndex> from_dmatrix(std::uint64_t max_bin, const DMatrix& dataset,
                                          std::span<const GradientPair> gradients,
                                          bool streaming);

  // Feature f's column of the feature-major copy as local bin ids, -1 where
  // missing. Only for an index with `columns`.
  std::vector<std::int32_t> rebase_block(std::uint64_t feature) const;

  std::uint64_t total_bins() const noexcept { return cuts.total_bins(); }

  // Bytes held by the ids, offsets and copies.
  std::uint64_t bytes() const noexcept;

  friend bool operator==(const BinnedIndex&, const BinnedIndex&) = default;

  // The row-major ids in global bins; an internal failure when the index
  // keeps them as local bins.
  const BinIds& global_bins() const;

  // Row r's entries are bins[row_begin(r) .. row_end(r)).
  RowExtents row_extents() const noexcept {
    return row_offsets.empty() ? RowExtents{nullptr, n_features} : RowExtents{row_offsets.data(), 0};
  }
  std::uint64_t row_begin(std::uint64_t r) const noexcept { return row_extents().begin(r); }
  std::uint64_t row_end(std::uint64_t r) const noexcept { return row_extents().end(r); }
  // The rows whose entries row_begin / row_end locate: n_rows.
  std::uint64_t offset_rows() const noexcept {
    return row_offsets.empty() ? (all_rows_full ? n_rows : 0) : row_offsets.size() - 1;
  }
  // The n_rows + 1 row offsets, computed when they are not stored.
  std::vector<std::uint64_t> row_offsets_or_computed() const;

  // Cell (f, r) of the feature-major copy as a global bin id, kMissingBin32
  // where missing. Only for an index with `columns`.
  std::uint32_t column_bin(std::uint64_t f, std::uint64_t r) const noexcept;
};

// The index's feature-major copy in global ids of the width of `bins`
// (the two-byte marker 0xFFFF, or 0xFFFFFFFF, where missing), whatever form
// the index keeps it in. Only for an index with `columns`.
FeatureColumns global_columns(const BinnedIndex& index);

// Writes block `block` (features 8*block .. 8*block+7) of a WithMissing copy
// whose cells hold the marker: for every row r and entry b of that row, with
// f = feature_of_bins[b] in the block, cell (f, r) becomes b if it still
// holds the marker.
void fill_feature_block(std::uint64_t block, FeatureColumns& cells, const BinIds& bins,
                        std::span<const std::uint64_t> row_offsets,
                        std::span<const std::uint32_t> feature_of_bins);

}  // namespace tarnvelde::data
