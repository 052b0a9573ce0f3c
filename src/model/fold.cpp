// Per-row folds over the RegTrees themselves, for tree ranges with linear
// leaves (which the compact layout does not hold). The three folds share one
// walk and differ only in the weight a tree's value is multiplied by.

#include <optional>

#include "error/internal.hpp"
#include "model/model.hpp"
#include "model/row_blocks.hpp"

namespace tarnvelde::model {

namespace {

// The leaf of `tree` reached by row `row`, values read through the source's
// missing rule.
std::size_t leaf_of(const tree::RegTree& tree, const data::RowSource& rows, std::size_t row) {
  const auto& nodes = tree.nodes;
  error::check_index(0, nodes.size());
  std::size_t id = 0;
  for (std::size_t steps = 0; !nodes[id].is_leaf(); ++steps) {
    TARNVELDE_ASSERT(steps < nodes.size(), "tree walk does not reach a leaf");
    const tree::Node& n = nodes[id];
    const bool left = tree::Node::goes_left(tree.categories, n, rows.value(row, n.split_feature));
    const std::int32_t next = left ? n.left : n.right;
    error::check_index(static_cast<std::size_t>(static_cast<std::uint32_t>(next)), nodes.size());
    id = static_cast<std::size_t>(next);
  }
  return id;
}

// The tree's raw output for the row: the leaf value, or the linear leaf's.
float tree_value(const tree::RegTree& tree, const data::RowSource& rows, std::size_t row) {
  const std::size_t leaf = leaf_of(tree, rows, row);
  const float constant = tree.nodes[leaf].leaf_value;
  if (!tree.linear) return constant;
  return tree.linear->evaluate(leaf, constant, [&](std::uint32_t f) { return rows.value(row, f); });
}

template <class WeightOf>
void fold(const FoldContext& c, std::size_t row, std::span<float> out, WeightOf&& weight_of) {
  const BoostedModel& model = *c.model;
  const auto& trees = model.trees();
  const bool vector = model.has_vector_leaves();
  TARNVELDE_ASSERT(model.num_parallel_tree > 0 && model.n_outputs > 0, "attempt to divide by zero");
  for (std::size_t t = c.begin; t < c.end; ++t) {
    error::check_index(t, trees.size());
    const float v = tree_value(trees[t], *c.rows, row);
    const std::size_t slot = vector ? 0 : model.output_of_tree(t);
    error::check_index(slot, out.size());
    out[slot] = weight_of(t, v) + out[slot];
  }
}

}  // namespace

void predict_rows_fold(const FoldContext& c, std::size_t row, std::span<float> out) {
  const BoostedModel& model = *c.model;
  fold(c, row, out, [&](std::size_t t, float v) { return model.tree_weight(t) * v; });
}

void predict_rows_fold_dart(const FoldContext& c, std::size_t row, std::span<float> out) {
  const BoostedModel& model = *c.model;
  fold(c, row, out, [&](std::size_t t, float v) {
    const float w = (t < c.dropped.size() && c.dropped[t] != 0) ? 0.0f : model.tree_weight(t);
    return w * v;
  });
}

void predict_rows_fold_unweighted(const FoldContext& c, std::size_t row, std::span<float> out) {
  fold(c, row, out, [](std::size_t, float v) { return v; });
}

}  // namespace tarnvelde::model
