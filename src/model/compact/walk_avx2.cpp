// The AVX2 form of the lockstep walk for numeric models with a split table:
// eight rows per register, up to eight registers in flight. A node is one unaligned
// 32-bit gather at its byte, shifted by its bit offset; the split's column
// and threshold come from the table, the row's value from the rows. Every
// decision is an exact comparison, so the leaves are those of the scalar
// walk.

#include <immintrin.h>

#include "model/compact/walk.hpp"

#define TARNVELDE_COMPACT_AVX2 __attribute__((target("avx2")))
#define TARNVELDE_COMPACT_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace tarnvelde::model::compact::walk {

namespace {

struct Consts {
  __m256i key_mask;
  __m256i default_mask;
  __m256i default_fixed;
  __m256i child_mask;
  __m256i one;
  __m256i two;
  __m128i key_shift;
  __m128i payload_shift;
};

// One step of eight rows: `at` holds node (preorder) or slot (heap) indexes;
// `first_bit` the bit of the node's fields after its leaf bit (0 or 1).
// Returns the mask of rows that moved.
struct Chain {
  __m256i at;
  __m256i row_base;  // r x stride per lane
  const float* rows;
};

TARNVELDE_COMPACT_AVX2_INLINE __m256i left_mask(const Tables& w, const Consts& c, __m256i body, const Chain& ch) {
  const __m256i key = _mm256_and_si256(body, c.key_mask);
  const int* table = reinterpret_cast<const int*>(w.table);
  const __m256i column = _mm256_i32gather_epi32(table, key, 8);
  const __m256 threshold = _mm256_i32gather_ps(reinterpret_cast<const float*>(table) + 1, key, 8);
  const __m256 x = _mm256_i32gather_ps(ch.rows, _mm256_add_epi32(ch.row_base, column), 4);
  const __m256i below = _mm256_castps_si256(_mm256_cmp_ps(x, threshold, _CMP_LT_OQ));
  const __m256i missing = _mm256_castps_si256(_mm256_cmp_ps(x, x, _CMP_UNORD_Q));
  const __m256i default_left = _mm256_or_si256(_mm256_and_si256(_mm256_srl_epi32(body, c.key_shift), c.default_mask),
                                               c.default_fixed);
  const __m256i default_all = _mm256_cmpeq_epi32(default_left, c.one);
  return _mm256_or_si256(below, _mm256_and_si256(missing, default_all));
}

TARNVELDE_COMPACT_AVX2_INLINE __m256i load_nodes(const std::uint8_t* buffer, __m256i bit) {
  const __m256i byte = _mm256_srli_epi32(bit, 3);
  const __m256i shift = _mm256_and_si256(bit, _mm256_set1_epi32(7));
  const __m256i raw = _mm256_i32gather_epi32(reinterpret_cast<const int*>(buffer), byte, 1);
  return _mm256_srlv_epi32(raw, shift);
}

}  // namespace

TARNVELDE_COMPACT_AVX2 bool walk_rows_avx2(const Tables& w, const CompactTreeEntry& tree, const float* const* blocks,
                                           std::size_t n_blocks, std::size_t stride, std::uint32_t* leaves) noexcept {
  const unsigned payload = w.payload_bits();
  const unsigned lead = tree.layout == TreeLayout::Preorder || !tree.complete ? 1 : 0;
  const unsigned fields = lead + payload + (tree.layout == TreeLayout::Preorder ? tree.child_bits : 0);
  // 32 bits at the node's byte hold 25 bits past any bit offset; positions
  // and row indexes in 32 bits.
  if (fields > 25 || tree.position + std::uint64_t{tree.node_bits} * (std::uint64_t{tree.node_count} + tree.first_leaf_slot) >=
                         (std::uint64_t{1} << 31) ||
      stride > (std::size_t{1} << 27)) {
    return false;
  }
  Consts c;
  c.key_mask = _mm256_set1_epi32(static_cast<int>(low_mask(w.key_bits())));
  c.default_mask = _mm256_set1_epi32(static_cast<int>(low_mask(w.default_bits)));
  c.default_fixed = _mm256_set1_epi32(static_cast<int>(w.default_fixed));
  c.child_mask = _mm256_set1_epi32(static_cast<int>(low_mask(tree.child_bits)));
  c.one = _mm256_set1_epi32(1);
  c.two = _mm256_set1_epi32(2);
  c.key_shift = _mm_cvtsi32_si128(static_cast<int>(w.key_bits()));
  c.payload_shift = _mm_cvtsi32_si128(static_cast<int>(payload));
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i base = _mm256_mullo_epi32(lane, _mm256_set1_epi32(static_cast<int>(stride)));
  if (n_blocks > kMaxVectorBlocks) return false;
  Chain chains[kMaxVectorBlocks];
  for (std::size_t b = 0; b < n_blocks; ++b) chains[b] = Chain{_mm256_setzero_si256(), base, blocks[b]};
  const __m256i position = _mm256_set1_epi32(static_cast<int>(tree.position));
  const __m256i node_bits = _mm256_set1_epi32(static_cast<int>(tree.node_bits));
  const std::uint8_t* buffer = w.buffer;

  if (tree.layout == TreeLayout::Preorder) {
    for (;;) {
      int moving = 0;
      for (std::size_t b = 0; b < n_blocks; ++b) {
        Chain& ch = chains[b];
        const __m256i word = load_nodes(buffer, _mm256_add_epi32(position, _mm256_mullo_epi32(ch.at, node_bits)));
        const __m256i split = _mm256_cmpeq_epi32(_mm256_and_si256(word, c.one), _mm256_setzero_si256());
        const __m256i body = _mm256_and_si256(_mm256_srli_epi32(word, 1), split);  // leaves read slot 0, index 0
        const __m256i left = left_mask(w, c, body, ch);
        const __m256i offset = _mm256_and_si256(_mm256_srl_epi32(body, c.payload_shift), c.child_mask);
        const __m256i step = _mm256_blendv_epi8(offset, c.one, left);
        ch.at = _mm256_add_epi32(ch.at, _mm256_and_si256(step, split));
        moving |= _mm256_movemask_epi8(split);
      }
      if (!moving) break;
    }
  } else {
    const __m256i first_leaf = _mm256_set1_epi32(static_cast<int>(tree.first_leaf_slot));
    for (std::uint32_t level = 0; level < tree.depth; ++level) {
      int moving = 0;
      for (std::size_t b = 0; b < n_blocks; ++b) {
        Chain& ch = chains[b];
        const __m256i internal = _mm256_cmpgt_epi32(first_leaf, ch.at);
        const __m256i slot = _mm256_and_si256(ch.at, internal);
        const __m256i word = load_nodes(buffer, _mm256_add_epi32(position, _mm256_mullo_epi32(slot, node_bits)));
        __m256i split = internal;
        __m256i body = word;
        if (!tree.complete) {
          split = _mm256_and_si256(internal, _mm256_cmpeq_epi32(_mm256_and_si256(word, c.one), _mm256_setzero_si256()));
          body = _mm256_srli_epi32(word, 1);
        }
        body = _mm256_and_si256(body, split);
        const __m256i left = left_mask(w, c, body, ch);
        // 2i + 2 - left, for the rows still moving.
        const __m256i next = _mm256_add_epi32(_mm256_add_epi32(ch.at, ch.at), _mm256_add_epi32(c.two, left));
        ch.at = _mm256_blendv_epi8(ch.at, next, split);
        moving |= _mm256_movemask_epi8(split);
      }
      if (!moving) break;
    }
  }

  alignas(32) std::uint32_t at[8 * kMaxVectorBlocks];
  for (std::size_t b = 0; b < n_blocks; ++b) _mm256_store_si256(reinterpret_cast<__m256i*>(at + 8 * b), chains[b].at);
  for (std::size_t r = 0; r < 8 * n_blocks; ++r) {
    const std::uint64_t i = at[r];
    if (tree.layout == TreeLayout::Heap && i >= tree.first_leaf_slot) {
      leaves[r] = load_field(buffer, tree.leaf_area + (i - tree.first_leaf_slot) * w.leaf_bits, w.leaf_bits);
    } else {
      leaves[r] = load_field(buffer, tree.position + i * tree.node_bits + 1, w.leaf_bits);
    }
  }
  return true;
}

}  // namespace tarnvelde::model::compact::walk
