#include "training/ebm/term_pass.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "simd/mod.hpp"
#include "training/ebm/held_gather_avx2.hpp"
#include "tree/hist/exact_order.hpp"
#include "util/cpu_relax.hpp"
#include "util/sorted_search.hpp"

namespace tarnvelde::training::ebm {

namespace {

using objective::GradientPair;
using tree::hist::HistogramBin;

// Rows per block: a multiple of every gradient alignment, small enough for
// the block's margins and pairs to stay in the first-level cache.
constexpr std::size_t kBlockRows = 2048;

// One feature of the root: its column of the copy and its local bins (then
// one slot for absent cells) in the scratch.
template <class C>
struct RootColumn {
  const C* cells = nullptr;
  std::uint32_t first = 0;  // cell value of the feature's first bin
  std::uint32_t len = 0;
  std::uint32_t bin = 0;    // global id of the feature's first bin
  HistogramBin* local = nullptr;
};

// One row's cell of a root feature into its local bins.
template <class C>
inline void add_cell(const RootColumn<C>& c, std::uint32_t r, bool with_missing, std::uint32_t marker, double pg,
                     double ph, std::uint32_t& bad) {
  const std::uint32_t cell = c.cells[r];
  const std::uint32_t local_id = cell - c.first;
  const bool absent = with_missing && cell == marker;
  bad |= static_cast<std::uint32_t>(!absent && local_id >= c.len);
  const std::uint32_t slot = absent || local_id >= c.len ? c.len : local_id;
  c.local[slot].grad_sum += pg;
  c.local[slot].hess_sum += ph;
}

// Hands each sample row r of rows[k..) below `hi` to add(r, grad, hess),
// with its pair, in list order, and the pairs to `totals`; advances k.
// `Checked`: each row is checked against the block's bounds, the first row
// at or past `hi` ending it; otherwise the caller found the block's end
// (`n_rows`) in rows that ascend. Inlined into each kernel, with the totals
// in locals, so that they stay in registers.
template <bool Checked, class Add>
[[gnu::always_inline]] inline void for_sample_rows(const std::uint32_t* rows, std::size_t n_rows, std::size_t& k,
                                                   std::size_t lo, std::size_t hi, const GradientPair* g,
                                                   HistogramBin& totals, Add&& add) {
  double tg = totals.grad_sum;
  double th = totals.hess_sum;
  std::size_t i = k;
  for (; i < n_rows; ++i) {
    const std::uint32_t r = rows[i];
    if constexpr (Checked) {
      if (r >= hi) break;
      if (r < lo) [[unlikely]]
        error::internal_failure("the sample of a fused term pass is not in ascending row order");
    }
    const GradientPair p = g[r];
    const double pg = static_cast<double>(p.grad);
    const double ph = static_cast<double>(p.hess);
    add(r, pg, ph);
    tg += pg;
    th += ph;
  }
  k = i;
  totals = HistogramBin{tg, th};
}

// The cells of the root's features into their local bins for the sample
// rows rows[k..) below `hi`, each row's pair in list order, and the pairs
// into `totals`; advances k. Returns whether some cell lay outside its
// feature's bins. Kept out of line, with the columns (one or two of them
// copied by value) and the totals in locals, so that they stay in registers
// rather than live across the pass's calls.
template <std::size_t kFeatures, bool Checked, class C>
[[gnu::noinline]] bool add_rows(const RootColumn<C>* columns, std::size_t n_cols, bool with_missing,
                                std::uint32_t marker, const std::uint32_t* rows, std::size_t n_rows, std::size_t& k,
                                std::size_t lo, std::size_t hi, const GradientPair* g, HistogramBin& totals) {
  const RootColumn<C> c0 = columns[0];
  const RootColumn<C> c1 = kFeatures == 2 ? columns[1] : columns[0];
  std::uint32_t bad = 0;
  for_sample_rows<Checked>(rows, n_rows, k, lo, hi, g, totals, [&](std::uint32_t r, double pg, double ph) {
    if constexpr (kFeatures == 1) {
      add_cell(c0, r, with_missing, marker, pg, ph, bad);
    } else if constexpr (kFeatures == 2) {
      add_cell(c0, r, with_missing, marker, pg, ph, bad);
      add_cell(c1, r, with_missing, marker, pg, ph, bad);
    } else {
      for (std::size_t j = 0; j < n_cols; ++j) add_cell(columns[j], r, with_missing, marker, pg, ph, bad);
    }
  });
  return bad != 0;
}

// The one-byte local cells' rows: each cell is its local bin or the
// missing marker, so every feature has a full 256 slots and a row's cell
// is its slot, without a check per row (each column's cells were found
// within their feature's bins once per bag, see TermPassScratch).
template <std::size_t kFeatures, bool Checked>
[[gnu::noinline]] void add_byte_rows(const std::uint8_t* const* cells, HistogramBin* const* local, std::size_t n_cols,
                                     const std::uint32_t* rows, std::size_t n_rows, std::size_t& k, std::size_t lo,
                                     std::size_t hi, const GradientPair* g, HistogramBin& totals) {
  const std::uint8_t* const c0 = cells[0];
  const std::uint8_t* const c1 = kFeatures == 2 ? cells[1] : cells[0];
  HistogramBin* const l0 = local[0];
  HistogramBin* const l1 = kFeatures == 2 ? local[1] : local[0];
  for_sample_rows<Checked>(rows, n_rows, k, lo, hi, g, totals, [&](std::uint32_t r, double pg, double ph) {
    if constexpr (kFeatures == 1 || kFeatures == 2) {
      HistogramBin& b0 = l0[c0[r]];
      b0.grad_sum += pg;
      b0.hess_sum += ph;
      if constexpr (kFeatures == 2) {
        HistogramBin& b1 = l1[c1[r]];
        b1.grad_sum += pg;
        b1.hess_sum += ph;
      }
    } else {
      for (std::size_t j = 0; j < n_cols; ++j) {
        HistogramBin& b = local[j][cells[j][r]];
        b.grad_sum += pg;
        b.hess_sum += ph;
      }
    }
  });
}

// Positions [from, to) into the slots of one or two columns of one-byte
// local cells, `cells[j][i]` the cell at position i, each position's pair
// in order, and the pairs to `totals`; each column's cells read eight
// positions at a time. A position is the row itself, or with `kListed`
// the list's entry: its pair is that of row rows[i].
template <std::size_t kFeatures, bool kListed>
[[gnu::noinline]] void add_cells_in_order(const std::uint8_t* const* cells, HistogramBin* const* local,
                                          const std::uint32_t* rows, std::size_t from, std::size_t to,
                                          const GradientPair* g, HistogramBin& totals) {
  static_assert(kFeatures == 1 || kFeatures == 2);
  const std::uint8_t* const c0 = cells[0];
  const std::uint8_t* const c1 = kFeatures == 2 ? cells[1] : cells[0];
  HistogramBin* const l0 = local[0];
  HistogramBin* const l1 = kFeatures == 2 ? local[1] : local[0];
  double tg = totals.grad_sum;
  double th = totals.hess_sum;
  auto add = [&](std::size_t i, std::uint32_t cell0, std::uint32_t cell1) {
    const GradientPair p = g[kListed ? std::size_t{rows[i]} : i];
    const double pg = static_cast<double>(p.grad);
    const double ph = static_cast<double>(p.hess);
    HistogramBin& b0 = l0[cell0];
    b0.grad_sum += pg;
    b0.hess_sum += ph;
    if constexpr (kFeatures == 2) {
      HistogramBin& b1 = l1[cell1];
      b1.grad_sum += pg;
      b1.hess_sum += ph;
    }
    tg += pg;
    th += ph;
  };
  std::size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= to; i += 8) {
      std::uint64_t w0 = 0;
      std::uint64_t w1 = 0;
      std::memcpy(&w0, c0 + i, sizeof w0);
      if constexpr (kFeatures == 2) std::memcpy(&w1, c1 + i, sizeof w1);
#pragma GCC unroll 8
      for (std::size_t q = 0; q < 8; ++q)
        add(i + q, static_cast<std::uint32_t>((w0 >> (8 * q)) & 0xffu),
            static_cast<std::uint32_t>((w1 >> (8 * q)) & 0xffu));
    }
  }
  for (; i < to; ++i) add(i, c0[i], c1[i]);
  totals = HistogramBin{tg, th};
}

// Listed copies of one-byte cells are kept while a bag's copies of all its
// features stay within this many bytes.
constexpr std::size_t kListedCellsMaxBytes = std::size_t{16} << 20;

// Copies of each slot of a one-byte local root with a heavy feature while
// its sums are exact in any order (tree/hist/exact_order.hpp): consecutive
// rows add into other copies, so that no row waits for the store of the row
// before it to the same slot. Slot s's copies lie together, at
// s * kSlotCopies.
constexpr std::size_t kSlotCopies = 4;
constexpr std::size_t kByteSlotRoom = 256 * kSlotCopies;
// What TermPassScratch::checked says of a feature's column.
constexpr std::uint8_t kLightColumn = 1;
constexpr std::uint8_t kHeavyColumn = 2;

// The sample rows rows[from..to) into the slot copies of the one-byte local
// columns, row i of the list into copy i % kSlotCopies, without totals: only
// while every sum of the root so far is certified exact in any order.
template <std::size_t kFeatures>
[[gnu::noinline]] void add_byte_rows_any_order(const std::uint8_t* const* cells, HistogramBin* const* local,
                                               std::size_t n_cols, const std::uint32_t* rows, std::size_t from,
                                               std::size_t to, const GradientPair* g) {
  const std::uint8_t* const c0 = cells[0];
  const std::uint8_t* const c1 = kFeatures == 2 ? cells[1] : cells[0];
  HistogramBin* const l0 = local[0];
  HistogramBin* const l1 = kFeatures == 2 ? local[1] : local[0];
  auto add = [&](std::uint32_t r, std::size_t copy) {
    const GradientPair p = g[r];
    const double pg = static_cast<double>(p.grad);
    const double ph = static_cast<double>(p.hess);
    if constexpr (kFeatures == 1 || kFeatures == 2) {
      HistogramBin& b0 = l0[std::size_t{c0[r]} * kSlotCopies + copy];
      b0.grad_sum += pg;
      b0.hess_sum += ph;
      if constexpr (kFeatures == 2) {
        HistogramBin& b1 = l1[std::size_t{c1[r]} * kSlotCopies + copy];
        b1.grad_sum += pg;
        b1.hess_sum += ph;
      }
    } else {
      for (std::size_t j = 0; j < n_cols; ++j) {
        HistogramBin& b = local[j][std::size_t{cells[j][r]} * kSlotCopies + copy];
        b.grad_sum += pg;
        b.hess_sum += ph;
      }
    }
  };
  std::size_t i = from;
  for (; i + kSlotCopies <= to; i += kSlotCopies) {
#pragma GCC unroll 4
    for (std::size_t copy = 0; copy < kSlotCopies; ++copy) add(rows[i + copy], copy);
  }
  for (std::size_t copy = 0; i < to; ++i, ++copy) add(rows[i], copy);
}

// Each slot's copies summed into its slot, slots[s] for s < 256 (in place:
// slot s's copies lie at or past s). Exact while the copies' sums are.
void merge_slot_copies(HistogramBin* slots) noexcept {
  for (std::size_t s = 0; s < 256; ++s) {
    HistogramBin m = slots[s * kSlotCopies];
    for (std::size_t c = 1; c < kSlotCopies; ++c) {
      m.grad_sum += slots[s * kSlotCopies + c].grad_sum;
      m.hess_sum += slots[s * kSlotCopies + c].hess_sum;
    }
    slots[s] = m;
  }
}

// Whether every cell of a one-byte local column is below `len` or, in a
// copy with missing cells, the marker.
bool byte_column_within(const std::uint8_t* cells, std::size_t n, std::uint32_t len, bool with_missing) {
  std::uint8_t bad = 0;
  const std::uint32_t marker = data::kMissingLocal8;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t c = cells[r];
    bad |= static_cast<std::uint8_t>(c >= len && !(with_missing && c == marker));
  }
  return bad == 0;
}

// Whether one cell value holds at least a quarter of a one-byte column's
// rows. Rows in list order then meet its slot often enough that each waits
// on the store of the one before (sums of fewer rows a slot take the same
// time in or out of order), so such a root is worth summing out of order.
bool byte_column_heavy(const std::uint8_t* cells, std::size_t n) {
  // Four tables of counts, so that runs of one value do not wait on their
  // own counts either.
  std::vector<std::uint32_t> counts(4 * 256, 0);
  std::size_t r = 0;
  for (; r + 4 <= n; r += 4)
    for (std::size_t t = 0; t < 4; ++t) ++counts[t * 256 + cells[r + t]];
  for (; r < n; ++r) ++counts[cells[r]];
  std::uint32_t most = 0;
  for (std::size_t c = 0; c < 256; ++c)
    most = std::max(most, counts[c] + counts[256 + c] + counts[512 + c] + counts[768 + c]);
  return std::size_t{most} * 4 >= n && n > 0;
}

// The held-out rows' margins: out[h] = margins[rows[h]] for h < n, by the
// vector gather when `gather` (rows below 2^31, AVX2).
inline void copy_held(const float* margins, const std::uint32_t* rows, std::size_t n, float* out, bool gather) {
#if defined(__x86_64__)
  if (gather) {
    detail::gather_rows_avx2(margins, rows, n, out);
    return;
  }
#else
  (void)gather;
#endif
  for (std::size_t h = 0; h < n; ++h) out[h] = margins[rows[h]];
}

std::size_t n_blocks(std::size_t n) noexcept { return n == 0 ? 0 : (n - 1) / kBlockRows + 1; }

// Per block b of n rows, the first of the ascending `held` rows at or past
// its start, and at b = the block count the first at or past n: the bounds
// in `bounds` when they still hold (one check an entry), else found anew.
const std::uint32_t* block_held_bounds(const std::uint32_t* held, std::size_t n_held, std::size_t n,
                                       std::vector<std::uint32_t>& bounds) {
  const std::size_t blocks = n_blocks(n);
  auto start = [&](std::size_t b) { return std::min(n, b * kBlockRows); };
  bool valid = bounds.size() == blocks + 1;
  for (std::size_t b = 0; valid && b <= blocks; ++b) {
    const std::size_t at = bounds[b];
    valid = at <= n_held && (at == 0 || held[at - 1] < start(b)) && (at == n_held || held[at] >= start(b));
  }
  if (valid) return bounds.data();
  TARNVELDE_ASSERT(n_held <= std::numeric_limits<std::uint32_t>::max(), "more held-out rows than row ids");
  bounds.resize(blocks + 1);
  std::size_t at = 0;
  for (std::size_t b = 0; b <= blocks; ++b) {
    at = static_cast<std::size_t>(std::lower_bound(held + at, held + n_held, start(b)) - held);
    bounds[b] = static_cast<std::uint32_t>(at);
  }
  return bounds.data();
}

// A block's state in a shared pass: free, claimed by the thread doing its
// row-wise work, or done.
constexpr std::uint32_t kBlockFree = 0;
constexpr std::uint32_t kBlockClaimed = 1;
constexpr std::uint32_t kBlockDone = 2;
// From this many blocks a pass offers its row-wise work to idle workers.
constexpr std::size_t kSharedPassBlocks = 8;
// Spins on a block another worker is finishing before each yield.
constexpr unsigned kSpinsPerYield = 256;

// The pass's block driver: each block's row-wise work (`rowwise(b)`)
// before its ordered part (`ordered(b)`), and the ordered parts strictly in
// block order on the calling thread. With idle workers in the pool, they
// take the row-wise work of blocks from the last one backwards while the
// caller does whole blocks from the front; once it meets their blocks it
// only adds their ordered parts. Every block's row-wise work is done once,
// by one thread, on rows no other block has, so the results are those of
// the plain walk whoever does it.
template <class Rowwise, class Ordered>
void drive_blocks(std::size_t blocks, std::vector<std::uint32_t>& state, Rowwise& rowwise, Ordered& ordered) {
  const std::size_t threads = pool::current_num_threads();
  if (blocks < kSharedPassBlocks || threads < 2) {
    for (std::size_t b = 0; b < blocks; ++b) {
      rowwise(b);
      ordered(b);
    }
    return;
  }
  state.assign(blocks, kBlockFree);
  std::atomic<std::size_t> next_claim{0};
  std::atomic<bool> failed{false};
  auto slot = [&](std::size_t b) { return std::atomic_ref<std::uint32_t>(state[b]); };
  auto claim = [&](std::size_t b) {
    std::uint32_t expected = kBlockFree;
    return slot(b).compare_exchange_strong(expected, kBlockClaimed, std::memory_order_relaxed);
  };
  // The counter hands each block out once from the back; the caller claims
  // from the front in order, so a block it claimed means every block before
  // it is claimed too, and a helper stops there.
  auto produce = [&](std::size_t, std::size_t) {
    try {
      for (;;) {
        const std::size_t taken = next_claim.fetch_add(1, std::memory_order_relaxed);
        if (taken >= blocks || failed.load(std::memory_order_relaxed)) return;
        const std::size_t b = blocks - 1 - taken;
        if (!claim(b)) return;
        rowwise(b);
        slot(b).store(kBlockDone, std::memory_order_release);
      }
    } catch (...) {
      failed.store(true, std::memory_order_release);
      throw;
    }
  };
  auto consume = [&] {
    try {
      for (std::size_t b = 0; b < blocks; ++b) {
        if (claim(b)) {
          rowwise(b);
        } else {
          for (unsigned spins = 1; slot(b).load(std::memory_order_acquire) != kBlockDone; ++spins) {
            // A helper that failed leaves its block undone; its error
            // comes out of the join.
            if (failed.load(std::memory_order_acquire)) return;
            if (spins % kSpinsPerYield == 0)
              std::this_thread::yield();
            else
              util::cpu_relax();
          }
        }
        ordered(b);
      }
    } catch (...) {
      failed.store(true, std::memory_order_release);
      throw;
    }
  };
  pool::join(consume, [&] { pool::for_each_chunk(0, threads - 1, 1, produce); });
}

template <class C>
void run_as(const TermPass& pass, const C* cells, TermPassScratch& state) {
  const data::BinnedIndex& binned = pass.binned;
  const data::FeatureColumns& copy = *binned.columns;
  const auto& offsets = binned.cuts.feature_offsets;
  const std::size_t n = pass.margins.size();
  PassRoot& root = pass.root;
  const std::size_t n_cols = root.features.size();
  TARNVELDE_ASSERT(n_cols > 0, "a fused term pass without features");
  // One-byte local cells take a slot per cell value.
  constexpr bool kByteSlots = std::is_same_v<C, std::uint8_t>;
  const bool byte_slots = kByteSlots && copy.local;

  std::vector<RootColumn<C>> cols(n_cols);
  for (std::size_t j = 0; j < n_cols; ++j) {
    const std::uint32_t f = root.features[j];
    error::check_index(f, binned.n_features);
    error::check_index(std::size_t{f} + 1, offsets.size());
    const std::uint32_t first = offsets[f];
    const std::uint32_t len = offsets[f + 1] - first;
    TARNVELDE_ASSERT(std::size_t{first} + len <= root.hist.size(), "a feature's bins lie beyond the histogram");
    cols[j].cells = cells + std::size_t{f} * binned.n_rows;
    cols[j].first = copy.cell_first(first);
    cols[j].len = len;
    cols[j].bin = first;
  }
  const bool with_missing = copy.kind == data::ColumnsKind::WithMissing;
  const std::uint32_t marker = copy.marker();
  bool heavy = false;  // a root feature of one-byte local cells is heavy
  if constexpr (kByteSlots) {
    if (byte_slots) {
      if (state.checked_cells != static_cast<const void*>(cells) || state.checked.size() != binned.n_features) {
        state.checked.assign(binned.n_features, 0);
        state.checked_cells = cells;
      }
      for (std::size_t j = 0; j < n_cols; ++j) {
        std::uint8_t& done = state.checked[root.features[j]];
        if (done == 0) {
          if (!byte_column_within(cols[j].cells, binned.n_rows, cols[j].len, with_missing))
            error::internal_failure("a cell of the feature-major copy lies outside its feature's bins");
          done = byte_column_heavy(cols[j].cells, binned.n_rows) ? kHeavyColumn : kLightColumn;
        }
        heavy |= done == kHeavyColumn;
      }
    }
  }
  // A one-byte local root with a heavy feature starts out of order (see
  // below): its slots' copies.
  bool any_order = byte_slots && heavy;
  auto room_of = [&](std::size_t j) {
    return byte_slots ? (any_order ? kByteSlotRoom : std::size_t{256}) : std::size_t{cols[j].len} + 1;
  };
  std::size_t room = 0;
  for (std::size_t j = 0; j < n_cols; ++j) room += room_of(j);
  std::vector<HistogramBin>& scratch = state.bins;
  if (scratch.size() < room) scratch.resize(room);
  tree::hist::zero_bins(scratch.data(), room);
  for (std::size_t j = 0, at = 0; j < n_cols; ++j) {
    cols[j].local = scratch.data() + at;
    at += room_of(j);
  }
  std::vector<const std::uint8_t*> byte_cells;
  std::vector<HistogramBin*> byte_local;
  if constexpr (kByteSlots) {
    if (byte_slots) {
      byte_cells.resize(n_cols);
      byte_local.resize(n_cols);
      for (std::size_t j = 0; j < n_cols; ++j) {
        byte_cells[j] = cols[j].cells;
        byte_local[j] = cols[j].local;
      }
    }
  }

  const std::uint32_t* rows = root.rows.data();
  const std::size_t n_sample = root.rows.size();
  const std::uint32_t* held = pass.held_rows.data();
  const std::size_t n_held = std::min(pass.held_rows.size(), pass.held_margins.size());
  const GradientPair* g = pass.gradients.data();
  HistogramBin totals{0.0, 0.0};
  bool bad = false;
  std::size_t k = 0;
  // Block b's rows: the step tree's outputs onto the margins, the next
  // gradients and the held-out rows' margins, each row on its own.
  // The margins and the held-out rows' copies as plain pointers: the
  // copy's stores could otherwise alias the pass's own fields, which the
  // loop would then read again for every row.
  const float* const margins = pass.margins.data();
  float* const held_margins = pass.held_margins.data();
  const std::uint32_t* const held_bounds =
      pass.held_are_last ? nullptr : block_held_bounds(held, n_held, n, state.held_bounds);
  // The vector gather's offsets are signed 32-bit.
  const bool gather = n <= std::size_t{std::numeric_limits<std::int32_t>::max()} && simd::cpu_has_avx2_fma();
  // A root of one or two one-byte local columns over every row: its blocks
  // walked in full, unless out of order.
  if (root.rows_are_all && n_sample != n)
    error::internal_failure("a fused term pass's sample vouched to be every row is not");
  const bool whole_blocks =
      byte_slots && (n_cols == 1 || n_cols == 2) && (root.rows_are_all || root.rows_are_leading) && !any_order;
  if (root.rows_are_leading && n_sample > 0 && (rows[0] != 0 || rows[n_sample - 1] != n_sample - 1))
    error::internal_failure("a fused term pass's sample vouched to be the leading rows is not");
  // A root of one or two one-byte local columns over fixed rows that
  // ascend: its cells from copies in list order, made once per feature.
  const bool from_listed = byte_slots && !whole_blocks && (n_cols == 1 || n_cols == 2) && root.rows_are_fixed &&
                            root.rows_ascending && !any_order &&
                            n_sample <= kListedCellsMaxBytes / std::max<std::size_t>(binned.n_features, 1);
  std::array<const std::uint8_t*, 2> listed{};
  if constexpr (kByteSlots) {
    if (from_listed) {
      if (state.listed_cells != static_cast<const void*>(cells) || state.listed_rows != rows ||
          state.listed_count != n_sample || state.listed.size() != binned.n_features) {
        state.listed.assign(binned.n_features, {});
        state.listed_cells = cells;
        state.listed_rows = rows;
        state.listed_count = n_sample;
      }
      for (std::size_t j = 0; j < n_cols; ++j) {
        std::vector<std::uint8_t>& copy_j = state.listed[root.features[j]];
        if (copy_j.size() != n_sample) {
          // The rows lie below the row count (vouched with their order).
          copy_j.resize(n_sample);
          const std::uint8_t* column = cols[j].cells;
          for (std::size_t i = 0; i < n_sample; ++i) copy_j[i] = column[rows[i]];
        }
        listed[j] = copy_j.data();
      }
    }
  }
  // A one-byte local root with a heavy feature takes its rows in any order
  // while the sums so far are certified exact in any order: each block's
  // rowwise work ranges the block's pairs (all its rows, a superset of its
  // sample rows), and the blocks in order merge the ranges one by one. The
  // first block whose ranges fail sums the slot copies into their slots
  // (exact, the sums so far being certified) and the root goes on in list
  // order from there. Blocks a helper meets after that are left unranged.
  const bool ranged_blocks = any_order;
  std::atomic<bool> ranging{any_order};
  const std::size_t blocks = n_blocks(n);
  std::vector<tree::hist::PairRange>& ranges = state.ranges;
  if (ranged_blocks) ranges.resize(blocks);
  // The rows whose pairs are formed: a multiple of the gradients'
  // alignment, or every row.
  const std::size_t paired = pass.gradient_rows >= n - std::min(n, objective::kGradientRowsAlign - 1)
                                 ? n
                                 : (pass.gradient_rows + objective::kGradientRowsAlign - 1) /
                                       objective::kGradientRowsAlign * objective::kGradientRowsAlign;
  if (n_sample > 0 && rows[n_sample - 1] >= paired)
    error::internal_failure("a fused term pass forms no pairs for some of its sample rows");
  // Held-out rows that are the last ones: the first of them.
  const std::size_t held_first = n - std::min(n, n_held);
  if (pass.held_are_last && n_held > 0 && (held[0] != held_first || held[n_held - 1] != n - 1))
    error::internal_failure("a fused term pass's held-out rows vouched to be the last rows are not");
  auto rowwise = [&](std::size_t b) {
    const std::size_t lo = b * kBlockRows;
    const std::size_t hi = std::min(n, lo + kBlockRows);
    pass.tree.add(lo, hi, pass.base.data() + lo, pass.margins.data() + lo);
    const std::size_t pair_hi = std::min(hi, paired);
    if (lo < pair_hi) pass.objective.gradient_rows(pass.margins, pass.info, pass.gradients, pass.round, lo, pair_hi);
    if (ranging.load(std::memory_order_relaxed))
      ranges[b] = tree::hist::pair_range(pass.gradients.subspan(lo, std::max(lo, pair_hi) - lo));
    else if (ranged_blocks)
      ranges[b] = tree::hist::kUncertifiedRange;
    if (pass.held_are_last) {
      const std::size_t from = std::max(lo, held_first);
      if (from < hi) std::memcpy(held_margins + (from - held_first), margins + from, (hi - from) * sizeof(float));
      return;
    }
    const std::size_t from = held_bounds[b];
    copy_held(margins, held + from, held_bounds[b + 1] - from, held_margins + from, gather);
  };
  // Block b's sample rows into the root, after those of every block before.
  // Rows the caller vouches ascend below the row count end the block at the
  // first row at or past its end, found once per block, and are not
  // checked one by one.
  auto root_block = [&]<bool Checked>(std::size_t lo, std::size_t hi, std::size_t end) {
    if (byte_slots) {
      switch (n_cols) {
        case 1:
          add_byte_rows<1, Checked>(byte_cells.data(), byte_local.data(), n_cols, rows, end, k, lo, hi, g, totals);
          break;
        case 2:
          add_byte_rows<2, Checked>(byte_cells.data(), byte_local.data(), n_cols, rows, end, k, lo, hi, g, totals);
          break;
        default:
          add_byte_rows<0, Checked>(byte_cells.data(), byte_local.data(), n_cols, rows, end, k, lo, hi, g, totals);
          break;
      }
    } else {
      switch (n_cols) {
        case 1:
          bad |= add_rows<1, Checked>(cols.data(), n_cols, with_missing, marker, rows, end, k, lo, hi, g, totals);
          break;
        case 2:
          bad |= add_rows<2, Checked>(cols.data(), n_cols, with_missing, marker, rows, end, k, lo, hi, g, totals);
          break;
        default:
          bad |= add_rows<0, Checked>(cols.data(), n_cols, with_missing, marker, rows, end, k, lo, hi, g, totals);
          break;
      }
    }
  };
  tree::hist::PairRange ranged;  // of the blocks so far
  // The slot copies into their slots, and the totals from the first
  // feature's slots (every sample row is in one of them).
  auto end_any_order = [&] {
    any_order = false;
    ranging.store(false, std::memory_order_relaxed);
    for (HistogramBin* l : byte_local) merge_slot_copies(l);
    double tg = 0.0;
    double th = 0.0;
    for (std::size_t s = 0; s < 256; ++s) {
      tg += byte_local[0][s].grad_sum;
      th += byte_local[0][s].hess_sum;
    }
    totals = HistogramBin{tg, th};
  };
  // Where the rows from `at` on would end the block [lo, hi) if they were
  // spread evenly over the rows left.
  auto spread_guess = [&](std::size_t at, std::size_t lo, std::size_t hi) {
    return at + (hi - lo) * (n_sample - at) / (n - lo);
  };
  // The end of block [lo, hi)'s sample rows from k on, when the caller
  // vouches they ascend. Rows that ascend without repeats hold at most
  // hi - lo rows of the block from k on: the search keeps to those,
  // starting where the rows left would end the block at an even spread (a
  // cache line or two the block's walk reads next), and goes on past them
  // only for repeats.
  auto vouched_end = [&](std::size_t lo, std::size_t hi) {
    const std::size_t window = std::min(n_sample, k + (hi - lo));
    std::size_t end = util::first_not_below(rows, k, window, spread_guess(k, lo, hi), hi);
    if (end == window && window < n_sample && rows[window] < hi)
      end = static_cast<std::size_t>(std::lower_bound(rows + window, rows + n_sample, hi) - rows);
    // The next block's guess, fetched while this block's rows are walked.
    if (hi < n && end < n_sample)
      __builtin_prefetch(rows + std::min(n_sample - 1, spread_guess(end, hi, std::min(n, hi + kBlockRows))));
    return end;
  };
  auto root_rows = [&](std::size_t b) {
    const std::size_t lo = b * kBlockRows;
    const std::size_t hi = std::min(n, lo + kBlockRows);
    if (from_listed) {
      const std::size_t end = vouched_end(lo, hi);
      if (n_cols == 1)
        add_cells_in_order<1, true>(listed.data(), byte_local.data(), rows, k, end, g, totals);
      else
        add_cells_in_order<2, true>(listed.data(), byte_local.data(), rows, k, end, g, totals);
      k = end;
      return;
    }
    if (whole_blocks) {
      const std::size_t to = std::min(hi, n_sample);
      if (lo >= to) return;
      if (n_cols == 1)
        add_cells_in_order<1, false>(byte_cells.data(), byte_local.data(), nullptr, lo, to, g, totals);
      else
        add_cells_in_order<2, false>(byte_cells.data(), byte_local.data(), nullptr, lo, to, g, totals);
      k = to;
      return;
    }
    if (any_order) {
      // The block's sample rows, checked unless vouched for.
      std::size_t end = k;
      if (root.rows_ascending) {
        end = vouched_end(lo, hi);
      } else {
        for (; end < n_sample && rows[end] < hi; ++end)
          if (rows[end] < lo) [[unlikely]]
            error::internal_failure("the sample of a fused term pass is not in ascending row order");
      }
      ranged.merge(ranges[b]);
      if (tree::hist::pair_sums_exact_in_any_order(ranged, end)) {
        switch (n_cols) {
          case 1:
            add_byte_rows_any_order<1>(byte_cells.data(), byte_local.data(), n_cols, rows, k, end, g);
            break;
          case 2:
            add_byte_rows_any_order<2>(byte_cells.data(), byte_local.data(), n_cols, rows, k, end, g);
            break;
          default:
            add_byte_rows_any_order<0>(byte_cells.data(), byte_local.data(), n_cols, rows, k, end, g);
            break;
        }
        k = end;
        return;
      }
      end_any_order();
      if (root.rows_ascending) {
        root_block.template operator()<false>(lo, hi, end);
        return;
      }
    }
    if (root.rows_ascending)
      root_block.template operator()<false>(lo, hi, vouched_end(lo, hi));
    else
      root_block.template operator()<true>(lo, hi, n_sample);
  };
  drive_blocks(blocks, state.blocks, rowwise, root_rows);
  if (any_order) end_any_order();
  if (k < n_sample) error::index_out_of_bounds(rows[k], n);
  if (bad) error::internal_failure("a cell of the feature-major copy lies outside its feature's bins");
  for (const RootColumn<C>& c : cols) std::copy(c.local, c.local + c.len, root.hist.data() + c.bin);
  root.totals = totals;
}

}  // namespace

void run_term_pass(const TermPass& pass, TermPassScratch& scratch) {
  TARNVELDE_ASSERT(pass.base.size() == pass.margins.size() && pass.gradients.size() == pass.margins.size(),
                   "a fused term pass over buffers of other lengths");
  TARNVELDE_ASSERT(pass.binned.columns.has_value() && pass.binned.n_rows == pass.margins.size(),
                   "a fused term pass needs the feature-major copy of its rows");
  pass.binned.columns->visit([&](const auto* cells, std::size_t) { run_as(pass, cells, scratch); });
}

}  // namespace tarnvelde::training::ebm
