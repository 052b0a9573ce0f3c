#include "training/lockstep_walk.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "data/dmatrix.hpp"
#include "pool/pool.hpp"
#include "simd/mod.hpp"
#include "training/lockstep_walk_avx2.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::training {

namespace {

constexpr std::uint32_t kMissingLeft = 0x80000000u;
// Rows walked together: enough independent chains to hide a load's latency.
constexpr std::size_t kLanes = 16;
// Up to this depth every row takes exactly `depth` steps; deeper (lopsided)
// trees walk each row until it reaches a leaf.
constexpr std::size_t kLockstepMaxDepth = 16;

// The decision of the node-by-node walk: a missing value takes the stored
// side; a present value goes left when it is below the threshold, so a
// present NaN (possible only with a non-NaN marker) goes right.
template <bool NanMarker>
inline std::uint32_t next_node(const FlatNode& nd, const float* row, float marker) {
  const float v = row[nd.feature & ~kMissingLeft];
  const bool missing = NanMarker ? std::isnan(v) : v == marker;
  const bool left = missing ? (nd.feature & kMissingLeft) != 0 : nd.cond > v;
  return left ? nd.left : nd.right;
}

template <bool NanMarker>
void walk_rows(const FlatTree& t, const float* values, std::size_t n_cols, float marker, float* margins,
               std::size_t n_outputs, std::size_t group, std::size_t lo, std::size_t hi) {
  const FlatNode* nodes = t.nodes.data();
  const float* leaf = t.values.data();
  std::size_t r = lo;
  if (t.depth <= kLockstepMaxDepth) {
    for (; r + kLanes <= hi; r += kLanes) {
      const float* rows = values + r * n_cols;
      std::uint32_t id[kLanes] = {};
      for (std::size_t d = 0; d < t.depth; ++d) {
        for (std::size_t l = 0; l < kLanes; ++l) {
          id[l] = next_node<NanMarker>(nodes[id[l]], rows + l * n_cols, marker);
        }
      }
      for (std::size_t l = 0; l < kLanes; ++l) margins[(r + l) * n_outputs + group] += leaf[id[l]];
    }
  }
  for (; r < hi; ++r) {
    const float* row = values + r * n_cols;
    std::uint32_t id = 0;
    for (std::size_t d = 0; d < t.depth; ++d) {
      const std::uint32_t next = next_node<NanMarker>(nodes[id], row, marker);
      if (next == id) break;  // a leaf
      id = next;
    }
    margins[r * n_outputs + group] += leaf[id];
  }
}

}  // namespace

std::optional<FlatTree> flatten_numeric_tree(const tree::RegTree& tree, std::size_t n_cols) {
  const std::size_t n = tree.nodes.size();
  if (n == 0 || n > 0x7FFFFFFFu || tree.linear || tree.size_leaf_vector >= 2) return std::nullopt;
  FlatTree t;
  t.nodes.resize(n);
  t.values.assign(n, 0.0f);
  // Breadth-first from the root: every node must be reached exactly once,
  // which also rules out cycles; the depth of the last level is the depth.
  std::vector<std::uint32_t> depth_of(n, 0);
  std::vector<bool> seen(n, false);
  std::vector<std::uint32_t> queue;
  queue.reserve(n);
  queue.push_back(0);
  seen[0] = true;
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const std::uint32_t id = queue[q];
    const tree::Node& nd = tree.nodes[id];
    if (nd.is_leaf()) {
      t.nodes[id] = FlatNode{0, 0.0f, id, id};
      t.values[id] = nd.leaf_value;
      if (depth_of[id] > t.depth) t.depth = depth_of[id];
      continue;
    }
    if (nd.is_categorical || nd.split_feature >= n_cols || nd.split_feature >= kMissingLeft) return std::nullopt;
    const auto left = static_cast<std::uint32_t>(nd.left);
    const auto right = static_cast<std::uint32_t>(nd.right);
    if (nd.left < 0 || nd.right < 0 || left >= n || right >= n || seen[left] || seen[right] || left == right)
      return std::nullopt;
    seen[left] = seen[right] = true;
    depth_of[left] = depth_of[right] = depth_of[id] + 1;
    queue.push_back(left);
    queue.push_back(right);
    t.nodes[id] = FlatNode{nd.split_feature | (nd.default_left ? kMissingLeft : 0u), nd.split_cond, left, right};
  }
  return t;
}

std::optional<HeapTree> heap_tree(const FlatTree& flat) {
  const std::size_t depth = flat.depth;
  if (depth > kHeapMaxDepth || flat.nodes.empty()) return std::nullopt;
  const std::size_t internal = (std::size_t{1} << depth) - 1;
  HeapTree t;
  t.depth = depth;
  const std::size_t slots = internal < kHeapPadSlots ? kHeapPadSlots : internal;
  t.words.assign(slots, 0);
  t.thresholds.assign(slots, 0.0f);
  t.leaves.assign(internal + 1, 0.0f);
  // The flattened node at each slot of the current level, level by level; a
  // leaf stands in for both of its children.
  std::vector<std::uint32_t> level{0};
  std::vector<std::uint32_t> next;
  for (std::size_t d = 0; d < depth; ++d) {
    next.clear();
    const std::size_t first = (std::size_t{1} << d) - 1;
    for (std::size_t i = 0; i < level.size(); ++i) {
      const std::uint32_t id = level[i];
      const FlatNode& nd = flat.nodes[id];
      if (nd.left == id) {  // a leaf: a stand-in split, both sides this leaf
        next.push_back(id);
        next.push_back(id);
        continue;
      }
      t.words[first + i] = nd.feature;
      t.thresholds[first + i] = nd.cond;
      next.push_back(nd.left);
      next.push_back(nd.right);
    }
    level.swap(next);
  }
  for (std::size_t i = 0; i < level.size(); ++i) t.leaves[i] = flat.values[level[i]];
  return t;
}

bool add_tree_lockstep(const tree::RegTree& tree, const data::DMatrix& matrix, std::span<float> margins,
                       std::size_t n_outputs, std::size_t group, std::size_t serial_rows, std::size_t piece_rows) {
  if (!matrix.is_dense()) return false;
  const std::size_t n_cols = matrix.n_cols();
  std::optional<FlatTree> flat = flatten_numeric_tree(tree, n_cols);
  if (!flat) return false;
  const std::size_t n = matrix.n_rows();
  const float* values = matrix.dense_values().data();
  const float marker = matrix.missing_rule().marker;
  float* out = margins.data();
  const bool nan_marker = std::isnan(marker);
  // The vector walk over the heap form where the processor and the tree
  // allow it; the rows it leaves (fewer than kHeapWalkRows per piece) and
  // every other tree take the scalar walk.
  std::optional<HeapTree> heap;
  if (n >= kHeapWalkRows && n_cols <= kHeapWalkMaxCols && simd::cpu_has_avx2_fma()) heap = heap_tree(*flat);
  auto body = [&](std::size_t lo, std::size_t hi) {
    if (heap) lo = walk_heap_avx2(*heap, values, n_cols, nan_marker, marker, out, n_outputs, group, lo, hi);
    if (nan_marker) {
      walk_rows<true>(*flat, values, n_cols, marker, out, n_outputs, group, lo, hi);
    } else {
      walk_rows<false>(*flat, values, n_cols, marker, out, n_outputs, group, lo, hi);
    }
  };
  if (n < serial_rows || pool::current_num_threads() <= 1) {
    body(0, n);
  } else {
    pool::for_range(0, n, piece_rows, body);
  }
  return true;
}

}  // namespace tarnvelde::training
