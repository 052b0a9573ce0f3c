#pragma once
// The regression tree: nodes in one array with node 0 as the root, children
// appended in pairs, categorical split runs in the tree's own category array,
// and optional leaf vectors or linear leaves beside the nodes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tree/linear.hpp"
#include "tree/node.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::tree {

// The split handed to RegTree::expand_node: a numeric threshold, or the
// categories that go left (any order, duplicates allowed).
struct SplitRule {
  std::variant<float, std::vector<std::uint32_t>> condition;
  std::uint32_t split_feature = 0;
  bool default_left = true;

  static SplitRule numeric(std::uint32_t feature, float threshold, bool default_left) {
    return SplitRule{threshold, feature, default_left};
  }
  static SplitRule categorical(std::uint32_t feature, std::vector<std::uint32_t> left_categories,
                               bool default_left) {
    return SplitRule{std::move(left_categories), feature, default_left};
  }
};

struct RegTree {
  std::vector<Node> nodes;                // node 0 is the root; never empty
  std::vector<std::uint32_t> categories;  // runs of the categorical splits
  std::size_t size_leaf_vector = 0;       // 0 for scalar leaves, >= 2 for vector leaves
  std::vector<float> leaf_vectors;        // size_leaf_vector values per node, node-major
  std::optional<LinearLeaves> linear;     // never together with vector leaves

  // A fresh leaf as appended by expand_node.
  static Node leaf_node(float value, float hess) noexcept {
    Node n;
    n.leaf_value = value;
    n.sum_hess = hess;
    return n;
  }

  // A tree of one root leaf with value 0 and cover `root_hess`.
  static RegTree single_leaf(float root_hess, std::size_t size_leaf_vector = 0);

  // Turns leaf `node` into a split and appends its two children as leaves;
  // returns their ids (n, n + 1), n being the node count before the call.
  std::pair<std::uint32_t, std::uint32_t> expand_node(std::size_t node, const SplitRule& rule,
                                                      float left_value, float left_hess,
                                                      float right_value, float right_hess);

  // Whether the tree satisfies every structural invariant for a model with
  // `n_features` features (the check applied to loaded trees).
  bool validate(std::size_t n_features) const;

  // Multiplies every leaf output (values, leaf vectors, linear models) by `factor`.
  void scale_leaves(float factor);

  // Cover-weighted mean leaf value of the subtree under `node`, in f64.
  double node_mean(std::size_t node) const;

  // Adds weight x the cover-weighted mean output of the subtree under `node`,
  // per output, into `acc`.
  void add_node_mean(std::size_t node, double weight, std::span<double> acc) const;

  // Rebuilds the subtree of `source` under `source_node` beneath leaf
  // `target`, scaling its leaf values by `factor` (numeric splits and scalar
  // leaves only).
  void graft_subtree(std::size_t target, const RegTree& source, std::size_t source_node,
                     float factor);

  // ---- walks (walk.cpp) ----

  // The leaf reached by DMatrix row `row`.
  std::uint32_t leaf_of(const data::DMatrix& matrix, std::size_t row) const;
  // The leaf reached by a row given as values, one per feature (NaN missing).
  std::uint32_t leaf_of_values(std::span<const float> values) const;

  // The tree's output for a row: its leaf's value, or the linear leaf's.
  float predict_row(const data::DMatrix& matrix, std::size_t row) const;
  float predict_values(std::span<const float> values) const;
  // Adds the leaf's output (scalar into entry 0, or the leaf vector) into `out`.
  void add_row_output(const data::DMatrix& matrix, std::size_t row, std::span<float> out) const;
  // predict_row for every row of the matrix.
  std::vector<float> predict_rows(const data::DMatrix& matrix) const;
};

// Whether the tree has a split node at depth `limit` or deeper, i.e. a leaf
// deeper than `limit` (root at depth 0). Walked with an explicit stack.
bool tree_deeper_than(const RegTree& tree, std::size_t limit);

// Whether some tree of `trees` has a leaf deeper than `limit`; a limit of 0
// means no limit. Elements may be trees or pointer-like handles to trees.
template <class Trees>
bool any_tree_deeper_than(const Trees& trees, std::size_t limit) {
  if (limit == 0) return false;
  for (const auto& t : trees) {
    if constexpr (requires { t.nodes; }) {
      if (tree_deeper_than(t, limit)) return true;
    } else {
      if (tree_deeper_than(*t, limit)) return true;
    }
  }
  return false;
}

}  // namespace tarnvelde::tree
