#pragma once
// The compact prediction layout of a forest: every tree's nodes as four u32
// words, breadth-first, with thresholds turned into monotone keys so that a
// split is one unsigned comparison and a walk step is branch-free. The GPU
// prediction kernel reads the same words, so their bit fields are a fixed
// little-endian format.
//
// CompactNode words:
//   x  split feature * 32, plus 16 when the node compares the negated value
//      (numeric splits whose missing values go right); 0 in a leaf
//   y  numeric split: the threshold key (the second child is taken exactly
//      when the row's key is greater); categorical split: first index of the
//      set in `categories`; leaf: 0xff800000, the key of +inf, which no key
//      exceeds, so a walk stepping from a leaf stays on it
//   z  index of the first child (the second is z + 1); a leaf's own index
//   w  numeric split: 0; categorical split: bit 0 set, bit 1 = missing goes
//      to the first child, bits 2.. = one past the set's last index; leaf:
//      the f32 bits of the value, or the offset of its run in `leaf_vectors`
//
// First/second child: (left, right) for categorical splits and numeric splits
// whose missing values go left; (right, left) for numeric splits whose
// missing values go right.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tree/regtree.hpp"

namespace tarnvelde::tree::compact {

inline constexpr std::uint32_t kLeafKey = 0xff800000u;  // key(+inf)
inline constexpr std::uint32_t kNegateBit = 16;
inline constexpr std::uint32_t kMaxFeature = 1u << 27;        // split features below this
inline constexpr std::uint32_t kMaxCategoryEnd = 1u << 30;    // category runs end below this
inline constexpr std::size_t kMaxObliviousLevels = 16;

// Monotone key of an f32: 0 for NaN; otherwise, with b the bits of v + 0.0
// (-0.0 becomes +0.0), b ^ ((b >> 31 arithmetic) | 0x80000000). For non-NaN a
// and b, a < b exactly when key(a) < key(b).
inline std::uint32_t key(float v) noexcept {
  if (v != v) return 0;
  const std::uint32_t b = std::bit_cast<std::uint32_t>(v + 0.0f);
  return b ^ ((0u - (b >> 31)) | 0x80000000u);
}

// key(-v) as the layout uses it: key(0.0 - v), 0 for NaN.
inline std::uint32_t negated_key(float v) noexcept { return key(0.0f - v); }

struct CompactNode {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t z = 0;
  std::uint32_t w = 0;

  bool is_categorical() const noexcept { return (w & 1u) != 0; }
  std::uint32_t feature() const noexcept { return x >> 5; }
  bool negated() const noexcept { return (x & kNegateBit) != 0; }
  bool missing_to_first() const noexcept { return (w & 2u) != 0; }  // categorical only
  std::uint32_t category_end() const noexcept { return w >> 2; }     // categorical only

  friend bool operator==(const CompactNode&, const CompactNode&) = default;
};
static_assert(sizeof(CompactNode) == 16);

struct CompactTree {
  std::uint32_t root = 0;         // index of the root in CompactForest::nodes
  std::uint32_t depth = 0;        // largest node depth, root 0
  std::uint32_t max_feature = 0;  // largest split feature, 0 without splits
  bool has_categorical = false;

  friend bool operator==(const CompactTree&, const CompactTree&) = default;
};

// A symmetric tree: every split of a level shares one (x, y) pair.
struct ObliviousTree {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> levels;  // (x, y), root level first; 2..16
  std::vector<std::uint32_t> leaf_nodes;     // 2^L compact leaf indices
  std::vector<std::uint32_t> leaf_payloads;  // 2^L leaf w words

  friend bool operator==(const ObliviousTree&, const ObliviousTree&) = default;
};

// A numeric tree as a complete binary tree in heap order, for the block
// kernels' fastest walk: slot 1 holds the root, and slot s the children
// 2s + 1 (its first child) and 2s (its second), so that a step is s = 2s +
// (key < u) with no child index to read, u = y + 1: the first child exactly
// when the key does not exceed y. Each internal slot is one word, u in its
// low half and x in its high half. A leaf above the last level becomes
// pass-through splits (x 0, u 0xffffffff, which every key is below) whose
// first-child chain ends on one bottom slot. After `depth` steps a walk
// stands on a bottom slot, [2^depth, 2^(depth + 1)): its word holds the
// compact leaf in its high half and the leaf's w word in its low half.
struct HeapTree {
  std::uint32_t depth = 0;
  std::vector<std::uint64_t> slots;  // 2^(depth + 1) words; slot 0 unused (0)

  friend bool operator==(const HeapTree&, const HeapTree&) = default;
};

inline constexpr std::uint32_t kHeapPassU = 0xffffffffu;
// Deepest tree given a heap form (16 KiB of slots), and the
// depth up to which any tree gets one however few leaves it has; deeper,
// its bottom level must not be more than kHeapSparsity times its leaves.
inline constexpr std::uint32_t kHeapMaxDepth = 10;
inline constexpr std::uint32_t kHeapAnyDepth = 6;
inline constexpr std::size_t kHeapSparsity = 8;

struct CompactForest {
  std::vector<CompactNode> nodes;
  std::vector<std::uint32_t> node_ids;  // RegTree index of each compact node
  std::vector<std::uint32_t> categories;
  std::vector<float> leaf_vectors;
  std::vector<CompactTree> trees;
  std::vector<std::optional<ObliviousTree>> oblivious;  // one per tree
  std::vector<std::optional<HeapTree>> heaps;            // one per tree, or none at all

  // The layout of `trees` (model order). Reads only the trees. Internal
  // failures: "feature index {} does not fit the compact split encoding",
  // "categorical set range does not fit the compact encoding", "leaf vectors
  // exceed the compact encoding".
  static CompactForest build(std::span<const RegTree> trees);

  std::size_t n_trees() const noexcept { return trees.size(); }
};

namespace detail {
// The symmetric test of one built tree (its nodes in `nodes`): the tree's
// ObliviousTree, or nothing when it is not symmetric.
std::optional<ObliviousTree> symmetric_tree(std::span<const CompactNode> nodes,
                                            const CompactTree& tree);
// The heap form of one built tree (its nodes in `nodes`), or nothing for a
// tree with a categorical split, deeper than kHeapMaxDepth or too sparse
// (see above). Node and child indices are checked.
std::optional<HeapTree> heap_tree(std::span<const CompactNode> nodes, const CompactTree& tree);
// The w word of a vector leaf whose run starts at `offset` in leaf_vectors;
// "leaf vectors exceed the compact encoding" when it does not fit 32 bits.
std::uint32_t leaf_vector_word(std::size_t offset);
}  // namespace detail

// Whether category `c` lies in categories[begin, end) (the run must lie in
// the list; checked).
bool category_in_run(std::span<const std::uint32_t> categories, std::uint32_t begin,
                     std::uint32_t end, std::uint32_t c);

// Saturating conversion of a present value to a category: 0 for negative
// values, -0.0 and NaN; 4294967295 above 4294967040.0; else truncated.
inline std::uint32_t category_of(float v) noexcept { return Node::category_of(v); }

// The value whose keys a lane scratch stores, rebuilt from key k (NaN for 0).
inline float value_of_key(std::uint32_t k) noexcept {
  return std::bit_cast<float>(k >= 0x80000000u ? (k ^ 0x80000000u) : ~k);
}

// The child index taken at split `node` (index `self`) by value v (NaN =
// missing): z or z + 1.
inline std::uint32_t next_node(std::span<const std::uint32_t> categories, const CompactNode& node,
                               float v) {
  if (!node.is_categorical()) {
    const float u = node.negated() ? -v : v;
    return node.z + static_cast<std::uint32_t>(u == u && key(u) > node.y);
  }
  if (v != v) return node.z + static_cast<std::uint32_t>(!node.missing_to_first());
  const bool in = category_in_run(categories, node.y, node.category_end(), category_of(v));
  return node.z + static_cast<std::uint32_t>(!in);
}

}  // namespace tarnvelde::tree::compact
