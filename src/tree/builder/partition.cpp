#include "tree/builder/partition.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "simd/mod.hpp"
#include "text/cat.hpp"
#include "tree/builder/partition_avx2.hpp"
#include "tree/node.hpp"
#include "util/block_cache.hpp"

// The 16-lane kernels use AVX-512F, chosen at run time. They use only the
// masked and zero-masked intrinsics: the plain forms start from an
// "undefined" vector that g++ 12 reports as maybe uninitialised.
#if defined(__x86_64__)
#include <immintrin.h>
#define TARNVELDE_PARTITION_WIDE 1
#define TARNVELDE_AVX512 __attribute__((target("avx512f")))
#endif

namespace tarnvelde::tree::builder {

namespace {

// Rows whose largest index is checked before any of them is read: one short
// pass over a block that then stays in L1 for the real pass.
constexpr std::size_t kCheckBlock = 2048;

// Lists of at most this many rows are partitioned in one block: its two
// 16 KiB buffers stay in L1.
constexpr std::size_t kSerialBlock = 4096;

// Scratch entries a thread keeps between calls (the two buffers of a list
// partitioned on one thread, up to kPartitionParallelRows rows: 256 KiB,
// which stays in L2 from one call to the next); longer scratch comes from
// the shared block cache.
constexpr std::size_t kRetainedScratch = 2 * kPartitionParallelRows;

struct ChunkCounts {
  std::size_t left = 0;
  std::size_t right = 0;
};

// ---- scratch -------------------------------------------------------------

// The kernels' output buffers. A block's small one (or a short chunked
// list's) is reused by the thread's later calls; a call that finds it taken
// (a partition started from a task this thread picked up while waiting
// inside another one) allocates its own. A longer list's buffer, twice as
// long as the list, comes from the block cache shared by all threads, so
// that every worker does not keep one as large as the longest list it ever
// split.
struct ThreadScratch {
  std::unique_ptr<std::uint32_t[]> data;
  std::size_t size = 0;
  bool busy = false;
};

thread_local ThreadScratch t_scratch;

class ScratchLease {
 public:
  explicit ScratchLease(std::size_t entries) {
    ThreadScratch& s = t_scratch;
    if (!s.busy && entries <= kRetainedScratch) {
      if (s.size < entries) {
        s.data.reset();
        s.size = 0;
        s.data = std::make_unique_for_overwrite<std::uint32_t[]>(entries);
        s.size = entries;
      }
      s.busy = true;
      shared_ = true;
      ptr_ = s.data.get();
    } else if (entries * sizeof(std::uint32_t) >= util::kCachedBlockMin) {
      block_bytes_ = entries * sizeof(std::uint32_t);
      ptr_ = static_cast<std::uint32_t*>(util::take_block(block_bytes_));
    } else {
      own_ = std::make_unique_for_overwrite<std::uint32_t[]>(entries);
      ptr_ = own_.get();
    }
  }
  ~ScratchLease() {
    if (shared_) t_scratch.busy = false;
    if (block_bytes_ != 0) util::give_block(ptr_, block_bytes_);
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  std::uint32_t* get() const noexcept { return ptr_; }

 private:
  std::unique_ptr<std::uint32_t[]> own_;
  std::uint32_t* ptr_ = nullptr;
  std::size_t block_bytes_ = 0;  // a cache block of this many bytes
  bool shared_ = false;
};

// The sides of a one-block list, when its pairs are carried.
std::uint8_t* side_buffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kSerialBlock);
  return buffer.get();
}

#if TARNVELDE_PARTITION_WIDE
constexpr __mmask16 kAllLanes = 0xFFFF;
#endif

// ---- decisions -----------------------------------------------------------
//
// Each decision maps a row index to 1 (left) or 0 (right) without a branch
// on the outcome and states the bound every row index must stay below. The
// feature-major ones also decide 16 column values at once (`lanes`).

// Feature-major copy with marker: (v == marker and default_left) or v < t.
template <class T>
struct MarkerColumn {
  using Id = T;
  const T* column;
  std::uint32_t marker;
  std::uint32_t threshold;  // split bin + 1 for a bin threshold, else 0; at most the marker
  unsigned default_left;
  std::size_t row_limit;

  unsigned operator()(std::uint32_t r) const noexcept {
    const std::uint32_t v = column[r];
    return (static_cast<unsigned>(v == marker) & default_left) |
           static_cast<unsigned>(v < threshold);
  }
#if TARNVELDE_PARTITION_WIDE
  TARNVELDE_AVX512 __mmask16 lanes(__m512i v) const noexcept {
    const __mmask16 missing =
        _mm512_cmpeq_epu32_mask(v, _mm512_set1_epi32(static_cast<int>(marker)));
    const __mmask16 below =
        _mm512_cmplt_epu32_mask(v, _mm512_set1_epi32(static_cast<int>(threshold)));
    return static_cast<__mmask16>((missing & static_cast<__mmask16>(-default_left)) | below);
  }
  bool lanes_ok() const noexcept { return true; }
  std::size_t lanes8(const std::uint32_t* rows, std::size_t lo, std::size_t hi, std::uint32_t bound,
                     std::uint32_t* left, std::uint32_t* right, std::size_t& nl, std::size_t& nr,
                     std::uint8_t* sides) const noexcept {
    return detail::partition_marker_avx2(column, marker, threshold, default_left, rows, lo, hi,
                                         bound, left, right, nl, nr, sides);
  }
#endif
};

// Dense feature-major copy, bin threshold: v <= split bin.
template <class T>
struct DenseColumn {
  using Id = T;
  const T* column;
  std::uint32_t bin;  // clamped to the ids' range
  std::size_t row_limit;

  unsigned operator()(std::uint32_t r) const noexcept {
    return static_cast<unsigned>(std::uint32_t{column[r]} <= bin);
  }
#if TARNVELDE_PARTITION_WIDE
  TARNVELDE_AVX512 __mmask16 lanes(__m512i v) const noexcept {
    return _mm512_cmple_epu32_mask(v, _mm512_set1_epi32(static_cast<int>(bin)));
  }
  bool lanes_ok() const noexcept { return true; }
  std::size_t lanes8(const std::uint32_t* rows, std::size_t lo, std::size_t hi, std::uint32_t bound,
                     std::uint32_t* left, std::uint32_t* right, std::size_t& nl, std::size_t& nr,
                     std::uint8_t* sides) const noexcept {
    return detail::partition_dense_avx2(column, bin, rows, lo, hi, bound, left, right, nl, nr,
                                        sides);
  }
#endif
};

// Category tables of at most this many entries are also kept one entry per
// 32-bit word, which the 16-lane decision looks up in registers (a permute
// of two vectors) rather than with a gather.
constexpr std::uint32_t kRegisterTableEntries = 32;

// Either feature-major copy, category table. `table` holds len + 1 bytes,
// the last one default_left, so that a value outside [begin, begin + len)
// (the marker among them) takes that last entry; three more zero bytes
// follow it for the 4-byte lane reads. `words`, when not null, holds the
// same len + 1 <= kRegisterTableEntries entries as 32-bit words, padded
// with zeros to kRegisterTableEntries.
template <class T>
struct TableColumn {
  using Id = T;
  const T* column;
  std::uint32_t begin;
  std::uint32_t len;
  const std::uint8_t* table;
  std::size_t row_limit;
  const std::uint32_t* words = nullptr;

  unsigned operator()(std::uint32_t r) const noexcept {
    const std::uint32_t local = static_cast<std::uint32_t>(column[r]) - begin;
    return table[std::min(local, len)];
  }
#if TARNVELDE_PARTITION_WIDE
  TARNVELDE_AVX512 __mmask16 lanes(__m512i v) const noexcept {
    const __m512i shifted = _mm512_sub_epi32(v, _mm512_set1_epi32(static_cast<int>(begin)));
    const __m512i cap = _mm512_set1_epi32(static_cast<int>(len));
    const __m512i local = _mm512_mask_min_epu32(shifted, kAllLanes, shifted, cap);
    if (words != nullptr) {
      // local <= len < kRegisterTableEntries: its low five bits pick the word.
      const __m512i lo = _mm512_maskz_loadu_epi32(kAllLanes, words);
      const __m512i hi = _mm512_maskz_loadu_epi32(kAllLanes, words + 16);
      const __m512i picked = _mm512_maskz_permutex2var_epi32(kAllLanes, lo, local, hi);
      return _mm512_test_epi32_mask(picked, picked);
    }
    const __m512i bytes = _mm512_and_si512(
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), kAllLanes, local, table, 1),
        _mm512_set1_epi32(0xFF));
    return _mm512_test_epi32_mask(bytes, bytes);
  }
  // The lane indices are signed.
  bool lanes_ok() const noexcept {
    return len <= std::uint32_t{std::numeric_limits<std::int32_t>::max()};
  }
  std::size_t lanes8(const std::uint32_t* rows, std::size_t lo, std::size_t hi, std::uint32_t bound,
                     std::uint32_t* left, std::uint32_t* right, std::size_t& nl, std::size_t& nr,
                     std::uint8_t* sides) const noexcept {
    return detail::partition_table_avx2(column, begin, len, table, rows, lo, hi, bound, left, right,
                                        nl, nr, sides);
  }
#endif
};

// The row-wise store: the local bin of row r's first id in the feature's
// range [begin, begin + len), or len when the row has none (missing).
template <class T>
struct RowScan {
  const T* ids;
  data::RowExtents extents;
  std::uint64_t n_ids;
  std::uint32_t begin;
  std::uint32_t len;

  [[gnu::always_inline]] std::uint32_t local(std::uint32_t r) const {
    std::uint64_t e = extents.begin(r);
    const std::uint64_t end = extents.end(r);
    if (e > end || end > n_ids) [[unlikely]]
      bad_offsets(r, e, end);
    for (; e < end; ++e) {
      const std::uint32_t l = static_cast<std::uint32_t>(ids[e]) - begin;
      if (l < len) return l;
    }
    return len;
  }

  [[noreturn]] [[gnu::cold]] [[gnu::noinline]] void bad_offsets(std::uint32_t r, std::uint64_t lo,
                                                              std::uint64_t hi) const {
    error::internal_failure(text::cat("row partition: the entries [", lo, ", ", hi, ") of row ", r,
                                      " lie outside the ", n_ids, " stored bin ids"));
  }
};

// Row-wise store, numeric rule: found with a local bin below `threshold`
// (split bin + 1 - begin clamped to [0, len] for a bin threshold, else 0),
// or missing and default_left.
template <class T>
struct RowNumeric {
  RowScan<T> scan;
  std::uint32_t threshold;
  unsigned default_left;
  std::size_t row_limit;

  unsigned operator()(std::uint32_t r) const {
    const std::uint32_t l = scan.local(r);
    return static_cast<unsigned>(l < threshold) |
           (static_cast<unsigned>(l == scan.len) & default_left);
  }
};

// Row-wise store, category table (as for TableColumn).
template <class T>
struct RowTable {
  RowScan<T> scan;
  const std::uint8_t* table;
  std::size_t row_limit;

  unsigned operator()(std::uint32_t r) const { return table[scan.local(r)]; }
};

// ---- kernels ---------------------------------------------------------------

// The rows the vector kernels serve: those the gathers may read, with indices
// in the signed range of a 32-bit lane.
inline std::size_t lane_row_bound(std::size_t gather_rows) noexcept {
  return std::min<std::size_t>(gather_rows, std::size_t{std::numeric_limits<std::int32_t>::max()} + 1);
}

// The largest of rows[lo, hi).
inline std::uint32_t max_row(const std::uint32_t* rows, std::size_t lo, std::size_t hi) noexcept {
  std::size_t i = lo;
  std::uint32_t top = 0;
#if defined(__SSE2__)
  // Unsigned maximum through the signed compare of sign-flipped lanes.
  const __m128i flip = _mm_set1_epi32(std::numeric_limits<std::int32_t>::min());
  __m128i acc = flip;  // 0 flipped
  for (; i + 4 <= hi; i += 4) {
    const __m128i v =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + i)), flip);
    const __m128i gt = _mm_cmpgt_epi32(v, acc);
    acc = _mm_or_si128(_mm_and_si128(gt, v), _mm_andnot_si128(gt, acc));
  }
  alignas(16) std::uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_xor_si128(acc, flip));
  top = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#endif
  for (; i < hi; ++i) top = std::max(top, rows[i]);
  return top;
}

[[gnu::always_inline]] inline void check_rows(std::uint32_t top, std::size_t limit) {
  if (top >= limit) [[unlikely]]
    error::index_out_of_bounds(top, limit);
}

// The per-row step: the index goes to the end of both buffers and the count
// of its side advances.
template <class Decide>
[[gnu::always_inline]] inline void partition_run(const Decide& decide, const std::uint32_t* rows,
                                                 std::size_t lo, std::size_t hi,
                                                 std::uint32_t* left, std::uint32_t* right,
                                                 std::size_t& nl, std::size_t& nr,
                                                 std::uint8_t* sides) {
  std::size_t l = nl;
  std::size_t rr = nr;
  for (std::size_t i = lo; i < hi; ++i) {
    const std::uint32_t r = rows[i];
    const unsigned goes_left = decide(r);
    left[l] = r;
    right[rr] = r;
    if (sides != nullptr) sides[i] = static_cast<std::uint8_t>(goes_left);
    l += goes_left;
    rr += goes_left ^ 1u;
  }
  nl = l;
  nr = rr;
}

// Partitions rows[0, n) by `decide` into `left` and `right` (n entries
// each); sides[i], when asked for, becomes 1 when rows[i] went left, else 0.
// Returns the two counts.
template <class Decide>
ChunkCounts partition_chunk(const Decide& decide, const std::uint32_t* rows, std::size_t n,
                            std::uint32_t* left, std::uint32_t* right, std::uint8_t* sides) {
  std::size_t nl = 0;
  std::size_t nr = 0;
  for (std::size_t lo = 0; lo < n; lo += kCheckBlock) {
    const std::size_t hi = std::min(n, lo + kCheckBlock);
    check_rows(max_row(rows, lo, hi), decide.row_limit);
    partition_run(decide, rows, lo, hi, left, right, nl, nr, sides);
  }
  return {nl, nr};
}

#if TARNVELDE_PARTITION_WIDE

// 16 column values at the rows in `r`: one load when the rows are
// consecutive, else a gather (a 16-bit column is gathered as 4-byte reads
// and masked, so the row after each one must exist too).
template <class T>
TARNVELDE_AVX512 inline __m512i column_lanes(const T* column, __m512i r, std::uint32_t r0,
                                             __m512i steps) noexcept {
  const __mmask16 consecutive = _mm512_cmpeq_epi32_mask(
      r, _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(r0)), steps));
  if constexpr (sizeof(T) == 1) {
    if (consecutive == kAllLanes) {
      return _mm512_maskz_cvtepu8_epi32(
          kAllLanes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + r0)));
    }
    return _mm512_and_si512(
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), kAllLanes, r, column, 1),
        _mm512_set1_epi32(0xFF));
  } else if constexpr (sizeof(T) == 2) {
    if (consecutive == kAllLanes) {
      return _mm512_maskz_cvtepu16_epi32(
          kAllLanes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + r0)));
    }
    return _mm512_and_si512(
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), kAllLanes, r, column, 2),
        _mm512_set1_epi32(0xFFFF));
  } else {
    if (consecutive == kAllLanes) return _mm512_loadu_si512(column + r0);
    return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), kAllLanes, r, column, 4);
  }
}

// The 16-lane form of partition_chunk for feature-major decisions: lanes
// going left are compressed to the front of one vector stored at the end of
// the left buffer, the others likewise on the right; each count advances by
// its lane count. Since both counts stay at or below the position in the
// list, the full-vector stores stay inside the n-entry buffers. Blocks the
// lanes cannot serve (row indices beyond the signed range, or, for 16-bit
// ids, a row whose following id lies past the copy) run the scalar step.
template <class Decide>
TARNVELDE_AVX512 ChunkCounts partition_chunk_wide(const Decide& decide, std::size_t gather_rows,
                                                  const std::uint32_t* rows, std::size_t n,
                                                  std::uint32_t* left, std::uint32_t* right,
                                                  std::uint8_t* sides) {
  using T = typename Decide::Id;
  const __m512i steps = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const std::size_t lane_rows = lane_row_bound(gather_rows);
  std::size_t nl = 0;
  std::size_t nr = 0;
  for (std::size_t lo = 0; lo < n; lo += kCheckBlock) {
    const std::size_t hi = std::min(n, lo + kCheckBlock);
    std::size_t i = lo;
    __m512i vmax = _mm512_setzero_si512();
    for (; i + 16 <= hi; i += 16)
      vmax = _mm512_mask_max_epu32(vmax, kAllLanes, vmax, _mm512_loadu_si512(rows + i));
    alignas(64) std::uint32_t lanes[16];
    _mm512_store_si512(lanes, vmax);
    std::uint32_t top = 0;
    for (const std::uint32_t v : lanes) top = std::max(top, v);
    for (; i < hi; ++i) top = std::max(top, rows[i]);
    check_rows(top, decide.row_limit);
    if (top >= lane_rows) [[unlikely]] {
      partition_run(decide, rows, lo, hi, left, right, nl, nr, sides);
      continue;
    }
    for (i = lo; i + 16 <= hi; i += 16) {
      const __m512i r = _mm512_loadu_si512(rows + i);
      const __mmask16 m = decide.lanes(column_lanes<T>(decide.column, r, rows[i], steps));
      _mm512_storeu_si512(left + nl, _mm512_maskz_compress_epi32(m, r));
      _mm512_storeu_si512(right + nr, _mm512_maskz_compress_epi32(static_cast<__mmask16>(~m), r));
      if (sides != nullptr) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sides + i),
                         _mm512_cvtepi32_epi8(_mm512_maskz_set1_epi32(m, 1)));
      }
      const unsigned c = static_cast<unsigned>(__builtin_popcount(m));
      nl += c;
      nr += 16 - c;
    }
    partition_run(decide, rows, i, hi, left, right, nl, nr, sides);
  }
  return {nl, nr};
}

bool cpu_has_wide_kernels() noexcept { return simd::cpu_has_avx512(); }

// The eight-lane form of partition_chunk (AVX2, partition_avx2.hpp) for
// feature-major decisions, under the same bounds as the 16-lane one. The
// lanes check each group's rows as they load them, so the rows are read
// once; the rows from the first group they cannot serve (a row past the
// copy's lane reads or the row count) and after the last group of eight
// are checked as a whole, as partition_chunk checks a block (every earlier
// row being below the count, the same largest row is reported), and run
// the scalar step.
template <class Decide>
ChunkCounts partition_chunk_avx2(const Decide& decide, std::size_t gather_rows,
                                 const std::uint32_t* rows, std::size_t n, std::uint32_t* left,
                                 std::uint32_t* right, std::uint8_t* sides) {
  const auto bound =
      static_cast<std::uint32_t>(std::min(lane_row_bound(gather_rows), decide.row_limit));
  std::size_t nl = 0;
  std::size_t nr = 0;
  for (std::size_t lo = 0; lo < n; lo += kCheckBlock) {
    const std::size_t hi = std::min(n, lo + kCheckBlock);
    const std::size_t i = decide.lanes8(rows, lo, hi, bound, left, right, nl, nr, sides);
    check_rows(max_row(rows, i, hi), decide.row_limit);
    partition_run(decide, rows, i, hi, left, right, nl, nr, sides);
  }
  return {nl, nr};
}

#endif

// ---- carried gradients -----------------------------------------------------

using objective::GradientPair;

// Writes the pairs of rows[lo, hi) to the sides the rows went to
// (sides[i - lo] is 1 when rows[i] went left): `lg` and `rg` receive the range's
// pairs of each side in order; a null side receives none. Parent: the pairs
// come from c.parent at the rows' positions, else from c.by_row at their ids.
template <bool Parent>
void carry_range(const GradientCarry& c, const std::uint32_t* rows, std::size_t lo,
                 std::size_t hi, const std::uint8_t* sides, GradientPair* lg, GradientPair* rg) {
  const GradientPair* from = Parent ? c.parent.data() : c.by_row.data();
  const std::size_t n_from = c.by_row.size();
  auto pair_at = [&](std::size_t i) {
    if constexpr (Parent) {
      return from[i];
    } else {
      const std::uint32_t row = rows[i];
      if (row >= n_from) [[unlikely]]
        error::index_out_of_bounds(row, n_from);
      return from[row];
    }
  };
  std::size_t l = 0;
  std::size_t r = 0;
  if (lg == nullptr || rg == nullptr) {
    GradientPair* const out = lg != nullptr ? lg : rg;
    if (out == nullptr) return;
    const std::uint8_t want = lg != nullptr ? 1 : 0;
    std::size_t k = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      if (sides[i - lo] == want) out[k++] = pair_at(i);
    }
    return;
  }
  for (std::size_t i = lo; i < hi; ++i) {
    const GradientPair g = pair_at(i);
    const std::size_t left = sides[i - lo];
    // The destination chosen by a mask, not a branch: the sides are as
    // unpredictable as the split.
    const std::uintptr_t mask = std::uintptr_t{0} - left;
    const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(lg + l) & mask) |
                              (reinterpret_cast<std::uintptr_t>(rg + r) & ~mask);
    *reinterpret_cast<GradientPair*>(at) = g;
    l += left;
    r += left ^ 1u;
  }
}

#if TARNVELDE_PARTITION_WIDE
// carry_range eight rows at a time: the eight pairs (one 64-bit lane each)
// loaded or gathered, the left ones compressed to the front of one vector
// and stored with a mask of their count, the right ones likewise (a null
// side receives none), so that no store reaches past a side's last pair (the
// sides of another chunk may follow it). The rows of a range read from
// c.by_row are checked first, as the step above checks each one.
template <bool Parent>
TARNVELDE_AVX512 void carry_range_wide(const GradientCarry& c, const std::uint32_t* rows,
                                       std::size_t lo, std::size_t hi, const std::uint8_t* sides,
                                       GradientPair* lg, GradientPair* rg) {
  static_assert(sizeof(GradientPair) == 8);
  const GradientPair* from = Parent ? c.parent.data() : c.by_row.data();
  if constexpr (!Parent) {
    const std::size_t n_from = c.by_row.size();
    if (hi > lo) check_rows(max_row(rows, lo, hi), n_from);
  }
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  std::size_t l = 0;
  std::size_t r = 0;
  std::size_t i = lo;
  for (; i + 8 <= hi; i += 8) {
    __m512i v;
    if constexpr (Parent) {
      v = _mm512_loadu_si512(from + i);
    } else {
      // Eight consecutive rows (a run, as the root's rows are) load their
      // pairs as one vector.
      const __m256i r8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i));
      const __m256i run = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(rows[i])), steps);
      if (rows[i] <= std::numeric_limits<std::uint32_t>::max() - 7 &&
          _mm256_movemask_epi8(_mm256_cmpeq_epi32(r8, run)) == -1) {
        v = _mm512_loadu_si512(from + rows[i]);
      } else {
        const __m512i at = _mm512_maskz_cvtepu32_epi64(0xFF, r8);
        v = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), 0xFF, at, from, 8);
      }
    }
    const __m128i s8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sides + (i - lo)));
    const unsigned m =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(s8, _mm_setzero_si128()))) & 0xFFu;
    const unsigned nl = static_cast<unsigned>(__builtin_popcount(m));
    const auto ml = static_cast<__mmask8>(m);
    const auto mr = static_cast<__mmask8>(~m);
    if (lg != nullptr) {
      _mm512_mask_storeu_epi64(lg + l, static_cast<__mmask8>((1u << nl) - 1u),
                               _mm512_maskz_compress_epi64(ml, v));
    }
    if (rg != nullptr) {
      _mm512_mask_storeu_epi64(rg + r, static_cast<__mmask8>((1u << (8 - nl)) - 1u),
                               _mm512_maskz_compress_epi64(mr, v));
    }
    l += nl;
    r += 8 - nl;
  }
  if (i < hi) {
    carry_range<Parent>(c, rows, i, hi, sides + (i - lo), lg != nullptr ? lg + l : nullptr,
                        rg != nullptr ? rg + r : nullptr);
  }
}

// carry_range eight rows at a time with AVX2 (partition_avx2.hpp); n_left
// and n_right are the pairs the range gives each side.
template <bool Parent>
void carry_range_avx2(const GradientCarry& c, const std::uint32_t* rows, std::size_t lo,
                      std::size_t hi, const std::uint8_t* sides, GradientPair* lg,
                      GradientPair* rg, std::size_t n_left, std::size_t n_right) {
  static_assert(sizeof(GradientPair) == 8);
  const GradientPair* from = Parent ? c.parent.data() : c.by_row.data();
  std::size_t l = 0;
  std::size_t r = 0;
  // Read by id, the kernel checks each group's rows; the rest are checked
  // as a whole (every row before them being in range, the same largest row
  // is reported).
  const std::size_t i = detail::carry_pairs_avx2(Parent, from, c.by_row.size(), rows, lo, hi,
                                                 sides, lg, rg, l, r, n_left, n_right);
  if constexpr (!Parent) {
    if (i < hi) check_rows(max_row(rows, i, hi), c.by_row.size());
  }
  if (i < hi) {
    carry_range<Parent>(c, rows, i, hi, sides + (i - lo), lg != nullptr ? lg + l : nullptr,
                        rg != nullptr ? rg + r : nullptr);
  }
}
#endif

// How the feature-major kernels run in one call.
struct KernelChoice {
  bool wide = false;
  bool avx2 = false;  // the eight-lane kernels, when not wide
  std::size_t gather_rows = 0;  // rows whose lane reads stay inside the copy
};

// The vector step serves when `how` asks for one (the fastest kernels are
// asked for and the CPU has them); every step gives the same pairs.
// `counts` are the pairs of each side in rows[lo, hi).
void carry_pairs(const GradientCarry& c, const std::uint32_t* rows, std::size_t lo,
                 std::size_t hi, const std::uint8_t* sides, GradientPair* lg, GradientPair* rg,
                 const KernelChoice& how, const ChunkCounts& counts) {
#if TARNVELDE_PARTITION_WIDE
  if (how.wide) {
    if (c.parent.empty()) {
      carry_range_wide<false>(c, rows, lo, hi, sides, lg, rg);
    } else {
      carry_range_wide<true>(c, rows, lo, hi, sides, lg, rg);
    }
    return;
  }
  if (how.avx2) {
    if (c.parent.empty()) {
      carry_range_avx2<false>(c, rows, lo, hi, sides, lg, rg, counts.left, counts.right);
    } else {
      carry_range_avx2<true>(c, rows, lo, hi, sides, lg, rg, counts.left, counts.right);
    }
    return;
  }
#else
  (void)how;
  (void)counts;
#endif
  if (c.parent.empty()) {
    carry_range<false>(c, rows, lo, hi, sides, lg, rg);
  } else {
    carry_range<true>(c, rows, lo, hi, sides, lg, rg);
  }
}

// The sides a partition of `counts` carries pairs into: both, or only the
// one with fewer rows (the left one on a tie) when the other holds at least
// c.larger_kept_below rows.
struct CarriedSides {
  bool left = false;
  bool right = false;
};

CarriedSides carried_sides(const GradientCarry& c, const ChunkCounts& counts) noexcept {
  const bool left_smaller = counts.left <= counts.right;
  const std::size_t larger = left_smaller ? counts.right : counts.left;
  if (larger < c.larger_kept_below) return {true, true};
  return {left_smaller, !left_smaller};
}

void check_carry(const GradientCarry& c, std::size_t n) {
  TARNVELDE_ASSERT(c.left != nullptr && c.right != nullptr,
                   "row partition: carried pairs need both sides");
  if (!c.parent.empty() && c.parent.size() != n)
    error::internal_failure(text::cat("row partition: ", c.parent.size(),
                                      " carried pairs for a list of ", n, " rows"));
}

template <class Decide>
ChunkCounts run_chunk(const Decide& decide, const KernelChoice& how, const std::uint32_t* rows,
                      std::size_t n, std::uint32_t* left, std::uint32_t* right,
                      std::uint8_t* sides) {
#if TARNVELDE_PARTITION_WIDE
  if constexpr (requires { decide.lanes_ok(); }) {
    if (how.wide && decide.lanes_ok())
      return partition_chunk_wide(decide, how.gather_rows, rows, n, left, right, sides);
  }
  if constexpr (requires { &Decide::lanes8; }) {
    if (how.avx2) return partition_chunk_avx2(decide, how.gather_rows, rows, n, left, right, sides);
  }
#endif
  (void)how;
  return partition_chunk(decide, rows, n, left, right, sides);
}

// A list of at most one block, partitioned into the thread's scratch (which
// stays in L1) and copied out at its exact lengths.
template <class Decide>
RowPartition run_block(const Decide& decide, const KernelChoice& how,
                       std::span<const std::uint32_t> rows, const GradientCarry* carry) {
  const std::size_t n = rows.size();
  TARNVELDE_ASSERT(n <= kSerialBlock, "row partition: a block holds at most kSerialBlock rows");
  RowPartition out;
  ScratchLease scratch(2 * kSerialBlock);
  std::uint32_t* const left = scratch.get();
  std::uint32_t* const right = scratch.get() + kSerialBlock;
  std::uint8_t* const sides = carry != nullptr ? side_buffer() : nullptr;
  const ChunkCounts c = run_chunk(decide, how, rows.data(), n, left, right, sides);
  out.left_rows.assign(left, left + c.left);
  out.right_rows.assign(right, right + c.right);
  if (carry != nullptr) {
    const CarriedSides to = carried_sides(*carry, c);
    if (to.left) carry->left->resize(c.left);
    if (to.right) carry->right->resize(c.right);
    carry_pairs(*carry, rows.data(), 0, n, sides, to.left ? carry->left->data() : nullptr,
                to.right ? carry->right->data() : nullptr, how, c);
  }
  return out;
}

// A list of one block directly; a longer one in chunks of
// kPartitionChunkRows (on the pool from kPartitionParallelRows rows with two
// or more workers, else one after the other on this thread) into a scratch
// twice as long as the list (each chunk's sides written where the kernel
// leaves them, so that no row is moved twice), then gathered in chunk order
// into lists of their exact lengths. Exact lengths keep the lists' blocks no larger than their
// rows, so that the block cache serves the next level's lists from blocks
// whose pages are already in place rather than mapping and faulting in
// fresh ones.
template <class Decide>
RowPartition run_partition(const Decide& decide, const KernelChoice& how,
                           std::span<const std::uint32_t> rows, const GradientCarry* carry) {
  const std::size_t n = rows.size();
  if (carry != nullptr) {
    check_carry(*carry, n);
    carry->left->clear();
    carry->right->clear();
  }
  if (n == 0) return {};
  if (n <= kSerialBlock) return run_block(decide, how, rows, carry);
  std::optional<pool::SerialScope> serial;
  if (n < kPartitionParallelRows || pool::current_num_threads() < 2) serial.emplace();
  // Chunk k writes its left rows from entry k * C of the scratch's first n
  // entries and its right rows from entry k * C of the next n.
  ScratchLease scratch(2 * n);
  std::uint32_t* const parts = scratch.get();
  std::uint32_t* const right_parts = parts + n;
  const std::size_t n_chunks = (n - 1) / kPartitionChunkRows + 1;
  std::vector<ChunkCounts> counts(n_chunks);
  std::optional<ScratchLease> side_scratch;
  std::uint8_t* sides = nullptr;
  if (carry != nullptr) {
    side_scratch.emplace((n + sizeof(std::uint32_t) - 1) / sizeof(std::uint32_t));
    sides = reinterpret_cast<std::uint8_t*>(side_scratch->get());
  }
  pool::for_each_chunk(0, n, kPartitionChunkRows, [&](std::size_t lo, std::size_t hi) {
    counts[lo / kPartitionChunkRows] =
        run_chunk(decide, how, rows.data() + lo, hi - lo, parts + lo, right_parts + lo,
                  sides ? sides + lo : nullptr);
  });
  std::vector<ChunkCounts> starts(n_chunks);
  ChunkCounts total;
  for (std::size_t k = 0; k < n_chunks; ++k) {
    starts[k] = total;
    total.left += counts[k].left;
    total.right += counts[k].right;
  }
  TARNVELDE_ASSERT(total.left + total.right == n, "row partition: the chunks lost rows");
  RowPartition out;
  // The two lists are sized on two threads at once, then filled chunk by
  // chunk on the pool.
  pool::join([&] { out.left_rows.resize(total.left); },
             [&] { out.right_rows.resize(total.right); });
  CarriedSides to;
  if (carry != nullptr) {
    to = carried_sides(*carry, total);
    if (to.left) carry->left->resize(total.left);
    if (to.right) carry->right->resize(total.right);
  }
  pool::for_each_index(0, n_chunks, [&](std::size_t k) {
    const std::size_t base = k * kPartitionChunkRows;
    std::copy_n(parts + base, counts[k].left, out.left_rows.data() + starts[k].left);
    std::copy_n(right_parts + base, counts[k].right, out.right_rows.data() + starts[k].right);
    if (carry != nullptr) {
      const std::size_t end = std::min(n, base + kPartitionChunkRows);
      carry_pairs(*carry, rows.data(), base, end, sides + base,
                  to.left ? carry->left->data() + starts[k].left : nullptr,
                  to.right ? carry->right->data() + starts[k].right : nullptr, how, counts[k]);
    }
  });
  return out;
}

// Every row to one side, in input order.
RowPartition all_to(bool left, std::span<const std::uint32_t> rows, const GradientCarry* carry) {
  RowPartition out;
  (left ? out.left_rows : out.right_rows).assign(rows.begin(), rows.end());
  if (carry != nullptr) {
    check_carry(*carry, rows.size());
    carry->left->clear();
    carry->right->clear();
    // The empty side is the smaller one (the left one on a tie).
    const ChunkCounts counts = left ? ChunkCounts{rows.size(), 0} : ChunkCounts{0, rows.size()};
    const CarriedSides to = carried_sides(*carry, counts);
    if (!(left ? to.left : to.right)) return out;
    RowGradients& side = left ? *carry->left : *carry->right;
    side.resize(rows.size());
    if (!carry->parent.empty()) {
      std::copy(carry->parent.begin(), carry->parent.end(), side.begin());
    } else {
      const std::size_t n_from = carry->by_row.size();
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] >= n_from) error::index_out_of_bounds(rows[i], n_from);
        side[i] = carry->by_row[rows[i]];
      }
    }
  }
  return out;
}

struct BinRange {
  std::uint32_t begin;
  std::uint32_t end;
};

BinRange feature_range(const data::BinnedIndex& binned, std::uint32_t feature) {
  error::check_index(feature, binned.cuts.n_features);
  const auto& offsets = binned.cuts.feature_offsets;
  error::check_index(std::size_t{feature} + 1, offsets.size());
  const BinRange range{offsets[feature], offsets[feature + 1]};
  if (range.begin > range.end) [[unlikely]]
    error::internal_failure(
        text::cat("row partition: feature ", feature, " has a decreasing bin range"));
  return range;
}

// The feature's column of the copy (n_rows ids) and the kernel choice for it.
template <class T>
const T* column_of(const T* ids, std::size_t n_ids, const data::BinnedIndex& binned,
                   std::uint32_t feature, bool wide, bool avx2, KernelChoice& how) {
  const std::uint64_t n_rows = binned.n_rows;
  const std::uint64_t first = std::uint64_t{feature} * n_rows;
  if (first + n_rows > n_ids) [[unlikely]]
    error::internal_failure(text::cat("row partition: column ", feature, " of ", n_rows,
                                      " rows extends past the ", n_ids,
                                      " ids of the feature-major copy"));
  how.wide = wide;
  how.avx2 = !wide && avx2;
  // A lane read of row r covers 4 bytes from id r: ids r .. r + 3 of 8-bit
  // ids, r and r + 1 of 16-bit ones.
  const std::uint64_t after = n_ids - first;  // ids from the column's first
  const std::uint64_t spill = 4 / sizeof(T) - 1;
  how.gather_rows = after > spill ? std::min<std::uint64_t>(n_rows, after - spill) : 0;
  return ids + first;
}

// The bound of row indices into the row extents.
std::size_t offset_rows(const data::BinnedIndex& binned) { return binned.offset_rows(); }

template <class T>
RowScan<T> row_scan(const T* ids, std::size_t n_ids, const data::BinnedIndex& binned,
                    BinRange range) {
  return RowScan<T>{ids, binned.row_extents(), n_ids, range.begin, range.end - range.begin};
}

bool use_wide(detail::PartitionKernels kernels) {
#if TARNVELDE_PARTITION_WIDE
  return kernels == detail::PartitionKernels::Fastest && cpu_has_wide_kernels();
#else
  (void)kernels;
  return false;
#endif
}

bool use_avx2(detail::PartitionKernels kernels) {
#if TARNVELDE_PARTITION_WIDE
  return kernels != detail::PartitionKernels::Portable && simd::cpu_has_avx2_fma();
#else
  (void)kernels;
  return false;
#endif
}

}  // namespace

namespace detail {

RowPartition partition_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                            const SplitRule& rule, std::uint32_t feature,
                            std::uint8_t default_left, PartitionKernels kernels,
                            const GradientCarry* carry) {
  if (rule.categorical) {
    return partition_by_categories(binned, rows, feature, default_left, rule.categories, kernels,
                                   carry);
  }
  const BinRange range = feature_range(binned, feature);
  const bool by_bin = rule.numeric.kind == NumericKind::BinThreshold;
  const std::uint64_t bin = rule.numeric.position;
  const unsigned dl = default_left != 0 ? 1u : 0u;

  if (binned.columns) {
    const data::FeatureColumns& copy = *binned.columns;
    if (copy.kind == data::ColumnsKind::Full && !by_bin) {
      // No value of a dense matrix is missing: nothing can go left.
      return all_to(false, rows, carry);
    }
    // The threshold in the cells' terms (a local copy counts from the
    // feature's first bin); no cell lies below the feature's first bin.
    const bool below_all = by_bin && bin < range.begin;
    const std::uint64_t cell_bin = below_all ? 0 : bin - range.begin + copy.cell_first(range.begin);
    if (copy.kind == data::ColumnsKind::Full && below_all) return all_to(false, rows, carry);
    const bool wide = use_wide(kernels);
    const bool avx2 = use_avx2(kernels);
    return copy.visit([&]<class T>(const T* ids, std::size_t n_ids) -> RowPartition {
      KernelChoice how;
      const T* column = column_of(ids, n_ids, binned, feature, wide, avx2, how);
      const std::size_t limit = binned.n_rows;
      constexpr std::uint64_t top = std::numeric_limits<T>::max();
      if (copy.kind == data::ColumnsKind::Full) {
        const auto b = static_cast<std::uint32_t>(std::min(cell_bin, top));
        return run_partition(DenseColumn<T>{column, b, limit}, how, rows, carry);
      }
      const std::uint32_t marker = copy.marker();
      // t never exceeds the marker, so the marker is never below it.
      const std::uint32_t t =
          by_bin && !below_all
              ? static_cast<std::uint32_t>(std::min<std::uint64_t>(cell_bin + 1, marker))
              : 0;
      return run_partition(MarkerColumn<T>{column, marker, t, dl, limit}, how, rows, carry);
    });
  }

  return binned.global_bins().visit([&]<class T>(const T* ids, std::size_t n_ids) -> RowPartition {
    const RowScan<T> scan = row_scan(ids, n_ids, binned, range);
    std::uint32_t t = 0;
    if (by_bin && bin >= range.begin) {
      t = static_cast<std::uint32_t>(std::min<std::uint64_t>(bin - range.begin + 1, scan.len));
    }
    return run_partition(RowNumeric<T>{scan, t, dl, offset_rows(binned)}, KernelChoice{}, rows,
                         carry);
  });
}

RowPartition partition_by_categories(const data::BinnedIndex& binned,
                                     std::span<const std::uint32_t> rows, std::uint32_t feature,
                                     std::uint8_t default_left,
                                     std::span<const std::uint32_t> categories,
                                     PartitionKernels kernels, const GradientCarry* carry) {
  const BinRange range = feature_range(binned, feature);
  const bool dl = default_left != 0;
  // No bin of the feature: every row is missing for it.
  if (range.begin == range.end) return all_to(dl, rows, carry);
  if (range.end > binned.cuts.cut_values.size()) [[unlikely]]
    error::internal_failure(text::cat("row partition: the bins of feature ", feature,
                                      " reach past the ", binned.cuts.cut_values.size(),
                                      " cut values"));

  // Membership per bin of the feature; entry len stands for "no bin of the
  // feature" and takes default_left; three zero bytes pad the lane reads.
  const std::uint32_t len = range.end - range.begin;
  std::vector<std::uint8_t> table = category_bins_left(binned.cuts, feature, categories);
  table.resize(std::size_t{len} + 4, 0);
  table[len] = dl ? 1 : 0;

  if (binned.columns) {
    const bool wide = use_wide(kernels);
    const bool avx2 = use_avx2(kernels);
    const data::FeatureColumns& copy = *binned.columns;
    const std::uint32_t cell_first = copy.cell_first(range.begin);
    std::array<std::uint32_t, kRegisterTableEntries> words{};
    const bool in_words = len < kRegisterTableEntries;
    if (in_words) std::copy_n(table.begin(), std::size_t{len} + 1, words.begin());
    return copy.visit([&]<class T>(const T* ids, std::size_t n_ids) -> RowPartition {
      KernelChoice how;
      const T* column = column_of(ids, n_ids, binned, feature, wide, avx2, how);
      return run_partition(TableColumn<T>{column, cell_first, len, table.data(), binned.n_rows,
                                          in_words ? words.data() : nullptr},
                           how, rows, carry);
    });
  }
  return binned.global_bins().visit([&]<class T>(const T* ids, std::size_t n_ids) -> RowPartition {
    return run_partition(
        RowTable<T>{row_scan(ids, n_ids, binned, range), table.data(), offset_rows(binned)},
        KernelChoice{}, rows, carry);
  });
}

}  // namespace detail

RowPartition partition_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                            const SplitRule& rule, std::uint32_t feature,
                            std::uint8_t default_left) {
  return detail::partition_rows(binned, rows, rule, feature, default_left,
                                detail::PartitionKernels::Fastest);
}

RowPartition partition_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                            const SplitRule& rule, std::uint32_t feature, std::uint8_t default_left,
                            const GradientCarry& carry) {
  return detail::partition_rows(binned, rows, rule, feature, default_left,
                                detail::PartitionKernels::Fastest, &carry);
}

std::optional<LeafSides> side_test(const data::BinnedIndex& binned, const SplitRule& rule,
                                    std::uint32_t feature, std::uint8_t default_left) {
  // The same cases and cell terms as detail::partition_rows and
  // detail::partition_by_categories over the feature-major copy.
  if (!binned.columns || feature >= binned.cuts.n_features ||
      std::size_t{feature} + 1 >= binned.cuts.feature_offsets.size())
    return std::nullopt;
  const auto& offsets = binned.cuts.feature_offsets;
  const BinRange range{offsets[feature], offsets[feature + 1]};
  if (range.begin > range.end) return std::nullopt;
  const data::FeatureColumns& copy = *binned.columns;
  const bool dl = default_left != 0;
  LeafSides out;
  auto all_to = [&](bool left) {
    out.kind = left ? LeafSides::Kind::AllLeft : LeafSides::Kind::AllRight;
    out.n_rows = binned.n_rows;
    return out;
  };
  // The column and its cell width; false where partition_rows would fail.
  auto take_column = [&] {
    return copy.visit([&]<class T>(const T* ids, std::size_t n_ids) {
      const std::uint64_t first = std::uint64_t{feature} * binned.n_rows;
      if (first + binned.n_rows > n_ids) return false;
      out.column = ids + first;
      out.cell_bytes = static_cast<std::uint8_t>(sizeof(T));
      out.n_rows = binned.n_rows;
      return true;
    });
  };
  if (rule.categorical) {
    if (range.begin == range.end) return all_to(dl);
    if (range.end > binned.cuts.cut_values.size()) return std::nullopt;
    const std::uint32_t len = range.end - range.begin;
    out.table = category_bins_left(binned.cuts, feature, rule.categories);
    out.table.resize(std::size_t{len} + 1, 0);
    out.table[len] = dl ? 1 : 0;
    out.kind = LeafSides::Kind::Table;
    out.begin = copy.cell_first(range.begin);
    out.len = len;
    if (!take_column()) return std::nullopt;
    return out;
  }
  const bool by_bin = rule.numeric.kind == NumericKind::BinThreshold;
  const std::uint64_t bin = rule.numeric.position;
  const bool full = copy.kind == data::ColumnsKind::Full;
  if (full && !by_bin) return all_to(false);
  const bool below_all = by_bin && bin < range.begin;
  if (full && below_all) return all_to(false);
  const std::uint64_t cell_bin = below_all ? 0 : bin - range.begin + copy.cell_first(range.begin);
  if (!take_column()) return std::nullopt;
  const std::uint64_t top = out.cell_bytes == 1   ? std::numeric_limits<std::uint8_t>::max()
                            : out.cell_bytes == 2 ? std::numeric_limits<std::uint16_t>::max()
                                                  : std::numeric_limits<std::uint32_t>::max();
  if (full) {
    out.kind = LeafSides::Kind::Dense;
    out.bin = static_cast<std::uint32_t>(std::min(cell_bin, top));
    return out;
  }
  out.kind = LeafSides::Kind::Marker;
  out.marker = copy.marker();
  out.threshold = by_bin && !below_all
                      ? static_cast<std::uint32_t>(std::min<std::uint64_t>(cell_bin + 1, out.marker))
                      : 0;
  out.default_left = dl ? 1u : 0u;
  return out;
}

std::vector<std::uint8_t> category_bins_left(const data::QuantileCuts& cuts, std::uint32_t feature,
                                             std::span<const std::uint32_t> categories) {
  error::check_index(std::size_t{feature} + 1, cuts.feature_offsets.size());
  const std::uint32_t begin = cuts.feature_offsets[feature];
  const std::uint32_t end = cuts.feature_offsets[feature + 1];
  if (begin > end || end > cuts.cut_values.size()) [[unlikely]]
    error::internal_failure(text::cat("the bins of feature ", feature, " lie outside the ",
                                      cuts.cut_values.size(), " cut values"));
  const std::uint32_t len = end - begin;
  std::vector<std::uint8_t> left(len, 0);
  const float* values = cuts.cut_values.data() + begin;
  for (const std::uint32_t g : categories) {
    const float* at = std::partition_point(
        values, values + len, [g](float c) { return tree::Node::category_of(c) < g; });
    for (auto i = static_cast<std::size_t>(at - values);
         i < len && tree::Node::category_of(values[i]) == g; ++i)
      left[i] = 1;
  }
  return left;
}

RowPartition partition_by_categories(const data::BinnedIndex& binned,
                                     std::span<const std::uint32_t> rows, std::uint32_t feature,
                                     std::uint8_t default_left,
                                     std::span<const std::uint32_t> categories) {
  return detail::partition_by_categories(binned, rows, feature, default_left, categories,
                                         detail::PartitionKernels::Fastest);
}

}  // namespace tarnvelde::tree::builder

// The macros stay in this file (the unity build compiles its neighbours after it).
#undef TARNVELDE_AVX512
#undef TARNVELDE_PARTITION_WIDE
