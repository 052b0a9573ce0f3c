/*
 * Builds gradient histograms by walking two-byte row cells, with the features split into groups
 * and the rows into chunks. build_cells_chunked checks its input, then runs one task per feature
 * group, on the pool or in a plain loop. A task turns the group's features into lanes, each with a
 * base address, a bin limit and a trash slot, and hands blocks of rows to add_cells. The kernels
 * do no checking of rows themselves, so the checks must come first.
 */
#include "tree/hist/cell_walk.hpp"

#include <algorithm>

#include "pool/pool.hpp"
#include "simd/mod.hpp"
#include "tree/hist/walk.hpp"

namespace tarnvelde::tree::hist::detail {

CellScratch& cell_scratch() {
  // One instance per thread, so the contents persist between calls and a caller sees whatever the
  // thread's previous use left there.
  thread_local CellScratch s;
  return s;
}

template <class Bin>
void add_cells_generic(const CellPass<Bin>& p) noexcept {
  for (std::size_t i = 0; i < p.m; ++i) {
    if (i + kCellPrefetchAhead < p.m) {
      const std::uint16_t* q = p.cells + std::size_t{p.rows[i + kCellPrefetchAhead]} * p.stride;
      __builtin_prefetch(q);
      // A row's lanes can span more than one cache line, so the last cell is fetched as well as
      // the first.
      __builtin_prefetch(q + p.lanes - 1);
    }
    const std::uint16_t* c = p.cells + std::size_t{p.rows[i]} * p.stride;
    const Bin v = p.values[i];
    for (std::size_t k = 0; k < p.lanes; k += kCellLanes) {
      for (std::size_t j = 0; j < kCellLanes; ++j) {
        const std::uint64_t x = c[k + j];
        // base and trash hold byte addresses: with 4-byte bins, cell 3 lands at base + 12. A cell
        // at or above the limit is added to the trash slot instead, so the write needs no skip.
        const std::uintptr_t a =
            x < p.limit[k + j] ? p.base[k + j] + x * sizeof(Bin) : p.trash[k + j];
        add_into(*reinterpret_cast<Bin*>(a), v);
      }
    }
  }
}

template <class Bin>
void add_cells(const CellPass<Bin>& pass) noexcept {
#if defined(__x86_64__)
  if (simd::cpu_has_avx2_fma()) {
    add_cells_avx2(pass);
    return;
  }
#endif
  add_cells_generic(pass);
}

namespace {

// The calling thread's tables of one group task of build_cells_chunked: the
// lanes, the group's bins of a chunk after the first, trash slots and a
// block's values.
// A task calls nothing that waits on the pool, so no other task meets them
// in use on the same thread.
struct GroupChunkScratch {
  std::vector<std::uint64_t> base;
  std::vector<std::uint64_t> limit;
  std::vector<std::uint64_t> trash;
  // Holds only the group's bins, so index 0 is the first bin of feature f0.
  std::vector<HistogramBin> bins;
  alignas(64) HistogramBin slots[kTrashSlots];
  alignas(64) HistogramBin values[kCellRowBlock];
};

GroupChunkScratch& group_chunk_scratch() {
  thread_local GroupChunkScratch s;
  return s;
}

// Features [f0, f1) of every chunk of the list.
void walk_group_chunks(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                       const GradientPair* gradients, const GradientPair* ordered,
                       std::uint64_t f0, std::uint64_t f1, std::size_t chunk_rows,
                       HistogramBin* out) {
  const std::uint32_t* fo = binned.cuts.feature_offsets.data();
  const std::uint64_t b0 = fo[f0];
  const std::size_t len = static_cast<std::size_t>(fo[f1] - b0);
  // Rounds the feature count up to whole sets of lanes; if kCellLanes were 8, 13 features would
  // take 16 lanes.
  const std::size_t lanes =
      static_cast<std::size_t>(f1 - f0 + kCellLanes - 1) / kCellLanes * kCellLanes;
  GroupChunkScratch& s = group_chunk_scratch();
  s.base.resize(lanes);
  s.limit.resize(lanes);
  s.trash.resize(lanes);
  s.bins.resize(len);
  const auto t = reinterpret_cast<std::uintptr_t>(s.slots);
  for (std::size_t k = 0; k < lanes; ++k) {
    const std::uint64_t f = f0 + k;
    // Padding lanes past f1 read cells that don't belong to the group; limit 0 sends all of them
    // to trash.
    s.limit[k] = f < f1 ? std::uint64_t{fo[f + 1]} - fo[f] : 0;
    // Slots are handed out in rotation, so up to kTrashSlots neighbouring lanes write to different
    // ones. Their sums are never read.
    s.trash[k] = t + k % kTrashSlots * sizeof(HistogramBin);
  }
  // The lanes' bins at `target`, which holds the group's bins.
  auto aim = [&](HistogramBin* target) {
    const auto h = reinterpret_cast<std::uintptr_t>(target);
    for (std::size_t k = 0; k < lanes; ++k) {
      const std::uint64_t f = f0 + k;
      // Offsets are relative to b0, so the same formula serves the output and the buffer. Padding
      // lanes get a valid address that their zero limit keeps unused.
      s.base[k] = f < f1 ? h + (std::uint64_t{fo[f]} - b0) * sizeof(HistogramBin) : h;
    }
  };
  const std::size_t n = rows.size();
  const std::uint32_t* r = rows.data();
  HistogramBin* dst = out + b0;
  for (std::size_t lo = 0; lo < n; lo += chunk_rows) {
    const std::size_t hi = std::min(n, lo + chunk_rows);
    // Chunk 0 is walked into the output itself, zeroed just before, so its
    // lines are in cache for the walk; later chunks into the buffer.
    HistogramBin* target = lo == 0 ? dst : s.bins.data();
    // The target changes only twice. With chunk_rows 1000 and 2500 rows, lo 0 aims at the output,
    // lo 1000 at the buffer, and lo 2000 keeps the buffer's addresses.
    if (lo <= chunk_rows) aim(target);
    zero_bins(target, len);
    for (std::size_t b = lo; b < hi; b += kCellRowBlock) {
      const std::size_t e = std::min(hi, b + kCellRowBlock);
      // `ordered` follows the order of `rows`, so it is read by position; `gradients` is read by
      // row number.
      if (ordered != nullptr) {
        for (std::size_t i = b; i < e; ++i)
          s.values[i - b] = HistogramBin{static_cast<double>(ordered[i].grad),
                                         static_cast<double>(ordered[i].hess)};
      } else {
        for (std::size_t i = b; i < e; ++i) {
          if (i + kCellPrefetchAhead < e) __builtin_prefetch(gradients + r[i + kCellPrefetchAhead]);
          const GradientPair& p = gradients[r[i]];
          s.values[i - b] =
              HistogramBin{static_cast<double>(p.grad), static_cast<double>(p.hess)};
        }
      }
      CellPass<HistogramBin> pass;
      // Shifting the start by f0 makes lane k read feature f0 + k, matching the lane tables.
      pass.cells = binned.row_cells.data() + f0;
      pass.stride = binned.cell_stride;
      pass.rows = r + b;
      pass.values = s.values;
      pass.m = e - b;
      pass.base = s.base.data();
      pass.limit = s.limit.data();
      pass.trash = s.trash.data();
      pass.lanes = lanes;
      add_cells(pass);
    }
    // Chunks are merged in ascending order within one task, so for a given chunk_rows the
    // floating-point addition order does not depend on `threads`.
    if (lo != 0) {
      const HistogramBin* bins = s.bins.data();
      for (std::size_t k = 0; k < len; ++k) add_into(dst[k], bins[k]);
    }
  }
}

}  // namespace

void build_cells_chunked(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                         std::span<const GradientPair> gradients,
                         std::span<const GradientPair> ordered, std::span<HistogramBin> out,
                         std::size_t chunk_rows, std::size_t threads) {
  const std::size_t F = binned.n_features;
  const std::size_t nr = binned.n_rows;
  const auto& fo = binned.cuts.feature_offsets;
  TARNVELDE_ASSERT(binned.local_cells && fo.size() == F + 1 && binned.cell_stride >= F &&
                       binned.row_cells.size() == nr * binned.cell_stride + data::kRowCellPad,
                   "the cell walk needs the index's two-byte row cells");
  check_hist_len(out.size(), binned.total_bins());
  TARNVELDE_ASSERT(ordered.empty() || ordered.size() == rows.size(),
                   "one ordered pair per row of the histogram");
  TARNVELDE_ASSERT(chunk_rows > 0, "chunks hold at least one row");
  // The output is still cleared, because no task would run to zero it.
  if (rows.empty() || F == 0) {
    zero_bins(out.data(), out.size());
    return;
  }
  // Every row is checked before any task starts.
  std::uint32_t top = 0;
  // The largest row number stands for all of them, so one comparison per array is enough.
  for (const std::uint32_t r : rows) top = std::max(top, r);
  if (top >= nr) error::index_out_of_bounds(top, nr);
  // `gradients` is only read when there are no ordered pairs, so its length matters only then.
  if (ordered.empty() && top >= gradients.size()) error::index_out_of_bounds(top, gradients.size());
  auto groups = data::group_features_by_bins(fo, F, kCellGroupBytes / sizeof(HistogramBin));
  if (groups.empty()) groups.emplace_back(0, F);
  const GradientPair* pairs = ordered.empty() ? nullptr : ordered.data();
  // A task writes only the bins of its own features, so groups without common features need no
  // locking.
  auto task = [&](std::size_t g) {
    walk_group_chunks(binned, rows, gradients.data(), pairs, groups[g].first, groups[g].second,
                      chunk_rows, out.data());
  };
  if (threads < 2 || groups.size() < 2) {
    for (std::size_t g = 0; g < groups.size(); ++g) task(g);
  } else {
    pool::for_each_index(0, groups.size(), task);
  }
}

// The template bodies live in this source file, so a further bin type used elsewhere needs its own
// instantiation here.
template void add_cells<HistogramBin>(const CellPass<HistogramBin>&) noexcept;
template void add_cells<std::int32_t>(const CellPass<std::int32_t>&) noexcept;
template void add_cells<std::int64_t>(const CellPass<std::int64_t>&) noexcept;
template void add_cells<i128>(const CellPass<i128>&) noexcept;
template void add_cells_generic<HistogramBin>(const CellPass<HistogramBin>&) noexcept;
template void add_cells_generic<std::int32_t>(const CellPass<std::int32_t>&) noexcept;
template void add_cells_generic<std::int64_t>(const CellPass<std::int64_t>&) noexcept;
template void add_cells_generic<i128>(const CellPass<i128>&) noexcept;

}  // namespace tarnvelde::tree::hist::detail
