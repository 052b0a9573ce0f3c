/*
 * Finds the cheapest way to store each tree. measure_tree walks a tree for its node count and leaf
 * depths, choose_layout turns these into the size of both layouts and takes the smaller, and
 * tree_header_bits gives the header cost once the widths shared by all trees are known.
 */
#include "model/compact/encode_layout.hpp"

#include <algorithm>

#include "error/internal.hpp"

namespace tarnvelde::model::compact::detail {

// Without any splits both flags are false and the result is AllLeft.
DefaultDirectionMode choose_mode(bool any_left, bool any_right) noexcept {
  if (!any_right) return DefaultDirectionMode::AllLeft;
  if (!any_left) return DefaultDirectionMode::AllRight;
  return DefaultDirectionMode::PerSplit;
}

TreeShape measure_tree(const tree::RegTree& tree, std::vector<std::uint64_t>& stack) {
  const std::size_t n = tree.nodes.size();
  TARNVELDE_ASSERT(n != 0, "a tree has a root");
  TreeShape shape;
  // Starts at the largest value so that the first leaf reached replaces it.
  shape.min_depth = ~std::uint64_t{0};
  stack.clear();
  stack.push_back(0);  // (node, depth) pairs, the root first
  stack.push_back(0);
  while (!stack.empty()) {
    const std::uint64_t depth = stack.back();
    stack.pop_back();
    const std::uint64_t id = stack.back();
    stack.pop_back();
    ++shape.nodes;
    // This also ends the walk if child links form a cycle, since the count would pass the array
    // size.
    TARNVELDE_ASSERT(shape.nodes <= n, "every node of a tree is reached once");
    const tree::Node& node = tree.nodes[static_cast<std::size_t>(id)];
    if (node.is_leaf()) {
      shape.max_depth = std::max(shape.max_depth, depth);
      shape.min_depth = std::min(shape.min_depth, depth);
      continue;
    }
    TARNVELDE_ASSERT(node.left > 0 && node.right > 0 && static_cast<std::size_t>(node.left) < n &&
                         static_cast<std::size_t>(node.right) < n,
                     "a split's children lie in its tree");
    stack.push_back(static_cast<std::uint64_t>(node.right));
    stack.push_back(depth + 1);
    stack.push_back(static_cast<std::uint64_t>(node.left));
    stack.push_back(depth + 1);
  }
  return shape;
}

// For a root with two leaves, S = 10 and 4-bit leaf indices, preorder takes 3 x 13 = 39 bits and
// the complete heap 10 + 2 x 4 = 18, so the heap wins.
TreeLayoutChoice choose_layout(const TreeShape& shape, std::uint32_t s, std::uint32_t leafw) noexcept {
  TreeLayoutChoice pre;
  pre.layout = TreeLayout::Preorder;
  pre.node_count = shape.nodes;
  pre.child_bits = bitlen(shape.nodes - 1);
  pre.node_bits = 1 + std::max(s + pre.child_bits, leafw);
  pre.bits = static_cast<Bits>(shape.nodes) * pre.node_bits;
  if (shape.max_depth > kMaxHeapDepth) return pre;

  TreeLayoutChoice heap;
  heap.layout = TreeLayout::Heap;
  heap.depth = static_cast<std::uint32_t>(shape.max_depth);
  heap.complete = shape.min_depth == shape.max_depth;
  // If leaves can end early, an internal slot needs a flag bit and room for a leaf index as well
  // as for a split.
  heap.node_bits = heap.complete ? s : 1 + std::max(s, leafw);
  const Bits slots = Bits{1} << heap.depth;
  heap.bits = static_cast<Bits>(heap.node_bits) * (slots - 1) + static_cast<Bits>(leafw) * slots;
  return heap.bits <= pre.bits ? heap : pre;
}

Bits tree_header_bits(const TreeLayoutChoice& c, std::uint32_t heap_depth_bits,
                      std::uint32_t preorder_count_bits) noexcept {
  return c.layout == TreeLayout::Heap ? Bits{heap_depth_bits} + 1 : Bits{preorder_count_bits};
}

}  // namespace tarnvelde::model::compact::detail
