/*
 * Writes each tree's nodes at positions fixed by the layout chosen for it. write_tree emits the
 * tree header and hands over to the preorder or heap writer, and both use write_node_body for the
 * contents. Padding after each node keeps the sizes equal to those choose_layout computed, which
 * allows a node to be found by arithmetic alone.
 */
#include "model/compact/encode_nodes.hpp"

#include "error/internal.hpp"

namespace tarnvelde::model::compact::detail {

// Writes neither a leaf flag nor padding: the flag depends on the layout, and the callers fill up
// to the node size.
void NodeWriter::write_node_body(const tree::Node& node, std::span<const std::uint32_t> categories) {
  if (node.is_leaf()) {
    out_.write(tables_.leaf_position(node.leaf_value), widths_.leaf_index);
    return;
  }
  const std::uint32_t slot = tables_.feature_slot(node.split_feature);
  out_.write(slot, widths_.feature_slot);
  out_.write(tables_.dictionary_index(slot, node, categories, scratch_), widths_.dictionary_index);
  if (mode_ == DefaultDirectionMode::PerSplit) out_.write_bit(node.default_left);
}

void NodeWriter::write_tree(const tree::RegTree& tree, const TreeLayoutChoice& layout,
                            std::uint32_t heap_depth_bits, std::uint32_t preorder_count_bits) {
  if (layout.layout == TreeLayout::Preorder) {
    out_.write_bit(true);
    out_.write(static_cast<std::uint32_t>(layout.node_count - 1), preorder_count_bits);
    write_preorder(tree, layout);
  } else {
    out_.write_bit(false);
    out_.write(layout.depth, heap_depth_bits);
    out_.write_bit(layout.complete);
    write_heap(tree, layout);
  }
}

void NodeWriter::write_preorder(const tree::RegTree& tree, const TreeLayoutChoice& layout) {
  // Preorder: a node, its whole left subtree, then its whole right subtree.
  order_.clear();
  position_.assign(tree.nodes.size(), 0);
  queue_.clear();
  // The breadth-first queue is borrowed as a stack here; the second value of each pair is unused
  // and stays 0.
  std::vector<std::pair<std::uint32_t, std::uint32_t>>& stack = queue_;
  stack.emplace_back(0, 0);
  while (!stack.empty()) {
    const std::uint32_t id = stack.back().first;
    stack.pop_back();
    position_[id] = static_cast<std::uint32_t>(order_.size());
    order_.push_back(id);
    const tree::Node& n = tree.nodes[id];
    if (!n.is_leaf()) {
      // The right child is pushed first so that the left one is popped first and directly follows
      // its parent.
      stack.emplace_back(static_cast<std::uint32_t>(n.right), 0);
      stack.emplace_back(static_cast<std::uint32_t>(n.left), 0);
    }
  }
  TARNVELDE_ASSERT(order_.size() == layout.node_count, "the preorder walk reaches the measured nodes");

  // Writing needs a second pass, because a right child's position is known only after the whole
  // left subtree has been walked.
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const std::uint64_t start = out_.bit_count();
    const tree::Node& n = tree.nodes[order_[i]];
    out_.write_bit(n.is_leaf());
    write_node_body(n, tree.categories);
    if (!n.is_leaf()) {
      // The left child is at i + 1 and needs no link. With a left subtree of 3 nodes, the right
      // child of the root is at offset 4.
      out_.write(position_[static_cast<std::size_t>(n.right)] - static_cast<std::uint32_t>(i), layout.child_bits);
    }
    out_.pad_to(start + layout.node_bits);
  }
}

void NodeWriter::write_heap(const tree::RegTree& tree, const TreeLayoutChoice& layout) {
  // Breadth-first order visits the occupied slots in ascending slot order,
  // so the area is written front to back with zeros in the gaps.
  const std::uint64_t area = out_.bit_count();
  // A depth of 3 gives internal slots 0 to 6 and leaf slots 7 to 14.
  const std::uint64_t first_leaf = (std::uint64_t{1} << layout.depth) - 1;
  const std::uint64_t internal = layout.node_bits;
  const std::uint64_t leaf_area = area + internal * first_leaf;
  queue_.clear();
  queue_.emplace_back(0, 0);
  for (std::size_t head = 0; head < queue_.size(); ++head) {
    // The pair is copied, not referenced, because the emplace_back calls below may move the
    // queue's storage.
    const auto [id, slot] = queue_[head];
    const tree::Node& n = tree.nodes[id];
    if (slot < first_leaf) {
      const std::uint64_t at = area + slot * internal;
      out_.pad_to(at);
      TARNVELDE_ASSERT(!layout.complete || !n.is_leaf(), "a complete heap tree splits at every internal slot");
      // In a complete tree the slot number alone tells splits from leaves, so no flag is stored.
      if (!layout.complete) out_.write_bit(n.is_leaf());
      write_node_body(n, tree.categories);
      out_.pad_to(at + internal);
      if (!n.is_leaf()) {
        queue_.emplace_back(static_cast<std::uint32_t>(n.left), 2 * slot + 1);
        queue_.emplace_back(static_cast<std::uint32_t>(n.right), 2 * slot + 2);
      }
    } else {
      TARNVELDE_ASSERT(n.is_leaf(), "a heap tree's leaf slots hold leaves");
      // Leaf slots are only as wide as a leaf index, so they are addressed from their own base.
      const std::uint64_t at = leaf_area + (slot - first_leaf) * widths_.leaf_index;
      out_.pad_to(at);
      write_node_body(n, tree.categories);
    }
  }
  // Fills empty leaf slots after the last occupied one, so the area always has its full 2^depth
  // leaf slots.
  out_.pad_to(leaf_area + (first_leaf + 1) * widths_.leaf_index);
}

}  // namespace tarnvelde::model::compact::detail
