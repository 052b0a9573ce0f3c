#pragma once
// Linear leaves of a finished tree: in every leaf, a hessian-weighted
// least-squares model on the numeric features split on along the leaf's
// path, with a ridge term on the coefficients, solved by Gaussian elimination
// with full pivoting. A leaf whose problem is underdetermined or singular
// keeps its constant value. Also the learning-rate scaling that closes a
// boosting round's tree.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "objective/gradient.hpp"
#include "tree/node.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::tree {

// Coefficients of at most this magnitude (1e-35 rounded to f32) are dropped
// from a fitted leaf.
inline constexpr double kLinearCoefficientFloor = static_cast<double>(1e-35f);

// One term of a leaf's linear model.
struct LinearTerm {
  std::uint32_t feature = 0;
  double coefficient = 0.0;
  friend bool operator==(const LinearTerm&, const LinearTerm&) = default;
};

// The linear model of one node: intercept plus terms, features ascending.
struct LinearLeafFit {
  double intercept = 0.0;
  std::vector<LinearTerm> terms;
  friend bool operator==(const LinearLeafFit&, const LinearLeafFit&) = default;
};

// The rows of one node as the tree builder kept them.
struct LeafRowsView {
  std::uint64_t node_id = 0;
  std::span<const std::uint32_t> rows;
};

// Views over any list of entries with `node_id` and a contiguous `rows`
// (such as the builder's kept leaf rows).
template <class Entries>
std::vector<LeafRowsView> leaf_rows_views(const Entries& entries) {
  std::vector<LeafRowsView> out;
  out.reserve(std::size(entries));
  for (const auto& e : entries)
    out.push_back(LeafRowsView{static_cast<std::uint64_t>(e.node_id),
                               std::span<const std::uint32_t>(e.rows)});
  return out;
}

// Per node: for a leaf, the numeric features split on along its path from
// the root, ascending and without duplicates; empty for split nodes and for
// nodes the root does not reach. Categorical splits and features whose type
// byte is non-zero add nothing; a feature beyond `feature_types` is numeric.
std::vector<std::vector<std::uint32_t>> leaf_path_features(
    std::span<const Node> nodes, std::span<const std::uint8_t> feature_types);

// One leaf's fit on the path features `features` (ascending) over `rows` in
// list order, the gradient pair of row r being gradients[r]. Rows at or
// beyond the matrix's row count, and rows with a path feature missing or
// outside the columns, take no part. Nothing when no more rows are kept than
// there are features, or when the system is singular or its solution not
// finite.
std::optional<LinearLeafFit> fit_leaf_linear_model(
    std::span<const std::uint32_t> features, std::span<const std::uint32_t> rows,
    const data::DMatrix& matrix, std::span<const objective::GradientPair> gradients,
    double ridge);

// What every node's fit reads, all indexed by node id.
struct LinearFitInputs {
  const RegTree& tree;
  std::span<const std::vector<std::uint32_t>> path_features;
  std::span<const std::span<const std::uint32_t>> node_rows;
  const data::DMatrix& matrix;
  std::span<const objective::GradientPair> gradients;
  double ridge = 0.0;
};

// The model of node `node`: a split node gets intercept 0 and no terms; a
// leaf its fit, or, when there is none, its leaf value as intercept.
LinearLeafFit linear_model_of_node(const LinearFitInputs& inputs, std::size_t node);

// Fits the linear leaves of `tree` and replaces any it had. The rows of each
// node come from `leaf_rows` when it is not empty (nodes without an entry
// have no rows); otherwise every row of `sampled_rows` is walked down the
// tree and appended to its leaf's rows in sampled order. The nodes are
// fitted in parallel on the pool; the result does not depend on the worker
// count.
//
// The caller fits linear leaves only from the second boosting round on; a
// tree of a single node is left as it is (it never gets linear leaves).
void fit_linear_leaves(RegTree& tree, std::span<const LeafRowsView> leaf_rows,
                       std::span<const std::uint32_t> sampled_rows, const data::DMatrix& matrix,
                       std::span<const objective::GradientPair> gradients, double linear_lambda);

// The factor a round's tree output is multiplied by: f32(eta) / f32(npt),
// divided in f32.
float tree_output_scale(double eta, std::uint64_t num_parallel_tree) noexcept;

// Multiplies the tree's output by tree_output_scale: leaf values and leaf
// vectors in f32, linear intercepts and coefficients by the factor widened to
// f64; split nodes are untouched.
void scale_tree_output(RegTree& tree, double eta, std::uint64_t num_parallel_tree);

}  // namespace tarnvelde::tree
