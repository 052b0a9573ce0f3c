// The vector lockstep walk: per step, the node's two words are taken by
// heap slot (permuted from one register on the first four levels, which
// hold at most eight nodes each; gathered below them), the row's value is
// gathered by column, and the next slot is 2s + 2 minus one for the rows
// that go left.

#include "training/lockstep_walk_avx2.hpp"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#define TARNVELDE_WALK_AVX2 __attribute__((target("avx2,fma")))

namespace tarnvelde::training {

namespace {

constexpr std::size_t kBlocks = kHeapWalkRows / 8;

TARNVELDE_WALK_AVX2 inline __m256i load_words(const int* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

template <bool NanMarker>
TARNVELDE_WALK_AVX2 std::size_t walk_heap_rows(const HeapTree& tree, const float* values, std::size_t n_cols,
                                               float marker, float* margins, std::size_t n_outputs,
                                               std::size_t group, std::size_t lo, std::size_t hi) {
  const int* words = reinterpret_cast<const int*>(tree.words.data());
  const float* thresholds = tree.thresholds.data();
  const float* leaves = tree.leaves.data();
  const std::size_t depth = tree.depth;
  const auto cols = static_cast<int>(n_cols);
  const __m256i lane_rows = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(cols));
  __m256i block_rows[kBlocks];
  for (std::size_t b = 0; b < kBlocks; ++b) {
    block_rows[b] = _mm256_add_epi32(lane_rows, _mm256_set1_epi32(static_cast<int>(8 * b) * cols));
  }
  const __m256i column_mask = _mm256_set1_epi32(0x7FFFFFFF);
  const __m256i two = _mm256_set1_epi32(2);
  const __m256i first_leaf = _mm256_set1_epi32((1 << depth) - 1);
  const __m256 missing_value = _mm256_set1_ps(marker);
  std::size_t r = lo;
  for (; r <= hi && hi - r >= kHeapWalkRows; r += kHeapWalkRows) {
    const float* rows = values + r * n_cols;
    __m256i at[kBlocks];
    for (std::size_t b = 0; b < kBlocks; ++b) at[b] = _mm256_setzero_si256();
    // The next rows' lines, requested while these walk: the gathers read
    // the rows out of order, which the hardware prefetchers do not follow.
    const char* ahead = reinterpret_cast<const char*>(rows + kHeapWalkRows * n_cols);
    const char* ahead_end = hi - r >= 2 * kHeapWalkRows ? reinterpret_cast<const char*>(rows + 2 * kHeapWalkRows * n_cols) : ahead;
    for (std::size_t d = 0; d < depth; ++d) {
      for (std::size_t b = 0; b < kBlocks; ++b) {
        if (ahead < ahead_end) {
          _mm_prefetch(ahead, _MM_HINT_T0);
          _mm_prefetch(ahead + 64, _MM_HINT_T0);
          ahead += 128;
        }
        __m256i word;
        __m256 threshold;
        if (d < 4) {
          const std::size_t first = (std::size_t{1} << d) - 1;
          const __m256i slot = _mm256_sub_epi32(at[b], _mm256_set1_epi32(static_cast<int>(first)));
          word = _mm256_permutevar8x32_epi32(load_words(words + first), slot);
          threshold = _mm256_permutevar8x32_ps(_mm256_loadu_ps(thresholds + first), slot);
        } else {
          word = _mm256_i32gather_epi32(words, at[b], 4);
          threshold = _mm256_i32gather_ps(thresholds, at[b], 4);
        }
        const __m256i cell = _mm256_add_epi32(block_rows[b], _mm256_and_si256(word, column_mask));
        const __m256 x = _mm256_i32gather_ps(rows, cell, 4);
        const __m256 below = _mm256_cmp_ps(x, threshold, _CMP_LT_OQ);
        const __m256 missing =
            NanMarker ? _mm256_cmp_ps(x, x, _CMP_UNORD_Q) : _mm256_cmp_ps(x, missing_value, _CMP_EQ_OQ);
        // A missing value takes the word's top bit, a present one the
        // comparison; the sign bit spread over the lane is -1 for left.
        const __m256i side = _mm256_castps_si256(_mm256_blendv_ps(below, _mm256_castsi256_ps(word), missing));
        const __m256i left = _mm256_srai_epi32(side, 31);
        at[b] = _mm256_add_epi32(_mm256_add_epi32(at[b], at[b]), _mm256_add_epi32(two, left));
      }
    }
    for (std::size_t b = 0; b < kBlocks; ++b) {
      const __m256 leaf = _mm256_i32gather_ps(leaves, _mm256_sub_epi32(at[b], first_leaf), 4);
      float* out = margins + (r + 8 * b) * n_outputs + group;
      if (n_outputs == 1) {
        _mm256_storeu_ps(out, _mm256_add_ps(_mm256_loadu_ps(out), leaf));
      } else {
        alignas(32) float v[8];
        _mm256_store_ps(v, leaf);
        for (std::size_t l = 0; l < 8; ++l) out[l * n_outputs] += v[l];
      }
    }
  }
  return r;
}

}  // namespace

TARNVELDE_WALK_AVX2 std::size_t walk_heap_avx2(const HeapTree& tree, const float* values, std::size_t n_cols,
                                               bool nan_marker, float marker, float* margins,
                                               std::size_t n_outputs, std::size_t group, std::size_t lo,
                                               std::size_t hi) noexcept {
  if (n_cols > kHeapWalkMaxCols || tree.depth > kHeapMaxDepth) return lo;
  return nan_marker ? walk_heap_rows<true>(tree, values, n_cols, marker, margins, n_outputs, group, lo, hi)
                    : walk_heap_rows<false>(tree, values, n_cols, marker, margins, n_outputs, group, lo, hi);
}

}  // namespace tarnvelde::training
