/*
 * Sends rows down a tree to their leaves and turns the leaves into outputs. One walk template
 * takes the value lookup as a callable, so matrix rows and plain value slices follow the same
 * split decisions. The batch functions run on the pool, and each entry is written only from its
 * own row, so the order in which pieces finish does not matter. update_row_positions differs in
 * that it moves a row at most one level per call.
 */
#include "tree/walk.hpp"

#include <algorithm>
#include <cmath>

#include "data/dmatrix.hpp"
#include "pool/pool.hpp"

namespace tarnvelde::tree {

namespace {

// These sizes are handed to pool::for_range. Each row is computed independently of the others, so
// changing them does not change a result.
constexpr std::size_t kPredictPiece = 1024;
constexpr std::size_t kLeafPiece = 1024;
constexpr std::size_t kLinearFitPiece = 4096;
constexpr std::size_t kPositionPiece = 4096;

// The next node from split `nd` given the row's value (nothing when missing).
inline std::size_t step(const RegTree& t, const Node& nd, std::optional<float> value) {
  // Meant for split nodes only: a leaf's link of -1 would turn into 4294967295 and fail the index
  // check.
  const std::int32_t next = Node::goes_left(t.categories, nd, value) ? nd.left : nd.right;
  const auto u = static_cast<std::size_t>(static_cast<std::uint32_t>(next));
  error::check_index(u, t.nodes.size());
  return u;
}

// Calls value_of once for each split on the path, with the feature id; it must return nothing for
// a missing value so that default_left applies.
template <class ValueOf>
inline std::uint32_t walk(const RegTree& t, ValueOf&& value_of) {
  error::check_index(0, t.nodes.size());
  std::size_t id = 0;
  // A valid tree is acyclic; the bound only stops a walk over a broken one.
  for (std::size_t steps = 0; !t.nodes[id].is_leaf(); ++steps) {
    // A path in a sound tree meets no node twice, so it ends in fewer steps than there are nodes.
    TARNVELDE_ASSERT(steps < t.nodes.size(), "tree walk does not reach a leaf");
    const Node& nd = t.nodes[id];
    id = step(t, nd, value_of(nd.split_feature));
  }
  return static_cast<std::uint32_t>(id);
}

inline std::optional<float> slice_value(std::span<const float> values, std::uint32_t f) {
  error::check_index(f, values.size());
  const float v = values[f];
  // NaN stands for missing in a slice. Passed on as a present value, it would go right at every
  // numeric split and ignore default_left.
  if (std::isnan(v)) return std::nullopt;
  return v;
}

}  // namespace

std::uint32_t RegTree::leaf_of(const data::DMatrix& matrix, std::size_t row) const {
  return walk(*this, [&](std::uint32_t f) { return matrix.is_present(row, f); });
}

std::uint32_t RegTree::leaf_of_values(std::span<const float> values) const {
  return walk(*this, [&](std::uint32_t f) { return slice_value(values, f); });
}

float RegTree::predict_row(const data::DMatrix& matrix, std::size_t row) const {
  const std::uint32_t leaf = leaf_of(matrix, row);
  const float value = nodes[leaf].leaf_value;
  if (!linear) return value;
  // The linear model is looked up by leaf id and reads its features through the same lookup as the
  // walk.
  return linear->evaluate(leaf, value, [&](std::uint32_t f) { return matrix.is_present(row, f); });
}

float RegTree::predict_values(std::span<const float> values) const {
  const std::uint32_t leaf = leaf_of_values(values);
  const float value = nodes[leaf].leaf_value;
  if (!linear) return value;
  return linear->evaluate(leaf, value, [&](std::uint32_t f) { return slice_value(values, f); });
}

void RegTree::add_row_output(const data::DMatrix& matrix, std::size_t row,
                             std::span<float> out) const {
  if (out.empty()) return;
  const std::uint32_t leaf = leaf_of(matrix, row);
  const std::size_t s = size_leaf_vector;
  if (s < 2) {
    out[0] += nodes[leaf].leaf_value;
    return;
  }
  TARNVELDE_ASSERT((static_cast<std::size_t>(leaf) + 1) * s <= leaf_vectors.size(),
                   "leaf vector outside its array");
  const float* v = leaf_vectors.data() + static_cast<std::size_t>(leaf) * s;
  // An output span shorter than the leaf vector takes only the first entries; a longer one keeps
  // its tail unchanged.
  const std::size_t n = std::min(s, out.size());
  for (std::size_t k = 0; k < n; ++k) out[k] += v[k];
}

std::vector<float> RegTree::predict_rows(const data::DMatrix& matrix) const {
  std::vector<float> out(matrix.n_rows());
  pool::for_range(0, out.size(), kPredictPiece, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) out[r] = predict_row(matrix, r);
  });
  return out;
}

std::vector<std::size_t> collect_leaf_indices(const RegTree& tree, const data::DMatrix& matrix,
                                              std::span<const std::uint32_t> rows) {
  std::vector<std::size_t> out(rows.size());
  pool::for_range(0, rows.size(), kLeafPiece, [&](std::size_t lo, std::size_t hi) {
    // Results follow the order of the list, not the row ids: for rows {7, 2}, out[0] is the leaf
    // of row 7.
    for (std::size_t i = lo; i < hi; ++i) out[i] = tree.leaf_of(matrix, rows[i]);
  });
  return out;
}

std::vector<std::uint32_t> collect_leaf_indices_for_linear_fit(
    const RegTree& tree, const data::DMatrix& matrix, std::span<const std::uint32_t> rows) {
  std::vector<std::uint32_t> out(rows.size());
  pool::for_range(0, rows.size(), kLinearFitPiece, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = tree.leaf_of(matrix, rows[i]);
  });
  return out;
}

void update_row_positions(const RegTree& tree, const data::DMatrix& matrix,
                          std::span<std::int32_t> positions) {
  pool::for_range(0, positions.size(), kPositionPiece, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      const std::int32_t pos = positions[r];
      // Negative positions mark rows to skip and are left exactly as they are.
      if (pos < 0) continue;
      const auto id = static_cast<std::size_t>(pos);
      error::check_index(id, tree.nodes.size());
      const Node& nd = tree.nodes[id];
      if (nd.is_leaf()) continue;
      // A row at a root with children 1 and 2 moves to one of them and stops there, even if that
      // child is itself a split. Rows already on a leaf stay put, so repeated calls do no harm to
      // them.
      positions[r] = static_cast<std::int32_t>(step(tree, nd, matrix.is_present(r, nd.split_feature)));
    }
  });
}

}  // namespace tarnvelde::tree
