#pragma once
// The compact encoder's layout choices: the model's default-direction mode
// and, per tree, the preorder or heap layout, whichever takes fewer bits.

#include <cstdint>
#include <vector>

#include "model/compact/format.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::model::compact::detail {

__extension__ typedef unsigned __int128 Bits;

// AllLeft when no split sends missing values right, AllRight when some do
// and none sends them left, PerSplit when both occur.
DefaultDirectionMode choose_mode(bool any_left, bool any_right) noexcept;

// What a walk from the root finds: reachable node count, largest and
// smallest leaf depth (the root at depth 0).
struct TreeShape {
  std::uint64_t nodes = 0;
  std::uint64_t max_depth = 0;
  std::uint64_t min_depth = 0;
};

// Walks the tree with `stack` as scratch (node, depth pairs). The children
// must lie in the node array and every node be reached once (asserted).
TreeShape measure_tree(const tree::RegTree& tree, std::vector<std::uint64_t>& stack);

struct TreeLayoutChoice {
  TreeLayout layout = TreeLayout::Heap;
  bool complete = false;          // heap
  std::uint32_t depth = 0;        // heap
  std::uint64_t node_count = 0;   // preorder
  std::uint32_t node_bits = 0;    // preorder node size N, or heap internal slot size
  std::uint32_t child_bits = 0;   // preorder right-offset width C
  Bits bits = 0;                  // node-area size
};

// Preorder bits n x (1 + max(S + C, leafw)); heap bits (slot) x (2^d - 1) +
// leafw x 2^d for d <= 24, the slot S when every leaf is at depth d, else
// 1 + max(S, leafw). Equal sizes go to the heap; deeper trees are preorder.
TreeLayoutChoice choose_layout(const TreeShape& shape, std::uint32_t split_payload, std::uint32_t leaf_bits) noexcept;

// The tree's header bits besides the layout bit: the node-count or depth
// field (of the header's widths) and, for a heap, the complete flag.
Bits tree_header_bits(const TreeLayoutChoice& choice, std::uint32_t heap_depth_bits,
                      std::uint32_t preorder_count_bits) noexcept;

}  // namespace tarnvelde::model::compact::detail
