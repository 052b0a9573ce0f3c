#pragma once
// The row walk over two-byte row cells (BinnedIndex::local_cells): cell
// (r, f) holds feature f's local bin of row r or the missing marker, so row
// r's cells of a feature group are contiguous and sit at a fixed place.
//
// A block of rows at a time, one feature group after the other, so that the
// group's bins stay in cache; each row adds its value into the bins of the
// group's cells in feature order. A lane per feature turns a cell into the
// address of its bin (the feature's first bin plus the cell), and a cell
// outside the feature's bins (the marker) into a trash slot, so the adds
// have no branch and no per-row cursor. Every real bin receives its rows'
// additions in list order, as in every other walk.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "error/internal.hpp"
#include "tree/hist/mod.hpp"

namespace tarnvelde::tree::hist::detail {

// Rows per block of the cell walk, and prefetch distance in rows.
inline constexpr std::size_t kCellRowBlock = 2048;
inline constexpr std::size_t kCellPrefetchAhead = 8;
// Bytes of bins per feature group, and the fewest rows walked in groups
// (fewer walk every feature in one pass). On 160,000 x 500 features of 256
// bins at 10 % missing, groups of 128 KiB (32 features, one cache line of
// cells a row) took 0.8 of the time of 64 KiB ones, whose twice as many
// passes cost more than their bins' misses of L1 save; 192 KiB took
// 1.05-1.1 (and 80 KiB, 20 features padded to 24 lanes, 1.1-1.2). Blocks
// of 2048 rows took 0.95 of 512-row ones.
inline constexpr std::size_t kCellGroupBytes = std::size_t{128} << 10;
inline constexpr std::size_t kCellGroupMinRows = 256;
// Lanes are handled eight at a time; a group's lanes are padded to a
// multiple of this with lanes of no bins (always trash). The padding reads
// at most kCellLanes - 1 cells past a group's last feature, within the
// row's stride or the kRowCellPad markers after the last row.
inline constexpr std::size_t kCellLanes = 8;
static_assert(kCellLanes <= data::kRowCellPad && kCellLanes <= data::kRowCellAlign);
// Trash slots: lane k adds into slot k % kTrashSlots, so that the missing
// cells of one row rarely add into the same slot one after the other.
inline constexpr std::size_t kTrashSlots = 64;

// One group pass over m rows: row rows[i]'s cells of the group start at
// cells + rows[i] * stride; lane k reads cell k, whose bin lies at byte
// address base[k] + cell * sizeof(Bin) when cell < limit[k], else the add
// goes to the trash slot at byte address trash[k].
template <class Bin>
struct CellPass {
  const std::uint16_t* cells = nullptr;
  std::size_t stride = 0;
  const std::uint32_t* rows = nullptr;
  const Bin* values = nullptr;
  std::size_t m = 0;
  const std::uint64_t* base = nullptr;
  const std::uint64_t* limit = nullptr;
  const std::uint64_t* trash = nullptr;
  std::size_t lanes = 0;  // a multiple of kCellLanes
};

// The pass, with the AVX2 kernel when the processor has it.
template <class Bin>
void add_cells(const CellPass<Bin>& pass) noexcept;

// The portable kernel and, on x86-64, the AVX2 one (same contract).
template <class Bin>
void add_cells_generic(const CellPass<Bin>& pass) noexcept;
#if defined(__x86_64__)
template <class Bin>
void add_cells_avx2(const CellPass<Bin>& pass) noexcept;
#endif

// The calling thread's lane tables, group bounds, trash slots and the
// block's values (kCellRowBlock bins).
struct CellScratch {
  std::vector<std::uint64_t> base;
  std::vector<std::uint64_t> limit;
  std::vector<std::uint64_t> trash;
  std::vector<std::size_t> lane_start;  // per group, then the total
  alignas(64) unsigned char slots[kTrashSlots * 16];
  alignas(64) unsigned char values[kCellRowBlock * 16];
};
CellScratch& cell_scratch();

// The row-chunked build of the listed rows over the cells (n >= 1): chunk
// i holds rows [i c, (i + 1) c) of the list with c = `chunk_rows`, every
// bin's sum is chunk 0's sum, then each later chunk's sum added in chunk
// order, each chunk's sum formed in list order from zero, as
// merge_partial_histograms forms them. One task per feature group walks
// every chunk of its group's cells into a buffer of the group's bins alone
// and folds it into `out` at once, so no partial of the whole histogram is
// written or read back, and nothing joins between the chunks. `ordered`,
// when not empty, holds the rows' pairs in list order.
void build_cells_chunked(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                         std::span<const GradientPair> gradients,
                         std::span<const GradientPair> ordered, std::span<HistogramBin> out,
                         std::size_t chunk_rows, std::size_t threads);

// Adds the listed rows into `hist`: value(r) is row r's addend, n_vals the
// number of rows with a value, val_base / val_size locate them for
// prefetching.
template <class Bin, class ValueOf>
void walk_cells(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                std::size_t n_vals, const void* val_base, std::size_t val_size, ValueOf value,
                Bin* hist) {
  using Value = decltype(value(std::size_t{0}));
  static_assert(std::is_same_v<Value, Bin>, "a row's addend has the bin's type");
  static_assert(sizeof(Bin) <= 16 && alignof(Bin) <= 64);
  const std::size_t n = rows.size();
  const std::size_t F = binned.n_features;
  const std::size_t nr = binned.n_rows;
  const auto& fo = binned.cuts.feature_offsets;
  TARNVELDE_ASSERT(binned.local_cells && fo.size() == F + 1 &&
                       binned.cell_stride >= F &&
                       binned.row_cells.size() == nr * binned.cell_stride + data::kRowCellPad,
                   "the cell walk needs the index's two-byte row cells");
  if (n == 0 || F == 0) return;
  const char* vb = static_cast<const char*>(val_base);
  CellScratch& s = cell_scratch();
  // Small lists walk every feature in one pass.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> groups;
  if (n >= kCellGroupMinRows)
    groups = data::group_features_by_bins(fo, F, kCellGroupBytes / sizeof(Bin));
  if (groups.empty()) groups.emplace_back(0, F);
  s.lane_start.assign(1, 0);
  for (const auto& [f0, f1] : groups) {
    const std::size_t len = static_cast<std::size_t>(f1 - f0);
    s.lane_start.push_back(s.lane_start.back() + (len + kCellLanes - 1) / kCellLanes * kCellLanes);
  }
  s.base.resize(s.lane_start.back());
  s.limit.resize(s.lane_start.back());
  s.trash.resize(s.lane_start.back());
  const auto h = reinterpret_cast<std::uintptr_t>(hist);
  const auto t = reinterpret_cast<std::uintptr_t>(s.slots);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::size_t k = s.lane_start[g];
    for (std::uint64_t f = groups[g].first; f < groups[g].second; ++f, ++k) {
      s.base[k] = h + std::uint64_t{fo[f]} * sizeof(Bin);
      s.limit[k] = std::uint64_t{fo[f + 1]} - fo[f];
    }
    for (; k < s.lane_start[g + 1]; ++k) {
      s.base[k] = h;
      s.limit[k] = 0;
    }
    for (k = s.lane_start[g]; k < s.lane_start[g + 1]; ++k)
      s.trash[k] = t + (k - s.lane_start[g]) % kTrashSlots * sizeof(Bin);
  }
  const std::uint16_t* cells = binned.row_cells.data();
  Bin* vals = reinterpret_cast<Bin*>(s.values);
  for (std::size_t lo = 0; lo < n; lo += kCellRowBlock) {
    const std::size_t hi = n - lo < kCellRowBlock ? n : lo + kCellRowBlock;
    for (std::size_t i = lo; i < hi; ++i) {
      if (i + kCellPrefetchAhead < hi)
        __builtin_prefetch(vb + rows[i + kCellPrefetchAhead] * val_size);
      const std::size_t r = rows[i];
      if (r >= nr) error::index_out_of_bounds(r, nr);
      if (r >= n_vals) error::index_out_of_bounds(r, n_vals);
      vals[i - lo] = value(r);
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      CellPass<Bin> pass;
      pass.cells = cells + groups[g].first;
      pass.stride = binned.cell_stride;
      pass.rows = rows.data() + lo;
      pass.values = vals;
      pass.m = hi - lo;
      pass.base = s.base.data() + s.lane_start[g];
      pass.limit = s.limit.data() + s.lane_start[g];
      pass.trash = s.trash.data() + s.lane_start[g];
      pass.lanes = s.lane_start[g + 1] - s.lane_start[g];
      add_cells(pass);
    }
  }
}

}  // namespace tarnvelde::tree::hist::detail
