/*
 * Turns the leaves that training rows reach into a sparse kernel: two rows are similar by the
 * summed weight of the leaves they share. Building numbers the leaves of all trees in one
 * sequence, counts the rows in each, checks those counts against the model, then stores weights
 * and per-leaf row lists. Adding a kernel row afterwards walks one leaf list per tree, found from
 * stored leaves for a training row or from node indices for a query row.
 */
#include "inference/kernel.hpp"

#include <limits>

#include "data/alloc.hpp"
#include "error/internal.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::inference {

namespace {

// Marks split nodes in the node-to-leaf table; leaf numbers must stay below it.
constexpr std::uint32_t kSplitNode = std::numeric_limits<std::uint32_t>::max();

}  // namespace

Result<LeafKernel> LeafKernel::build(std::span<const tree::RegTree> trees, std::span<const std::uint32_t> node_ids,
                                     std::size_t n_rows, double c) {
  const std::size_t t_count = trees.size();
  TARNVELDE_ASSERT(node_ids.size() == n_rows * t_count, "leaf kernel: node id table of the wrong size");
  LeafKernel k;
  k.n_rows_ = n_rows;
  k.n_trees_ = t_count;
  k.tree_offsets_.reserve(t_count + 1);
  std::uint32_t leaves = 0;
  for (const tree::RegTree& t : trees) {
    k.tree_offsets_.push_back(k.node_leaf_.size());
    for (const tree::Node& nd : t.nodes) k.node_leaf_.push_back(nd.is_leaf() ? leaves++ : kSplitNode);
  }
  // Closing entry, so that the bound of tree t is found at t + 1 for the last tree too.
  k.tree_offsets_.push_back(k.node_leaf_.size());

  const std::size_t cells = data::detail::alloc_product(n_rows, t_count);
  k.row_leaves_ = data::detail::alloc_vector<std::uint32_t>(cells, 0u);
  std::vector<std::uint64_t> counts(leaves, 0);
  for (std::size_t i = 0; i < n_rows; ++i) {
    for (std::size_t t = 0; t < t_count; ++t) {
      const std::uint64_t pos = k.tree_offsets_[t] + node_ids[i * t_count + t];
      TARNVELDE_ASSERT(pos < k.tree_offsets_[t + 1], "leaf kernel: node index beyond its tree");
      const std::uint32_t leaf = k.node_leaf_[pos];
      TARNVELDE_ASSERT(leaf != kSplitNode, "leaf kernel: a row ends at a split node");
      k.row_leaves_[i * t_count + t] = leaf;
      ++counts[leaf];
    }
  }

  // The stored cover is an f32: compared with the count rounded to f32, a
  // leaf of more than 2^24 rows is not refused for that rounding.
  for (std::size_t t = 0; t < t_count; ++t) {
    const auto& nodes = trees[t].nodes;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      if (!nodes[j].is_leaf()) continue;
      const std::uint64_t n = counts[k.node_leaf_[k.tree_offsets_[t] + j]];
      // Only a shortfall is refused: a cover of 40 with 25 rows fails, while 25 with 40 passes, as
      // a tree grown on a row sample can give.
      if (static_cast<double>(nodes[j].sum_hess) > static_cast<double>(static_cast<float>(n))) {
        return fail(Error::invalid_data(
            "train", text::cat("leaf ", j, " of tree ", t, " was grown on ", text::format_f32(nodes[j].sum_hess),
                               " rows but only ", n,
                               " of these rows reach it: pass the rows the model was trained on (or refit on)")));
      }
    }
  }

  k.leaf_weight_.assign(leaves, 0.0);
  for (std::uint32_t l = 0; l < leaves; ++l) {
    // With 3 rows, c = 1 and 2 trees the weight is 1 / ((3 + 1) * 2) = 0.125. Empty leaves keep 0,
    // which avoids dividing by zero when c is 0.
    if (counts[l] != 0)
      k.leaf_weight_[l] = 1.0 / ((static_cast<double>(counts[l]) + c) * static_cast<double>(t_count));
  }
  // Prefix sums: counts 2, 0, 3 give offsets 0, 2, 2, 5, so an empty leaf has an empty range.
  // Filling in row order keeps each leaf's list ascending.
  k.leaf_offsets_.assign(static_cast<std::size_t>(leaves) + 1, 0);
  for (std::uint32_t l = 0; l < leaves; ++l) k.leaf_offsets_[l + 1] = k.leaf_offsets_[l] + counts[l];
  k.leaf_rows_ = data::detail::alloc_vector<std::uint32_t>(cells, 0u);
  std::vector<std::uint64_t> cursor(k.leaf_offsets_.begin(), k.leaf_offsets_.end() - 1);
  for (std::size_t i = 0; i < n_rows; ++i)
    for (std::size_t t = 0; t < t_count; ++t)
      k.leaf_rows_[cursor[k.row_leaves_[i * t_count + t]]++] = static_cast<std::uint32_t>(i);
  return k;
}

// Adds to the buffer without clearing it, so a plain kernel row needs a zeroed one.
void LeafKernel::add_leaf(std::uint32_t leaf, std::span<double> out) const {
  const double w = leaf_weight_[leaf];
  const std::uint32_t* rows = leaf_rows_.data();
  double* o = out.data();
  for (std::uint64_t p = leaf_offsets_[leaf], e = leaf_offsets_[leaf + 1]; p < e; ++p) o[rows[p]] += w;
}

void LeafKernel::add_row(std::size_t i, std::span<double> out) const {
  TARNVELDE_ASSERT(i < n_rows_ && out.size() >= n_rows_, "leaf kernel: row or buffer out of range");
  for (std::size_t t = 0; t < n_trees_; ++t) add_leaf(row_leaves_[i * n_trees_ + t], out);
}

// Takes one node index per tree, in tree order and local to that tree. A query may land in a leaf
// that no training row reaches; that tree then adds nothing.
void LeafKernel::add_nodes(std::span<const std::uint32_t> nodes, std::span<double> out) const {
  TARNVELDE_ASSERT(nodes.size() >= n_trees_ && out.size() >= n_rows_, "leaf kernel: short node list or buffer");
  for (std::size_t t = 0; t < n_trees_; ++t) {
    const std::uint64_t pos = tree_offsets_[t] + nodes[t];
    TARNVELDE_ASSERT(pos < tree_offsets_[t + 1], "leaf kernel: node index beyond its tree");
    const std::uint32_t leaf = node_leaf_[pos];
    TARNVELDE_ASSERT(leaf != kSplitNode, "leaf kernel: a row ends at a split node");
    add_leaf(leaf, out);
  }
}

}  // namespace tarnvelde::inference
