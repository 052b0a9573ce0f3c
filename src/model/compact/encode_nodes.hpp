#pragma once
// Writes the kept trees' nodes into the compact bit stream: a preorder tree
// as fixed-size nodes with right-child offsets, a heap tree as its internal
// slots then its leaf slots, unoccupied slots all zero. The scratch lists
// (preorder order, preorder positions, the breadth-first queue) are reused
// from tree to tree.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "model/compact/bit_writer.hpp"
#include "model/compact/encode_layout.hpp"
#include "model/compact/encode_tables.hpp"
#include "model/compact/format.hpp"
#include "tree/node.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::model::compact::detail {

class NodeWriter {
 public:
  NodeWriter(const EncodeTables& tables, const CompactWidths& widths, DefaultDirectionMode mode, BitWriter& out)
      : tables_(tables), widths_(widths), mode_(mode), out_(out) {}

  // One node's body: a leaf's table position, or a split's feature slot,
  // dictionary index and (PerSplit mode) default-left bit.
  void write_node_body(const tree::Node& node, std::span<const std::uint32_t> categories);

  // The layout bit, the node-count or depth field (and the complete flag),
  // then the nodes.
  void write_tree(const tree::RegTree& tree, const TreeLayoutChoice& layout, std::uint32_t heap_depth_bits,
                  std::uint32_t preorder_count_bits);

 private:
  void write_preorder(const tree::RegTree& tree, const TreeLayoutChoice& layout);
  void write_heap(const tree::RegTree& tree, const TreeLayoutChoice& layout);

  const EncodeTables& tables_;
  CompactWidths widths_;
  DefaultDirectionMode mode_;
  BitWriter& out_;
  std::vector<std::uint32_t> order_;                               // preorder node ids
  std::vector<std::uint32_t> position_;                            // node id -> preorder position
  std::vector<std::pair<std::uint32_t, std::uint32_t>> queue_;     // (node id, heap slot)
  std::vector<std::uint32_t> scratch_;                             // normalised category run
};

}  // namespace tarnvelde::model::compact::detail
