#pragma once
// Small hand-made models for the model-record tests.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/model.hpp"
#include "objective/choice.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::testing {

inline objective::ObjectiveSpec squared_error() {
  return objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::SquaredError, 1.0);
}

// A stump on `feature` whose right leaf holds `value` (the left one -value),
// so a tree can be recognised after copying.
inline tree::RegTree stump(float value, std::uint32_t feature = 0) {
  tree::RegTree t = tree::RegTree::single_leaf(2.0f);
  t.expand_node(0, tree::SplitRule::numeric(feature, 0.5f, true), -value, 1.0f, value, 1.0f);
  return t;
}

// A categorical stump: categories {1, 3} go left.
inline tree::RegTree categorical_stump(std::uint32_t feature) {
  tree::RegTree t = tree::RegTree::single_leaf(2.0f);
  t.expand_node(0, tree::SplitRule::categorical(feature, {1, 3}, true), 1.0f, 1.0f, -1.0f, 1.0f);
  return t;
}

// A one-leaf tree with a leaf vector of `size` values.
inline tree::RegTree vector_leaf(std::size_t size) { return tree::RegTree::single_leaf(1.0f, size); }

// A squared-error model of `n_trees` stumps (tree i has value i) with
// `n_outputs` outputs (and as many targets), `npt` parallel trees, two
// features and base_score 0.5 everywhere. No weight list.
inline model::BoostedModel scalar_model(std::size_t n_trees, std::uint64_t n_outputs = 1, std::uint64_t npt = 1) {
  model::BoostedModel m(squared_error(), 0.0);
  m.n_features = 2;
  m.n_outputs = n_outputs;
  m.n_targets = n_outputs;
  m.num_parallel_tree = npt;
  m.base_score.assign(n_outputs, 0.5f);
  std::vector<tree::RegTree> trees;
  for (std::size_t i = 0; i < n_trees; ++i) trees.push_back(stump(static_cast<float>(i)));
  m.set_trees(std::move(trees));
  return m;
}

// A linear-booster model of two features and one output.
inline model::BoostedModel linear_model() {
  model::BoostedModel m(squared_error(), 0.0);
  m.n_features = 2;
  m.base_score = {0.5f};
  m.linear = model::LinearModel{{0.25f, -0.5f}, {0.125f}};
  return m;
}

// The leaf value that identifies a stump() copy.
inline float stump_value(const tree::RegTree& t) { return t.nodes.at(2).leaf_value; }

}  // namespace tarnvelde::testing
