#pragma once
// Adding one tree's output to the margins of a dense matrix by walking
// sixteen rows at a time in lockstep over a flattened copy of the tree: the
// rows' walks are independent chains, so their loads overlap instead of
// waiting on one another, and no step goes through the matrix's generic
// cell access. Each row reaches the leaf the node-by-node walk reaches and
// receives the same single f32 addition, so margins are unchanged bit for
// bit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnvelde::data {
class DMatrix;
}
namespace tarnvelde::tree {
struct RegTree;
}

namespace tarnvelde::training {

// One node of a flattened tree. `feature` carries the missing-value side in
// its top bit (set: missing goes left); a leaf points to itself through both
// children, so steps past a leaf stay on it.
struct FlatNode {
  std::uint32_t feature;
  float cond;
  std::uint32_t left;
  std::uint32_t right;
};

struct FlatTree {
  std::vector<FlatNode> nodes;
  std::vector<float> values;  // leaf values by node (0 in splits)
  std::size_t depth = 0;      // edges on the longest root-to-leaf path
};

// The flattened form of a tree with scalar leaves, numeric splits only and
// split features below n_cols (and below 2^31), every node reachable once
// from the root; nothing for any other tree (linear or vector leaves,
// categorical splits, a broken structure), which the generic walk handles.
std::optional<FlatTree> flatten_numeric_tree(const tree::RegTree& tree, std::size_t n_cols);

// The flattened tree as a complete binary tree in heap order (slot s has
// children 2s + 1 and 2s + 2) for the vector walk: a leaf above the last
// level becomes a split on column 0 whose every descendant leaf slot holds
// its value, so each row takes exactly `depth` steps and ends on the value
// the flattened walk gives it.
struct HeapTree {
  // Per internal slot, padded with zeros to at least kHeapPadSlots slots:
  // the column | missing-left bit, and the threshold.
  std::vector<std::uint32_t> words;
  std::vector<float> thresholds;
  std::vector<float> leaves;  // 2^depth leaf slots
  std::size_t depth = 0;
};

// Slots every heap form holds at least: the first four levels, and room to
// read eight slots from the start of each of them.
inline constexpr std::size_t kHeapPadSlots = 16;

// Deepest tree given a heap form (2^12 leaf slots, 48 KiB).
inline constexpr std::size_t kHeapMaxDepth = 12;

// The heap form of a flattened tree, or nothing past kHeapMaxDepth.
std::optional<HeapTree> heap_tree(const FlatTree& flat);

// Adds the tree's leaf value to margins[r * n_outputs + group] for every
// row r of the dense `matrix`, on the pool above `serial_rows` rows. Returns
// false, changing nothing, when the matrix is not dense or the tree has no
// flattened form.
bool add_tree_lockstep(const tree::RegTree& tree, const data::DMatrix& matrix, std::span<float> margins,
                       std::size_t n_outputs, std::size_t group, std::size_t serial_rows, std::size_t piece_rows);

}  // namespace tarnvelde::training
