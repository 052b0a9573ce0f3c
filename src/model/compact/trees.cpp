// The tree index of a compact model, the in-place node decoder and the
// reference checks of every reachable node.

#include <array>

#include "model/compact/decode_steps.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model::compact {

namespace {

Error tree_error(std::size_t t, std::string_view what) { return compact_model_error(text::cat("tree ", t, ": ", what)); }

}  // namespace

// Finds where each tree starts and how wide its nodes are, without decoding any node. Trees follow
// one another directly, so each size must be worked out to reach the next tree. References inside
// the nodes are left to validate_tree.
Result<std::vector<CompactTreeEntry>> index_compact_trees(BitReader& reader, const CompactHeader& header,
                                                          const CompactWidths& widths) {
  const std::uint32_t s = widths.split_payload();
  const std::uint32_t leaf_bits = widths.leaf_index;
  std::vector<CompactTreeEntry> trees;
  trees.reserve(header.n_trees);
  for (std::uint32_t t = 0; t < header.n_trees; ++t) {
    auto layout = reader.read_bit();
    if (!layout) return fail(std::move(layout.error()));
    CompactTreeEntry e;
    u128 size = 0;
    if (*layout) {
      e.layout = TreeLayout::Preorder;
      auto stored = reader.read_bits(header.preorder_count_bits);
      if (!stored) return fail(std::move(stored.error()));
      // The count is stored less one; the overflow value is refused before one is added.
      if (*stored == kPreorderCountOverflow) return fail(compact_model_error("preorder node count overflow"));
      e.node_count = *stored + 1;
      e.child_bits = bitlen(e.node_count - 1);
      // A node is one leaf flag plus the wider of its two forms, so all nodes of a tree have equal
      // width and node i is found by multiplication. With 5 nodes, a 10-bit payload and 6-bit leaf
      // indexes, child_bits is 3, a node takes 1 + 13 = 14 bits and the tree 70.
      e.node_bits = 1 + std::max(s + e.child_bits, leaf_bits);
      size = static_cast<u128>(e.node_count) * e.node_bits;
    } else {
      e.layout = TreeLayout::Heap;
      auto depth = reader.read_bits(header.heap_depth_bits);
      if (!depth) return fail(std::move(depth.error()));
      // The limit also sizes the fixed stack in validate_tree.
      if (*depth > kMaxHeapDepth) return fail(compact_model_error(text::cat("heap tree deeper than ", kMaxHeapDepth)));
      auto complete = reader.read_bit();
      if (!complete) return fail(std::move(complete.error()));
      e.depth = *depth;
      e.complete = *complete;
      // In a complete tree every slot above the bottom level is a split, so no leaf flag is
      // stored.
      e.node_bits = e.complete ? s : 1 + std::max(s, leaf_bits);
      e.first_leaf_slot = (1u << e.depth) - 1;
      // Split slots come first, then the bottom level of bare leaf indexes. A complete tree of
      // depth 3 with 10-bit payloads and 6-bit leaf indexes takes 7 x 10 + 8 x 6 = 118 bits.
      size = static_cast<u128>(e.first_leaf_slot) * e.node_bits + (static_cast<u128>(1) << e.depth) * leaf_bits;
    }
    // Compared in 128 bits, before the narrowing cast and the skip, so a huge product cannot wrap
    // and pass.
    if (size > reader.remaining()) return fail(compact_model_error("truncated tree"));
    e.position = reader.position();
    if (e.layout == TreeLayout::Heap) e.leaf_area = e.position + std::uint64_t{e.first_leaf_slot} * e.node_bits;
    reader.skip(static_cast<std::uint64_t>(size));
    trees.push_back(e);
  }
  const std::uint64_t rest = reader.remaining();
  // Up to seven zero bits may remain, enough to fill the last byte. The length test comes first,
  // so the load reads fewer than eight bits.
  if (rest > 7 || (rest > 0 && load_field(reader.buffer().data(), reader.position(), static_cast<unsigned>(rest)) != 0)) {
    return fail(compact_model_error("trailing data after the last tree"));
  }
  return trees;
}

// Decodes one node in place, without range checks. The index is a node number in preorder and a
// slot number in a heap, where the caller must set is_leaf_slot for slots from first_leaf_slot on;
// preorder ignores that flag.
DecodedNode CompactModel::node(const CompactTreeEntry& tree, std::uint64_t index, bool is_leaf_slot) const noexcept {
  const std::uint8_t* buf = buffer_.data();
  DecodedNode n;
  std::uint64_t p = 0;
  if (tree.layout == TreeLayout::Preorder) {
    p = tree.position + index * tree.node_bits;
  } else if (is_leaf_slot) {
    n.leaf = true;
    n.leaf_index = load_field(buf, tree.leaf_area + (index - tree.first_leaf_slot) * widths_.leaf_index, widths_.leaf_index);
    return n;
  } else {
    p = tree.position + index * tree.node_bits;
    if (tree.complete) goto payload;
  }
  if (load_word(buf, p) & 1) {
    n.leaf = true;
    n.leaf_index = load_field(buf, p + 1, widths_.leaf_index);
    return n;
  }
  ++p;
payload:
  n.feature_slot = load_field(buf, p, widths_.feature_slot);
  p += widths_.feature_slot;
  n.dictionary_index = load_field(buf, p, widths_.dictionary_index);
  p += widths_.dictionary_index;
  switch (mode_) {
    case DefaultDirectionMode::AllLeft:
      n.default_left = true;
      break;
    case DefaultDirectionMode::AllRight:
      n.default_left = false;
      break;
    case DefaultDirectionMode::PerSplit:
      // Only this mode stores a direction bit, so only here does p advance; otherwise the right
      // offset would be read one bit off.
      n.default_left = (load_word(buf, p) & 1) != 0;
      ++p;
      break;
  }
  if (tree.layout == TreeLayout::Preorder) n.right_offset = load_field(buf, p, tree.child_bits);
  return n;
}

// Checks what the walks rely on when they index tables by decoded references. Preorder and
// complete trees are checked node by node; other heaps only along reachable slots, since slots
// below an early leaf are never visited.
Status CompactModel::validate_tree(std::size_t t) const {
  const CompactTreeEntry& tree = trees_[t];
  const auto check = [&](const DecodedNode& n) -> Status {
    if (n.leaf) {
      if (n.leaf_index >= leaf_values_.size()) return fail(tree_error(t, "leaf reference out of range"));
      return {};
    }
    if (n.feature_slot >= dictionaries_.size()) return fail(tree_error(t, "feature reference out of range"));
    if (n.dictionary_index >= dictionaries_[n.feature_slot].size()) {
      return fail(tree_error(t, "threshold reference out of range"));
    }
    return {};
  };

  if (tree.layout == TreeLayout::Preorder) {
    const std::uint64_t count = tree.node_count;
    for (std::uint64_t i = 0; i < count; ++i) {
      const DecodedNode n = node(tree, i, false);
      if (auto s = check(n); !s) return s;
      // The left child is the next node, so the right one is at least two ahead. In a tree of 5
      // nodes, a split at node 2 can only have offset 2. Offsets that move forward also guarantee
      // that a walk ends.
      if (!n.leaf && (i + 1 >= count || n.right_offset < 2 || i + n.right_offset >= count)) {
        return fail(tree_error(t, "child outside the tree"));
      }
    }
    return {};
  }

  const std::uint64_t first_leaf = tree.first_leaf_slot;
  if (tree.complete) {
    // Slots of zero bits decode alike: one check stands for all of them.
    const std::uint64_t internal = widths_.split_payload() == 0 ? std::min<std::uint64_t>(first_leaf, 1) : first_leaf;
    for (std::uint64_t i = 0; i < internal; ++i) {
      if (auto s = check(node(tree, i, false)); !s) return s;
    }
    // first_leaf is 2^depth - 1, so the bottom level has first_leaf + 1 slots.
    const std::uint64_t leaves = widths_.leaf_index == 0 ? 1 : first_leaf + 1;
    for (std::uint64_t i = 0; i < leaves; ++i) {
      if (auto s = check(node(tree, first_leaf + i, true)); !s) return s;
    }
    return {};
  }

  // Depth-first from the root, right child first; a stack of at most
  // depth + 2 slots.
  std::array<std::uint64_t, 2 * (kMaxHeapDepth + 1)> stack{};
  std::size_t top = 0;
  stack[top++] = 0;
  while (top > 0) {
    const std::uint64_t i = stack[--top];
    const DecodedNode n = node(tree, i, i >= first_leaf);
    // Bottom slots decode as leaves, so no child number passes the last slot. At depth 2, slot 0
    // pushes 1 and 2, then slot 2 pushes 5 and 6, which are leaves; three entries are the most
    // held.
    if (!n.leaf) {
      stack[top++] = 2 * i + 1;
      stack[top++] = 2 * i + 2;
    }
    if (auto s = check(n); !s) return s;
  }
  return {};
}

}  // namespace tarnvelde::model::compact
