// Called only when the processor has AVX2; its own target attribute keeps
// the rest of the library on the baseline instruction set.

#include "training/ebm/term_outputs_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>

namespace tarnvelde::training::ebm::detail {

namespace {

// Eight rows' table slots from one-byte cells at `cells + i`: the cell less
// the feature's first bin, clamped to `len`, and `len` for a missing cell.
__attribute__((target("avx2"))) inline __m256i byte_slots(const std::uint8_t* cells, std::size_t i, __m256i first,
                                                          __m256i len, __m256i marker, bool with_missing) noexcept {
  // Reads exactly eight bytes, so a caller that keeps i + 8 within its rows never loads past the
  // last cell.
  const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cells + i));
  const __m256i c = _mm256_cvtepu8_epi32(raw);
  // The minimum is unsigned: a cell below `first` wraps to a huge value and also lands on `len`.
  // With first 3 and len 5, cell 4 gives slot 1, cell 9 gives 5 and cell 2 gives 5.
  const __m256i slot = _mm256_min_epu32(_mm256_sub_epi32(c, first), len);
  // The marker is compared with the raw cell, not the slot, since subtracting `first` would shift
  // it.
  return with_missing ? _mm256_blendv_epi8(slot, len, _mm256_cmpeq_epi32(c, marker)) : slot;
}

// One row's table slot: as byte_slots, for the scalar tail.
inline std::uint32_t byte_slot(std::uint32_t cell, std::uint32_t first, std::uint32_t len, std::uint32_t marker,
                               bool with_missing) noexcept {
  const std::uint32_t slot = (with_missing && cell == marker) ? len : cell - first;
  return std::min(slot, len);
}

// Writes eight outputs at `o`: `v`, or `v` added onto `base` when given.
__attribute__((target("avx2"))) inline void put8(float* o, const float* base, __m256 v) noexcept {
  // `base` is loaded before the store, so `o` and `base` may be the same address.
  _mm256_storeu_ps(o, base != nullptr ? _mm256_add_ps(_mm256_loadu_ps(base), v) : v);
}

}  // namespace

__attribute__((target("avx2"))) void byte_table_rows_avx2(const ByteTableRun& run, std::size_t lo,
                                                          std::size_t hi, float* out,
                                                          const float* base) noexcept {
  const __m256i first = _mm256_set1_epi32(static_cast<int>(run.first));
  const __m256i len = _mm256_set1_epi32(static_cast<int>(run.len));
  const __m256i marker = _mm256_set1_epi32(static_cast<int>(run.marker));
  std::size_t i = lo;
  // Only full groups of eight run here; the scalar loop takes the up to seven rows left, so no
  // load or store passes `hi`.
  for (; i + 8 <= hi; i += 8) {
    const __m256i slot = byte_slots(run.cells, i, first, len, marker, run.with_missing);
    // Slots run from 0 to `len` inclusive, so the table needs len + 1 entries.
    const __m256 v = _mm256_i32gather_ps(run.table, slot, 4);
    // Cells are indexed by absolute row, but `out` and `base` start at row `lo`.
    put8(out + (i - lo), base != nullptr ? base + (i - lo) : nullptr, v);
  }
  for (; i < hi; ++i) {
    const float v = run.table[byte_slot(run.cells[i], run.first, run.len, run.marker, run.with_missing)];
    out[i - lo] = base != nullptr ? base[i - lo] + v : v;
  }
}

namespace {

// Eight rows' bits of feature k of the pair.
__attribute__((target("avx2"))) inline __m256i pair_codes(const BytePairRun& run, int k, std::size_t i,
                                                          __m256i first, __m256i len, __m256i marker) noexcept {
  const __m256i slot = byte_slots(run.cells[k], i, first, len, marker, run.with_missing);
  // The gather only moves 32-bit patterns, so reading the unsigned codes as int keeps their bits.
  return _mm256_i32gather_epi32(reinterpret_cast<const int*>(run.codes[k]), slot, 4);
}

}  // namespace

__attribute__((target("avx2"))) void byte_pair_rows_avx2(const BytePairRun& run, std::size_t lo,
                                                         std::size_t hi, float* out,
                                                         const float* base) noexcept {
  const __m256i marker = _mm256_set1_epi32(static_cast<int>(run.marker));
  __m256i first[2];
  __m256i len[2];
  for (int k = 0; k < 2; ++k) {
    first[k] = _mm256_set1_epi32(static_cast<int>(run.first[k]));
    len[k] = _mm256_set1_epi32(static_cast<int>(run.len[k]));
  }
  std::size_t i = lo;
  for (; i + 8 <= hi; i += 8) {
    // Each feature contributes its own bits: codes 2 and 4 read table[6]. The table must cover
    // every such combination, and the gather takes the index as signed.
    const __m256i m = _mm256_or_si256(pair_codes(run, 0, i, first[0], len[0], marker),
                                      pair_codes(run, 1, i, first[1], len[1], marker));
    const __m256 v = _mm256_i32gather_ps(run.table, m, 4);
    put8(out + (i - lo), base != nullptr ? base + (i - lo) : nullptr, v);
  }
  for (; i < hi; ++i) {
    std::uint32_t m = 0;
    for (int k = 0; k < 2; ++k)
      m |= run.codes[k][byte_slot(run.cells[k][i], run.first[k], run.len[k], run.marker, run.with_missing)];
    const float v = run.table[m];
    out[i - lo] = base != nullptr ? base[i - lo] + v : v;
  }
}

namespace {

// 32 rows' codes of feature k of the run from `cells + i`.
__attribute__((target("avx2"))) inline __m256i run_codes(const ByteRunsRun& run, int k, std::size_t i) noexcept {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run.cells[k] + i));
  // Neither `first` nor the marker is applied here, so this holds only for local cells whose clamp
  // already sends absent ones to their slot.
  const __m256i slot = _mm256_min_epu8(c, _mm256_set1_epi8(static_cast<char>(run.clamp[k])));
  // The byte shuffle looks up within each 128-bit lane separately, so both lanes need the same 16
  // codes.
  const __m256i table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(run.code[k])));
  // The shuffle uses a byte's low four bits and yields zero when its top bit is set, so a slot can
  // be the index only when it is below 16.
  if (run.direct[k]) return _mm256_shuffle_epi8(table, slot);
  __m256i idx = _mm256_setzero_si256();
  // Subtracting the -1 mask adds one per bound reached. With bounds 3 and 10, slot 2 gives run 0,
  // slot 5 gives run 1 and slot 10 gives run 2. The order of the bounds does not matter to the
  // count.
  for (std::uint32_t b = 0; b < run.n_bounds[k]; ++b) {
    // Unsigned bytes have no direct at-or-above compare in AVX2; the maximum equalling the slot
    // says the same.
    const __m256i bound = _mm256_set1_epi8(static_cast<char>(run.bounds[k][b]));
    // -1 in every byte whose slot is at or above the bound.
    idx = _mm256_sub_epi8(idx, _mm256_cmpeq_epi8(_mm256_max_epu8(slot, bound), slot));
  }
  return _mm256_shuffle_epi8(table, idx);
}

}  // namespace

__attribute__((target("avx2"))) std::size_t byte_runs_rows_avx2(const ByteRunsRun& run, std::size_t lo,
                                                                std::size_t hi, float* out,
                                                                const float* base) noexcept {
  // All eight possible outputs fit in one register, so the lookup below needs no memory gather.
  const __m256 values = _mm256_loadu_ps(run.values);
  std::size_t i = lo;
  for (; i + 32 <= hi; i += 32) {
    __m256i m = run_codes(run, 0, i);
    if (run.n_features == 2) m = _mm256_or_si256(m, run_codes(run, 1, i));
    const __m128i halves[2] = {_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1)};
    // Quarter q covers rows i + 8q to i + 8q + 7: even quarters use the low eight bytes of a half,
    // odd ones the high eight moved down. Quarter 3 is thus the high part of the upper half, rows
    // i + 24 to i + 31.
    for (int q = 0; q < 4; ++q) {
      const __m128i bytes = q % 2 == 0 ? halves[q / 2] : _mm_unpackhi_epi64(halves[q / 2], halves[q / 2]);
      // The permute looks only at the low three bits of each index, so the combined codes must
      // stay below 8.
      const __m256 v = _mm256_permutevar8x32_ps(values, _mm256_cvtepu8_epi32(bytes));
      const std::size_t at = i - lo + static_cast<std::size_t>(q) * 8;
      put8(out + at, base != nullptr ? base + at : nullptr, v);
    }
  }
  // The caller must finish the rows from here to `hi`: with lo 0 and hi 100 this is 96, and with
  // fewer than 32 rows it is `lo`, nothing having been written.
  return i;
}

}  // namespace tarnvelde::training::ebm::detail

#endif
