#pragma once
// The tree walk of compact prediction. A group of rows goes down one tree in
// lockstep, level by level: each step decodes every row's current node from
// one unaligned 8-byte load (shifts and masks), reads the row's value and
// the threshold, and moves the row to a child without a branch, so the
// rows' chains of dependent loads overlap. Rows that have reached a leaf
// stay on it. Nodes wider than one load, and categorical splits, take the
// field-by-field path.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "model/compact/bit_reader.hpp"
#include "model/compact/compact_model.hpp"

namespace tarnvelde::model::compact::walk {

// Bits one load_word holds.
inline constexpr unsigned kLoadBits = 57;

// The category of a present value: truncated toward zero, negatives 0, 2^32
// and above 4294967295.
inline std::uint32_t category_of(float x) noexcept {
  if (!(x > 0.0f)) return 0;
  if (x >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(x);
}

// What every walk of one model reads.
struct Tables {
  const std::uint8_t* buffer = nullptr;
  const CompactModel::Slot* slots = nullptr;
  const float* split_values = nullptr;
  const FeatureDictionary* dictionaries = nullptr;
  unsigned slot_bits = 0;
  unsigned index_bits = 0;
  unsigned leaf_bits = 0;
  unsigned default_bits = 0;     // 1 in PerSplit mode
  std::uint64_t default_fixed = 0;  // 1 in AllLeft mode
  bool any_categorical = false;
  const CompactModel::SplitEntry* table = nullptr;  // numeric models with a small key space

  unsigned key_bits() const noexcept { return slot_bits + index_bits; }

  unsigned payload_bits() const noexcept { return slot_bits + index_bits + default_bits; }
};

// A split payload, decoded from the bits of `word` at its low end.
struct Split {
  std::uint32_t slot;
  std::uint32_t index;
  bool default_left;
};

inline Split split_from_word(const Tables& w, std::uint64_t word) noexcept {
  Split s;
  s.slot = static_cast<std::uint32_t>(word & low_mask(w.slot_bits));
  word >>= w.slot_bits;
  s.index = static_cast<std::uint32_t>(word & low_mask(w.index_bits));
  word >>= w.index_bits;
  s.default_left = ((word & low_mask(w.default_bits)) | w.default_fixed) != 0;
  return s;
}

// A payload at bit p of any width (up to 65 bits), field by field.
inline Split split_at(const Tables& w, std::uint64_t p) noexcept {
  Split s;
  s.slot = load_field(w.buffer, p, w.slot_bits);
  p += w.slot_bits;
  s.index = load_field(w.buffer, p, w.index_bits);
  p += w.index_bits;
  s.default_left = ((load_word(w.buffer, p) & low_mask(w.default_bits)) | w.default_fixed) != 0;
  return s;
}

// Whether value x goes left at a split.
inline bool goes_left(const Tables& w, const Split& s, const float* row) noexcept {
  const CompactModel::Slot& slot = w.slots[s.slot];
  const float x = row[slot.column];
  if (std::isnan(x)) return s.default_left;
  if (!slot.categorical) return x < w.split_values[slot.first_value + s.index];
  const std::span<const std::uint32_t> set = w.dictionaries[slot.dictionary].category_set(s.index);
  return !set.empty() && std::binary_search(set.begin(), set.end(), category_of(x));
}

// Numeric splits without a branch on the direction.
inline bool goes_left_numeric(const Tables& w, const Split& s, const float* row) noexcept {
  const CompactModel::Slot& slot = w.slots[s.slot];
  const float x = row[slot.column];
  const float t = w.split_values[slot.first_value + s.index];
  const bool missing = x != x;
  return missing ? s.default_left : x < t;
}

// The leaf index one row reaches, field by field (any node width).
inline std::uint32_t walk_one(const Tables& w, const CompactTreeEntry& tree, const float* row) noexcept {
  if (tree.layout == TreeLayout::Preorder) {
    const unsigned payload = w.payload_bits();
    std::uint64_t i = 0;
    while (i < tree.node_count) {
      const std::uint64_t p = tree.position + i * tree.node_bits;
      if (load_word(w.buffer, p) & 1) return load_field(w.buffer, p + 1, w.leaf_bits);
      const Split s = split_at(w, p + 1);
      i += goes_left(w, s, row) ? 1 : load_field(w.buffer, p + 1 + payload, tree.child_bits);
    }
    return 0;  // a decoded model's walks end on a leaf
  }
  const std::uint64_t first_leaf = tree.first_leaf_slot;
  const unsigned skip = tree.complete ? 0 : 1;
  std::uint64_t i = 0;
  while (i < first_leaf) {
    const std::uint64_t p = tree.position + i * tree.node_bits;
    if (!tree.complete && (load_word(w.buffer, p) & 1)) return load_field(w.buffer, p + 1, w.leaf_bits);
    const Split s = split_at(w, p + skip);
    i = 2 * i + (goes_left(w, s, row) ? 1 : 2);
  }
  return load_field(w.buffer, tree.leaf_area + (i - first_leaf) * w.leaf_bits, w.leaf_bits);
}

// Whether the lockstep kernels can read this tree's nodes in one load each.
inline bool fits_one_load(const Tables& w, const CompactTreeEntry& tree) noexcept {
  if (tree.layout == TreeLayout::Preorder) return 1 + w.payload_bits() + tree.child_bits <= kLoadBits;
  return (tree.complete ? 0 : 1) + w.payload_bits() <= kLoadBits;
}

// Leaf indexes of rows[0..n) (n <= N) in one tree whose nodes fit one load;
// numeric splits only unless `kCategorical`.
template <std::size_t N, bool kCategorical>
void walk_group(const Tables& w, const CompactTreeEntry& tree, const float* const* rows, std::size_t n,
                std::uint32_t* leaves) noexcept {
  std::uint64_t at[N];
  const unsigned payload = w.payload_bits();
  const auto direction = [&](std::uint64_t word, const float* row) {
    const Split s = split_from_word(w, word);
    if constexpr (kCategorical) {
      return goes_left(w, s, row);
    } else {
      return goes_left_numeric(w, s, row);
    }
  };

  if (tree.layout == TreeLayout::Preorder) {
    const std::uint64_t child_mask = low_mask(tree.child_bits);
    for (std::size_t r = 0; r < n; ++r) at[r] = 0;
    for (;;) {
      bool moving = false;
      for (std::size_t r = 0; r < n; ++r) {
        const std::uint64_t word = load_word(w.buffer, tree.position + at[r] * tree.node_bits);
        const bool leaf = word & 1;
        // A leaf's bits read as slot 0, index 0: a reference that exists.
        const std::uint64_t body = leaf ? 0 : word >> 1;
        const bool left = direction(body, rows[r]);
        const std::uint64_t offset = (body >> payload) & child_mask;
        at[r] += leaf ? 0 : (left ? 1 : offset);
        moving |= !leaf;
      }
      if (!moving) break;
    }
    for (std::size_t r = 0; r < n; ++r) {
      leaves[r] = load_field(w.buffer, tree.position + at[r] * tree.node_bits + 1, w.leaf_bits);
    }
    return;
  }

  const std::uint64_t first_leaf = tree.first_leaf_slot;
  for (std::size_t r = 0; r < n; ++r) at[r] = 0;
  if (tree.complete) {
    for (std::uint32_t level = 0; level < tree.depth; ++level) {
      for (std::size_t r = 0; r < n; ++r) {
        const std::uint64_t word = load_word(w.buffer, tree.position + at[r] * tree.node_bits);
        at[r] = 2 * at[r] + (direction(word, rows[r]) ? 1 : 2);
      }
    }
    for (std::size_t r = 0; r < n; ++r) {
      leaves[r] = load_field(w.buffer, tree.leaf_area + (at[r] - first_leaf) * w.leaf_bits, w.leaf_bits);
    }
    return;
  }
  for (std::uint32_t level = 0; level < tree.depth; ++level) {
    bool moving = false;
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint64_t i = at[r];
      const bool internal = i < first_leaf;
      const std::uint64_t word = load_word(w.buffer, tree.position + (internal ? i : 0) * tree.node_bits);
      const bool stop = !internal || (word & 1);
      const std::uint64_t body = stop ? 0 : word >> 1;
      const bool left = direction(body, rows[r]);
      at[r] = stop ? i : 2 * i + (left ? 1 : 2);
      moving |= !stop;
    }
    if (!moving) break;
  }
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t i = at[r];
    leaves[r] = i >= first_leaf
                    ? load_field(w.buffer, tree.leaf_area + (i - first_leaf) * w.leaf_bits, w.leaf_bits)
                    : load_field(w.buffer, tree.position + i * tree.node_bits + 1, w.leaf_bits);
  }
}

// The AVX2 walk through the split table of n_blocks blocks of 8 rows: row
// 8b + r at blocks[b] + r x stride. False (nothing written) when the tree's
// nodes or positions are too wide for its 32-bit lanes. Only to be called
// when the processor has AVX2.
inline constexpr std::size_t kMaxVectorBlocks = 8;
bool walk_rows_avx2(const Tables& w, const CompactTreeEntry& tree, const float* const* blocks, std::size_t n_blocks,
                    std::size_t stride, std::uint32_t* leaves) noexcept;

// walk_group for numeric models through the split table: a step is one
// node load, one table load and one value load.
template <std::size_t N>
void walk_group_table(const Tables& w, const CompactTreeEntry& tree, const float* const* rows, std::size_t n,
                      std::uint32_t* leaves) noexcept {
  std::uint64_t at[N];
  const unsigned key_bits = w.key_bits();
  const std::uint64_t key_mask = low_mask(key_bits);
  const std::uint64_t default_mask = low_mask(w.default_bits);
  const std::uint64_t default_fixed = w.default_fixed;
  const std::uint8_t* buffer = w.buffer;
  const CompactModel::SplitEntry* table = w.table;
  // 1 when the row goes left, else 0, as arithmetic: a NaN compares false,
  // and then the default bit decides.
  const auto left_of = [&](std::uint64_t body, const float* row) -> std::uint64_t {
    const CompactModel::SplitEntry e = table[body & key_mask];
    const float x = row[e.column];
    const std::uint64_t default_left = ((body >> key_bits) & default_mask) | default_fixed;
    const std::uint64_t below = static_cast<std::uint64_t>(x < e.threshold);
    const std::uint64_t missing = static_cast<std::uint64_t>(x != x);
    return below | (missing & default_left);
  };
  for (std::size_t r = 0; r < n; ++r) at[r] = 0;

  if (tree.layout == TreeLayout::Preorder) {
    const std::uint64_t child_mask = low_mask(tree.child_bits);
    const unsigned payload = w.payload_bits();
    const std::uint64_t position = tree.position;
    const std::uint64_t node_bits = tree.node_bits;
    for (;;) {
      std::uint64_t moving = 0;
      for (std::size_t r = 0; r < n; ++r) {
        const std::uint64_t word = load_word(buffer, position + at[r] * node_bits);
        const std::uint64_t split = ~word & 1;
        const std::uint64_t body = (word >> 1) & (0 - split);  // a leaf reads as slot 0, index 0
        const std::uint64_t left = 0 - left_of(body, rows[r]);
        const std::uint64_t step = (left & 1) | (~left & (body >> payload) & child_mask);
        at[r] += step & (0 - split);
        moving |= split;
      }
      if (!moving) break;
    }
    for (std::size_t r = 0; r < n; ++r) leaves[r] = load_field(buffer, position + at[r] * node_bits + 1, w.leaf_bits);
    return;
  }

  const std::uint64_t first_leaf = tree.first_leaf_slot;
  const std::uint64_t position = tree.position;
  const std::uint64_t node_bits = tree.node_bits;
  if (tree.complete) {
    for (std::uint32_t level = 0; level < tree.depth; ++level) {
      for (std::size_t r = 0; r < n; ++r) {
        const std::uint64_t word = load_word(buffer, position + at[r] * node_bits);
        at[r] = 2 * at[r] + 2 - left_of(word, rows[r]);
      }
    }
  } else {
    for (std::uint32_t level = 0; level < tree.depth; ++level) {
      std::uint64_t moving = 0;
      for (std::size_t r = 0; r < n; ++r) {
        const std::uint64_t i = at[r];
        const std::uint64_t internal = i < first_leaf ? 1 : 0;
        const std::uint64_t word = load_word(buffer, position + (i & (0 - internal)) * node_bits);
        const std::uint64_t split = internal & ~word;
        const std::uint64_t body = (word >> 1) & (0 - split);
        const std::uint64_t next = 2 * i + 2 - left_of(body, rows[r]);
        const std::uint64_t keep = split - 1;  // all ones when the row has stopped
        at[r] = (next & ~keep) | (i & keep);
        moving |= split;
      }
      if (!moving) break;
    }
  }
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t i = at[r];
    leaves[r] = i >= first_leaf ? load_field(buffer, tree.leaf_area + (i - first_leaf) * w.leaf_bits, w.leaf_bits)
                                : load_field(buffer, position + i * node_bits + 1, w.leaf_bits);
  }
}

}  // namespace tarnvelde::model::compact::walk
