/*
 * Flattens the trees into per-output tables and accumulates each output's expected value as its
 * bias. A tree with scalar leaves gives one table, and a tree with vector leaves gives one per
 * output, so table indices need not match tree indices. Leaf values stay unweighted, with the
 * tree's weight kept beside the table, while the bias already includes it.
 */
#include "model/shap/tables.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "error/internal.hpp"
#include "model/model.hpp"

namespace tarnvelde::model::shap {

namespace {

constexpr float kFractionFloor = 1e-12f;

// Zero is accepted here; build_table and fraction handle it.
bool bad_cover(float c) { return std::isnan(c) || c < 0.0f; }

// The floor keeps a child without cover from getting a fraction of exactly zero.
float fraction(float part, float whole) {
  const float f = part / whole;
  return f < kFractionFloor ? kFractionFloor : f;
}

// One table of `tree`; leaf values from entry `slot` of the leaf vectors, or
// the scalar leaf values when `slot` is negative.
Result<TreeShapTable> build_table(const tree::RegTree& tree, long slot) {
  TreeShapTable table;
  table.nodes.resize(tree.nodes.size());
  const std::size_t n = tree.nodes.size();
  for (std::size_t i = 0; i < n; ++i) {
    const tree::Node& nd = tree.nodes[i];
    ShapNode& s = table.nodes[i];
    s.feature = nd.split_feature;
    s.condition = nd.split_cond;
    s.category_begin = nd.cat_begin;
    s.category_end = nd.cat_end;
    s.default_left = nd.default_left ? 1 : 0;
    s.categorical = nd.is_categorical ? 1 : 0;
    if (nd.is_leaf()) {
      if (slot < 0) {
        s.leaf_value = nd.leaf_value;
      } else {
        // Leaf vectors are stored by node: node 5 with vectors of length 3 and slot 2 reads entry
        // 17.
        const std::size_t at = i * tree.size_leaf_vector + static_cast<std::size_t>(slot);
        error::check_index(at, tree.leaf_vectors.size());
        s.leaf_value = tree.leaf_vectors[at];
      }
      continue;
    }
    error::check_index(static_cast<std::size_t>(nd.left), n);
    error::check_index(static_cast<std::size_t>(nd.right), n);
    // The children of a categorical split are swapped, so that the first child is the one for
    // categories outside the set.
    const std::int32_t first = nd.is_categorical ? nd.right : nd.left;
    const std::int32_t second = nd.is_categorical ? nd.left : nd.right;
    const float c = nd.sum_hess;
    const float c1 = tree.nodes[static_cast<std::size_t>(first)].sum_hess;
    const float c2 = tree.nodes[static_cast<std::size_t>(second)].sum_hess;
    if (bad_cover(c) || bad_cover(c1) || bad_cover(c2)) {
      return fail(Error::model_format("QuadratureTreeSHAP is undefined for trees with negative node cover"));
    }
    s.first_child = first;
    s.second_child = second;
    // A node without cover would divide zero by zero, so its children share the weight equally.
    if (c == 0.0f) {
      s.first_fraction = 0.5f;
      s.second_fraction = 0.5f;
    } else {
      s.first_fraction = fraction(c1, c);
      s.second_fraction = fraction(c2, c);
    }
    table.features.push_back(nd.split_feature);
  }
  std::sort(table.features.begin(), table.features.end());
  table.features.erase(std::unique(table.features.begin(), table.features.end()), table.features.end());
  table.categories = tree.categories;
  return table;
}

}  // namespace

// Takes the table's index before appending it, and appends the weight in the same call, so that
// tables[i] and weights[i] belong together. A mean of 0.5 with weight 0.2 adds 0.1 to the bias.
void ShapTables::push_table(TreeShapTable table, std::size_t output, double mean, float weight,
                            std::span<double> bias_acc) {
  error::check_index(output, per_output.size());
  per_output[output].push_back(tables.size());
  tables.push_back(std::move(table));
  bias_acc[output] = mean * static_cast<double>(weight) + bias_acc[output];
  weights.push_back(weight);
}

Result<ShapTables> prepare_tree_shap(const BoostedModel& model, std::span<const tree::RegTree> trees,
                                     std::size_t n_outputs) {
  ShapTables out;
  std::vector<double> acc(n_outputs, 0.0);
  out.per_output.resize(n_outputs);
  const bool weighted = model.has_tree_weights();
  const bool first_vector = model.has_vector_leaves();
  for (std::size_t h = 0; h < trees.size(); ++h) {
    const tree::RegTree& tree = trees[h];
    const float weight = weighted ? model.tree_weight(h) : 1.0f;
    if (tree.size_leaf_vector >= 2) {
      std::vector<double> means(n_outputs, 0.0);
      // Fills the mean of every output in one pass over the tree, before the per-output tables are
      // built.
      tree.add_node_mean(0, 1.0, means);
      for (std::size_t o = 0; o < n_outputs; ++o) {
        auto table = build_table(tree, static_cast<long>(o));
        if (!table) return fail(std::move(table.error()));
        out.push_table(std::move(*table), o, means[o], weight, acc);
      }
    } else {
      auto table = build_table(tree, -1);
      if (!table) return fail(std::move(table.error()));
      // In a model with vector leaves, a tree without a vector of at least two entries counts
      // towards output 0.
      const std::size_t o = first_vector ? 0 : model.output_of_tree(h);
      out.push_table(std::move(*table), o, tree.node_mean(0), weight, acc);
    }
  }
  out.bias.resize(n_outputs);
  // The bias is summed in f64 over all trees and rounded to f32 once, here.
  for (std::size_t o = 0; o < n_outputs; ++o) out.bias[o] = static_cast<float>(acc[o]);
  return out;
}

}  // namespace tarnvelde::model::shap
