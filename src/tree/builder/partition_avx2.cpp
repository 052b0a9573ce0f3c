// The eight-lane row partition with AVX2: eight column values loaded (a run
// of rows) or read one by one, decided by one compare, and each side's rows moved
// to the front of a vector by a permutation looked up from the decision
// mask. Its own target attribute keeps the rest of the library on the
// baseline instruction set.

#include "tree/builder/partition_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#define TARNVELDE_PARTITION_AVX2 __attribute__((target("avx2")))
#define TARNVELDE_PARTITION_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace tarnvelde::tree::builder::detail {

namespace {

// For each mask of `Lanes` bits, the 32-bit words that move the lanes whose
// bit is set to the front in order, a lane being `Words` words wide: four
// bits per destination word (word k of the result takes source word
// (table entry >> 4k) & 7).
template <std::uint32_t Lanes, std::uint32_t Words>
constexpr std::array<std::uint32_t, (1u << Lanes)> make_front_words() {
  std::array<std::uint32_t, (1u << Lanes)> words{};
  for (std::uint32_t m = 0; m < (1u << Lanes); ++m) {
    std::uint32_t w = 0;
    std::uint32_t k = 0;
    for (std::uint32_t lane = 0; lane < Lanes; ++lane) {
      if (((m >> lane) & 1u) == 0) continue;
      for (std::uint32_t j = 0; j < Words; ++j) w |= (Words * lane + j) << (4 * k++);
    }
    words[m] = w;
  }
  return words;
}

// Eight 32-bit rows, and four 64-bit gradient pairs.
constexpr auto kCompressWords = make_front_words<8, 1>();
constexpr auto kPairWords = make_front_words<4, 2>();
static_assert(kCompressWords[0b10100110] == (1u | 2u << 4 | 5u << 8 | 7u << 12));
static_assert(kPairWords[0b1010] == (2u | 3u << 4 | 6u << 8 | 7u << 12));

// The permutation of a table entry, for _mm256_permutevar8x32_epi32.
TARNVELDE_PARTITION_AVX2_INLINE __m256i front_indices(std::uint32_t entry) noexcept {
  const __m256i word = _mm256_set1_epi32(static_cast<int>(entry));
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  return _mm256_and_si256(_mm256_srlv_epi32(word, shifts), _mm256_set1_epi32(7));
}

TARNVELDE_PARTITION_AVX2_INLINE __m256i compress_indices(unsigned mask) noexcept {
  return front_indices(kCompressWords[mask & 0xFFu]);
}

// The cells of the eight rows from `rows`, one load each: on the AMD
// processors without AVX-512 measured, eight loads cost less than an
// eight-lane gather (the partition's samples fell by about 7 %).
template <class T>
TARNVELDE_PARTITION_AVX2_INLINE __m256i scattered_cells(const T* column, const std::uint32_t* rows) noexcept {
  return _mm256_setr_epi32(static_cast<int>(column[rows[0]]), static_cast<int>(column[rows[1]]),
                           static_cast<int>(column[rows[2]]), static_cast<int>(column[rows[3]]),
                           static_cast<int>(column[rows[4]]), static_cast<int>(column[rows[5]]),
                           static_cast<int>(column[rows[6]]), static_cast<int>(column[rows[7]]));
}

// Eight column values at the rows in `r` (r0 and r7 its first and last
// lanes, `rows` the same eight in memory): one load when they are the run
// r0 .. r0 + 7; for one-byte ids within 16 rows ending at r7, one 16-byte
// load of that window and a byte shuffle; else one load per row.
template <class T>
TARNVELDE_PARTITION_AVX2_INLINE __m256i column_lanes(const T* column, __m256i r, const std::uint32_t* rows,
                                                     std::uint32_t r0, [[maybe_unused]] std::uint32_t r7,
                                                     __m256i steps) noexcept {
  const __m256i run = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(r0)), steps);
  const bool consecutive = _mm256_movemask_epi8(_mm256_cmpeq_epi32(r, run)) == -1;
  if constexpr (sizeof(T) == 1) {
    if (consecutive)
      return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(column + r0)));
    if (r7 >= 15 && r7 - r0 < 16) {
      // Every lane's offset in the window [r7 - 15, r7], checked lane by lane.
      const std::uint32_t base = r7 - 15;
      const __m256i d = _mm256_sub_epi32(r, _mm256_set1_epi32(static_cast<int>(base)));
      const __m256i fifteen = _mm256_set1_epi32(15);
      if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_min_epu32(d, fifteen), d)) == -1) {
        const __m256i window = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + base)));
        // Byte 0 of each lane picks its cell; bytes 1 to 3 (high bit set) are zero.
        return _mm256_shuffle_epi8(window, _mm256_or_si256(d, _mm256_set1_epi32(static_cast<int>(0x80808000u))));
      }
    }
    return scattered_cells(column, rows);
  } else if constexpr (sizeof(T) == 2) {
    if (consecutive)
      return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column + r0)));
    return scattered_cells(column, rows);
  } else {
    if (consecutive) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + r0));
    return scattered_cells(column, rows);
  }
}

// Unsigned a < b, lane by lane (all ones where true).
TARNVELDE_PARTITION_AVX2_INLINE __m256i below(__m256i a, __m256i b) noexcept {
  return _mm256_andnot_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(a, b), a),
                             _mm256_set1_epi32(-1));
}

// v <= bin: min(v, bin) == v.
struct AtMost {
  __m256i bin;
  TARNVELDE_PARTITION_AVX2_INLINE __m256i operator()(__m256i v) const noexcept {
    return _mm256_cmpeq_epi32(_mm256_min_epu32(v, bin), v);
  }
};

// (v == marker and default_left) or v < threshold.
struct MarkerOrBelow {
  __m256i marker;
  __m256i threshold;
  __m256i default_left;  // all ones or zero
  TARNVELDE_PARTITION_AVX2_INLINE __m256i operator()(__m256i v) const noexcept {
    return _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi32(v, marker), default_left),
                           below(v, threshold));
  }
};

// table[min(v - begin, len)] != 0 for a table of at most 16 entries.
struct SmallTable {
  __m256i begin;
  __m256i len;
  __m256i table;  // the entries as bytes, in both halves
  TARNVELDE_PARTITION_AVX2_INLINE __m256i operator()(__m256i v) const noexcept {
    const __m256i local = _mm256_min_epu32(_mm256_sub_epi32(v, begin), len);
    const __m256i entry =
        _mm256_shuffle_epi8(table, _mm256_or_si256(local, _mm256_set1_epi32(static_cast<int>(0x80808000u))));
    return _mm256_cmpgt_epi32(entry, _mm256_setzero_si256());
  }
};

// Rows ahead of the walk whose cells are prefetched.
constexpr std::size_t kPartitionAhead = 64;

// The cells of the eight rows from `rows`, when they lie farther apart than
// a cache line holds cells: the reads of sparse lists (a deep node's rows
// spread over the whole column) otherwise wait on each line in turn. Rows
// closer together share lines that the caches bring in on their own.
template <class T>
TARNVELDE_PARTITION_AVX2_INLINE void prefetch_sparse_group(const T* column,
                                                           const std::uint32_t* rows) noexcept {
  if (rows[7] - rows[0] < 64 / sizeof(T)) return;
#pragma GCC unroll 8
  for (std::size_t k = 0; k < 8; ++k)
    _mm_prefetch(reinterpret_cast<const char*>(column + rows[k]), _MM_HINT_T0);
}

// The shared loop; `decide` maps eight column values to all-ones lanes for
// the rows going left.
template <class T, class Decide>
TARNVELDE_PARTITION_AVX2_INLINE std::size_t partition_lanes(
    const T* column, const Decide& decide, const std::uint32_t* rows, std::size_t lo,
    std::size_t hi, std::uint32_t bound, std::uint32_t* left, std::uint32_t* right,
    std::size_t& nl, std::size_t& nr, std::uint8_t* sides) noexcept {
  if (bound == 0) return lo;
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i last = _mm256_set1_epi32(static_cast<int>(bound - 1));
  std::size_t l = nl;
  std::size_t rr = nr;
  std::size_t i = lo;
  // The first groups' cells are asked for before the walk starts, the later
  // ones kPartitionAhead rows before they are read.
  for (std::size_t j = lo; j + 8 <= hi && j < lo + kPartitionAhead; j += 8)
    prefetch_sparse_group(column, rows + j);
  for (; i + 8 <= hi; i += 8) {
    if (i + kPartitionAhead + 8 <= hi) prefetch_sparse_group(column, rows + i + kPartitionAhead);
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i));
    // Every row of the group below the bound, before any of its cells is read.
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(r, last), last)) != -1) [[unlikely]]
      break;
    const __m256i goes = decide(column_lanes<T>(column, r, rows + i, rows[i], rows[i + 7], steps));
    const unsigned m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(goes)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(left + l),
                        _mm256_permutevar8x32_epi32(r, compress_indices(m)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(right + rr),
                        _mm256_permutevar8x32_epi32(r, compress_indices(~m)));
    if (sides != nullptr) {
      // Lane k's byte of the mask's bits: 1 where the row goes left.
      const __m256i bit = _mm256_srli_epi32(goes, 31);
      const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(bit),
                                             _mm256_extracti128_si256(bit, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(sides + i),
                       _mm_packus_epi16(words, _mm_setzero_si128()));
    }
    const unsigned c = static_cast<unsigned>(__builtin_popcount(m));
    l += c;
    rr += 8 - c;
  }
  nl = l;
  nr = rr;
  return i;
}

template <class T>
TARNVELDE_PARTITION_AVX2 std::size_t dense_impl(const T* column, std::uint32_t bin,
                                                          const std::uint32_t* rows,
                                                          std::size_t lo, std::size_t hi,
                                                          std::uint32_t bound,
                                                          std::uint32_t* left,
                                                          std::uint32_t* right, std::size_t& nl,
                                                          std::size_t& nr,
                                                          std::uint8_t* sides) noexcept {
  const AtMost decide{_mm256_set1_epi32(static_cast<int>(bin))};
  return partition_lanes<T>(column, decide, rows, lo, hi, bound, left, right, nl, nr, sides);
}

template <class T>
TARNVELDE_PARTITION_AVX2 std::size_t marker_impl(
    const T* column, std::uint32_t marker, std::uint32_t threshold, unsigned default_left,
    const std::uint32_t* rows, std::size_t lo, std::size_t hi, std::uint32_t bound,
    std::uint32_t* left, std::uint32_t* right, std::size_t& nl, std::size_t& nr,
    std::uint8_t* sides) noexcept {
  const MarkerOrBelow decide{_mm256_set1_epi32(static_cast<int>(marker)),
                             _mm256_set1_epi32(static_cast<int>(threshold)),
                             _mm256_set1_epi32(default_left != 0 ? -1 : 0)};
  return partition_lanes<T>(column, decide, rows, lo, hi, bound, left, right, nl, nr, sides);
}

template <class T>
TARNVELDE_PARTITION_AVX2 std::size_t table_impl(const T* column, std::uint32_t begin, std::uint32_t len,
                                                const std::uint8_t* table, const std::uint32_t* rows,
                                                std::size_t lo, std::size_t hi, std::uint32_t bound,
                                                std::uint32_t* left,
                                                std::uint32_t* right, std::size_t& nl, std::size_t& nr,
                                                std::uint8_t* sides) noexcept {
  alignas(16) std::uint8_t entries[16] = {};
  for (std::uint32_t k = 0; k <= len && k < 16; ++k) entries[k] = table[k] != 0 ? 1 : 0;
  const SmallTable decide{_mm256_set1_epi32(static_cast<int>(begin)), _mm256_set1_epi32(static_cast<int>(len)),
                          _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(entries)))};
  return partition_lanes<T>(column, decide, rows, lo, hi, bound, left, right, nl, nr, sides);
}

// The 8-byte pairs of the four rows from `rows` in `src`, when they lie
// farther apart than a cache line holds pairs (as prefetch_sparse_group).
TARNVELDE_PARTITION_AVX2_INLINE void prefetch_sparse_pairs(const char* src,
                                                           const std::uint32_t* rows) noexcept {
  if (rows[3] - rows[0] < 8) return;
#pragma GCC unroll 4
  for (std::size_t k = 0; k < 4; ++k) _mm_prefetch(src + 8 * std::size_t{rows[k]}, _MM_HINT_T0);
}

// Appends the first `count` pairs of `v` at dst + at: one full store when
// it ends at or before `total`, else pair by pair.
TARNVELDE_PARTITION_AVX2_INLINE void append_pairs(char* dst, std::size_t at, __m256i v,
                                                  unsigned count, std::size_t total) noexcept {
  if (at + 4 <= total) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 8 * at), v);
    return;
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  for (unsigned k = 0; k < count; ++k) std::memcpy(dst + 8 * (at + k), &lanes[k], 8);
}

// Four rows' pairs: at their positions, or at their ids (one load for a run
// of four ids, as the root's rows are, else four loads).
template <bool ByPosition>
TARNVELDE_PARTITION_AVX2_INLINE __m256i four_pairs(const char* src, const std::uint32_t* rows,
                                                   std::size_t i, __m128i steps) noexcept {
  if constexpr (ByPosition) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * i));
  } else {
    const __m128i r4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + i));
    const __m128i run = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(rows[i])), steps);
    if (rows[i] <= 0xFFFFFFFCu && _mm_movemask_epi8(_mm_cmpeq_epi32(r4, run)) == 0xFFFF)
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * std::size_t{rows[i]}));
    // Four loads put together: on the AMD processors without AVX-512
    // measured, a four-lane gather of 64-bit pairs costs more (the carry's
    // samples by id fell by about 17 %).
    const auto pair_at = [src](std::uint32_t row) {
      return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 8 * std::size_t{row}));
    };
    const __m128i lo = _mm_unpacklo_epi64(pair_at(rows[i]), pair_at(rows[i + 1]));
    const __m128i hi = _mm_unpacklo_epi64(pair_at(rows[i + 2]), pair_at(rows[i + 3]));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  }
}

// For each mask of four pair lanes, the permutation moving the lanes whose
// bit is set to the front in order (as vectors, one load each).
struct PairPermutations {
  alignas(32) std::uint32_t words[16][8];
};
constexpr PairPermutations make_pair_permutations() {
  PairPermutations p{};
  for (std::uint32_t m = 0; m < 16; ++m)
    for (std::uint32_t k = 0; k < 8; ++k) p.words[m][k] = (kPairWords[m] >> (4 * k)) & 7u;
  return p;
}
constexpr PairPermutations kPairPermutations = make_pair_permutations();

TARNVELDE_PARTITION_AVX2_INLINE __m256i pair_permutation(unsigned mask) noexcept {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(kPairPermutations.words[mask & 0xFu]));
}

// Four pairs to their sides by the four side bits of `m`: c of them left.
TARNVELDE_PARTITION_AVX2_INLINE void carry_four(__m256i v, unsigned m, unsigned c, char* left,
                                                char* right, std::size_t nl, std::size_t nr,
                                                std::size_t n_left, std::size_t n_right) noexcept {
  if (left != nullptr) {
    append_pairs(left, nl, _mm256_permutevar8x32_epi32(v, pair_permutation(m)), c, n_left);
  }
  if (right != nullptr) {
    append_pairs(right, nr, _mm256_permutevar8x32_epi32(v, pair_permutation(~m)), 4 - c, n_right);
  }
}

// Whether every one of the eight rows from `rows` is at most `last`.
TARNVELDE_PARTITION_AVX2_INLINE bool all_at_most(const std::uint32_t* rows, __m256i last) noexcept {
  const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows));
  return _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(r, last), last)) == -1;
}

// Eight rows a step (their sides read as one 8-byte word), then four.
// Every argument lives in a local, so that the stores through char
// pointers do not make the loop read them back from memory. Read by id,
// a step whose rows are not all below n_from stops the loop before its
// pairs are read.
template <bool ByPosition>
TARNVELDE_PARTITION_AVX2 std::size_t carry_impl(const void* from, std::size_t n_from,
                                                const std::uint32_t* rows, std::size_t lo,
                                                std::size_t hi, const std::uint8_t* sides,
                                                void* lg, void* rg, std::size_t& l,
                                                std::size_t& r, std::size_t n_left,
                                                std::size_t n_right) noexcept {
  if (!ByPosition && n_from == 0) return lo;
  // The largest row id whose pair exists.
  const auto top = static_cast<std::uint32_t>(std::min<std::size_t>(n_from - 1, 0xFFFFFFFFu));
  const __m256i last = _mm256_set1_epi32(static_cast<int>(top));
  const char* const src = static_cast<const char*>(from);
  char* const left = static_cast<char*>(lg);
  char* const right = static_cast<char*>(rg);
  const std::size_t total_left = n_left;
  const std::size_t total_right = n_right;
  const __m128i steps = _mm_setr_epi32(0, 1, 2, 3);
  std::size_t nl = l;
  std::size_t nr = r;
  std::size_t i = lo;
  if constexpr (!ByPosition) {
    for (std::size_t j = lo; j + 4 <= hi && j < lo + kPartitionAhead; j += 4)
      prefetch_sparse_pairs(src, rows + j);
  }
  for (; i + 8 <= hi; i += 8) {
    if constexpr (!ByPosition) {
      if (!all_at_most(rows + i, last)) [[unlikely]]
        break;
      if (i + kPartitionAhead + 8 <= hi) {
        prefetch_sparse_pairs(src, rows + i + kPartitionAhead);
        prefetch_sparse_pairs(src, rows + i + kPartitionAhead + 4);
      }
    }
    const __m256i v0 = four_pairs<ByPosition>(src, rows, i, steps);
    const __m256i v1 = four_pairs<ByPosition>(src, rows, i + 4, steps);
    // Bytes of 0 or 1: shifted to their top bits, side k is bit k.
    const __m128i s8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sides + (i - lo)));
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(s8, 7))) & 0xFFu;
    const unsigned m0 = m & 0xFu;
    const unsigned m1 = m >> 4;
    const auto c0 = static_cast<unsigned>(__builtin_popcount(m0));
    const auto c1 = static_cast<unsigned>(__builtin_popcount(m1));
    carry_four(v0, m0, c0, left, right, nl, nr, total_left, total_right);
    carry_four(v1, m1, c1, left, right, nl + c0, nr + (4 - c0), total_left, total_right);
    nl += c0 + c1;
    nr += 8 - (c0 + c1);
  }
  bool four_ok = i + 4 <= hi;
  if constexpr (!ByPosition) {
    for (std::size_t k = 0; four_ok && k < 4; ++k) four_ok = rows[i + k] <= top;
  }
  if (four_ok) {
    const __m256i v = four_pairs<ByPosition>(src, rows, i, steps);
    std::uint32_t s4;
    std::memcpy(&s4, sides + (i - lo), 4);
    // Bytes of 0 or 1: bit 8k of s4 is side k.
    const unsigned m = (s4 & 1u) | ((s4 >> 7) & 2u) | ((s4 >> 14) & 4u) | ((s4 >> 21) & 8u);
    const auto c = static_cast<unsigned>(__builtin_popcount(m));
    carry_four(v, m, c, left, right, nl, nr, total_left, total_right);
    nl += c;
    nr += 4 - c;
    i += 4;
  }
  l = nl;
  r = nr;
  return i;
}

}  // namespace

// The header's declarations carry no target attribute: the kernels are
// called through them.
template <class T>
std::size_t partition_dense_avx2(const T* column, std::uint32_t bin, const std::uint32_t* rows,
                                 std::size_t lo, std::size_t hi, std::uint32_t bound,
                                 std::uint32_t* left, std::uint32_t* right, std::size_t& nl,
                                 std::size_t& nr, std::uint8_t* sides) noexcept {
  return dense_impl(column, bin, rows, lo, hi, bound, left, right, nl, nr, sides);
}

template <class T>
std::size_t partition_marker_avx2(const T* column, std::uint32_t marker, std::uint32_t threshold,
                                  unsigned default_left, const std::uint32_t* rows,
                                  std::size_t lo, std::size_t hi, std::uint32_t bound,
                                  std::uint32_t* left, std::uint32_t* right, std::size_t& nl,
                                  std::size_t& nr, std::uint8_t* sides) noexcept {
  return marker_impl(column, marker, threshold, default_left, rows, lo, hi, bound, left, right, nl,
                     nr, sides);
}

template <class T>
std::size_t partition_table_avx2(const T* column, std::uint32_t begin, std::uint32_t len,
                                 const std::uint8_t* table, const std::uint32_t* rows, std::size_t lo,
                                 std::size_t hi, std::uint32_t bound, std::uint32_t* left,
                                 std::uint32_t* right, std::size_t& nl, std::size_t& nr,
                                 std::uint8_t* sides) noexcept {
  if (len >= 16) return lo;
  return table_impl(column, begin, len, table, rows, lo, hi, bound, left, right, nl, nr, sides);
}

std::size_t carry_pairs_avx2(bool by_position, const void* from, std::size_t n_from,
                             const std::uint32_t* rows, std::size_t lo, std::size_t hi, const std::uint8_t* sides, void* lg,
                             void* rg, std::size_t& l, std::size_t& r, std::size_t n_left,
                             std::size_t n_right) noexcept {
  if (by_position)
    return carry_impl<true>(from, n_from, rows, lo, hi, sides, lg, rg, l, r, n_left, n_right);
  return carry_impl<false>(from, n_from, rows, lo, hi, sides, lg, rg, l, r, n_left, n_right);
}


#define TARNVELDE_PARTITION_AVX2_INSTANCES(T)                                                     \
  template std::size_t partition_dense_avx2<T>(const T*, std::uint32_t, const std::uint32_t*,     \
                                               std::size_t, std::size_t, std::uint32_t,           \
                                               std::uint32_t*,                                    \
                                               std::uint32_t*, std::size_t&, std::size_t&,        \
                                               std::uint8_t*) noexcept;                           \
  template std::size_t partition_marker_avx2<T>(const T*, std::uint32_t, std::uint32_t, unsigned, \
                                                const std::uint32_t*, std::size_t, std::size_t,   \
                                                std::uint32_t, std::uint32_t*, std::uint32_t*,    \
                                                std::size_t&,                                     \
                                                std::size_t&, std::uint8_t*) noexcept;     \
  template std::size_t partition_table_avx2<T>(const T*, std::uint32_t, std::uint32_t,             \
                                               const std::uint8_t*, const std::uint32_t*,          \
                                               std::size_t, std::size_t, std::uint32_t,            \
                                               std::uint32_t*,                                     \
                                               std::uint32_t*, std::size_t&, std::size_t&,         \
                                               std::uint8_t*) noexcept;
TARNVELDE_PARTITION_AVX2_INSTANCES(std::uint8_t)
TARNVELDE_PARTITION_AVX2_INSTANCES(std::uint16_t)
TARNVELDE_PARTITION_AVX2_INSTANCES(std::uint32_t)
#undef TARNVELDE_PARTITION_AVX2_INSTANCES

}  // namespace tarnvelde::tree::builder::detail

#endif
