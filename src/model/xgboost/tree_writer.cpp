/*
 * Turns RegTrees into the tree objects of an XGBoost document and makes weight-scaled copies of
 * trees. write_xgboost_tree tests the child layout, then hands either the tree itself or a
 * breadth-first copy to write_tree_as_numbered, which builds the arrays. In memory a categorical
 * split keeps its children in RegTree order, even in the renumbered copy; document_children and
 * the array loop each exchange them, so those two must stay in step. Broken trees trip assertions
 * or index checks instead of returning an error, so input has to be valid beforehand.
 */
#include "model/xgboost/tree_writer.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "error/internal.hpp"
#include "model/model.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model::xgboost {

namespace {

// An f32 entry: a JSON float, or null when it is not finite.
json::Value f32_entry(float v) {
  if (!std::isfinite(v)) return json::Value(nullptr);
  // Widening f32 to f64 is exact, so the UBJSON writer can narrow the entry back to the same
  // value.
  return json::Value(static_cast<double>(v));
}

json::Array reserved(std::size_t n) {
  json::Array a;
  a.reserve(n);
  return a;
}

// The children of split `nd` as the document names them: a categorical
// split's trade places (the document sends listed categories right).
std::pair<std::int32_t, std::int32_t> document_children(const tree::Node& nd) {
  return nd.is_categorical ? std::pair{nd.right, nd.left} : std::pair{nd.left, nd.right};
}

// Whether every split's document right child is its document left child + 1,
// the layout XGBoost's predictor walks.
bool siblings_adjacent(const tree::RegTree& tree) {
  for (const tree::Node& nd : tree.nodes) {
    if (nd.is_leaf()) continue;
    const auto [left, right] = document_children(nd);
    // The sum is taken in 64 bits so that left + 1 cannot overflow. A categorical split with
    // children 1 and 2 reads as (2, 1) here, and 1 != 3 sends the tree to breadth_first.
    if (static_cast<std::int64_t>(right) != static_cast<std::int64_t>(left) + 1) return false;
  }
  return true;
}

// A copy of `tree` with its nodes renumbered breadth-first, each split's
// document left child before its right one, so siblings sit side by side.
// Category runs stay in the tree's array (the writer emits them in node
// order); leaf vectors move with their nodes.
tree::RegTree breadth_first(const tree::RegTree& tree) {
  const std::size_t n = tree.nodes.size();
  TARNVELDE_ASSERT(!tree.linear, "linear-leaf trees have no XGBoost form");
  std::vector<std::uint32_t> order;  // old id of each new id
  order.reserve(n);
  std::vector<std::int32_t> new_id(n, -1);
  order.push_back(0);
  new_id[0] = 0;
  // `order` doubles as the queue: children are appended while the loop runs, so its size has to be
  // read again on each pass.
  for (std::size_t at = 0; at < order.size(); ++at) {
    const tree::Node& nd = tree.nodes[order[at]];
    if (nd.is_leaf()) continue;
    const auto [left, right] = document_children(nd);
    for (const std::int32_t child : {left, right}) {
      const auto c = static_cast<std::size_t>(child);
      error::check_index(c, n);
      // Refusing a second visit catches shared children and cycles, and keeps `order` from growing
      // past n entries.
      TARNVELDE_ASSERT(new_id[c] == -1, "a tree node is reached twice");
      new_id[c] = static_cast<std::int32_t>(order.size());
      order.push_back(static_cast<std::uint32_t>(c));
    }
  }
  // Without this check an unreachable node would silently be missing from the copy.
  TARNVELDE_ASSERT(order.size() == n, "a tree has nodes unreachable from its root");

  tree::RegTree out;
  out.categories = tree.categories;
  out.size_leaf_vector = tree.size_leaf_vector;
  out.nodes.reserve(n);
  for (const std::uint32_t old : order) {
    tree::Node nd = tree.nodes[old];
    if (!nd.is_leaf()) {
      // Only the ids change; left and right keep their RegTree meaning. For a categorical root
      // with left 1 and right 2, old node 2 is numbered first and becomes 1, old node 1 becomes 2,
      // and the copy holds left 2 and right 1, which the document shows as (1, 2).
      nd.left = new_id[static_cast<std::size_t>(nd.left)];
      nd.right = new_id[static_cast<std::size_t>(nd.right)];
    }
    out.nodes.push_back(nd);
  }
  const std::size_t k = tree.size_leaf_vector;
  if (k >= 2) {
    out.leaf_vectors.reserve(tree.leaf_vectors.size());
    for (const std::uint32_t old : order) {
      // Split nodes own a slot too, so the old id times k finds a node's vector. Copying in the
      // new order puts the slot of new node i at i * k, where write_tree_as_numbered reads it.
      const float* slot = tree.leaf_vectors.data() + static_cast<std::size_t>(old) * k;
      out.leaf_vectors.insert(out.leaf_vectors.end(), slot, slot + k);
    }
  }
  return out;
}

// Writes the nodes in index order. Each node adds exactly one entry to every per-node array and
// `width` entries to base_weights, whichever branch it takes; a branch that skipped one would
// shift the entries of all later nodes.
json::Value write_tree_as_numbered(std::uint64_t id, const tree::RegTree& tree, std::uint64_t num_feature) {
  const std::size_t n = tree.nodes.size();
  const std::size_t k = tree.size_leaf_vector;
  const bool vector_leaves = k >= 2;
  const std::size_t width = vector_leaves ? k : 1;  // K'
  if (vector_leaves) {
    std::size_t slots = 0;
    // The product is tested for overflow before it is compared. The slot pointers taken at i * k
    // further down rely on this bound.
    TARNVELDE_ASSERT(!__builtin_mul_overflow(n, k, &slots) && tree.leaf_vectors.size() >= slots,
                     "a vector-leaf tree lacks leaf-vector slots");
  }
  const float filler = std::bit_cast<float>(kFillerConditionBits);

  json::Array left_children = reserved(n), right_children = reserved(n), split_indices = reserved(n);
  json::Array split_conditions = reserved(n), default_left = reserved(n), loss_changes = reserved(n);
  json::Array sum_hessian = reserved(n), split_type = reserved(n);
  json::Array base_weights = reserved(n * width);  // n x K' cannot overflow: checked above for K' > 1
  json::Array leaf_weights;
  json::Array categories, categories_nodes, categories_segments, categories_sizes;

  // Parents from the system's children (before categorical splits exchange
  // theirs); a node that is no node's child keeps the root value.
  const std::int64_t root_parent = vector_leaves ? -1 : kScalarRootParent;
  std::vector<std::int64_t> parents(n, root_parent);
  for (std::size_t i = 0; i < n; ++i) {
    const tree::Node& nd = tree.nodes[i];
    if (nd.is_leaf()) continue;
    error::check_index(static_cast<std::size_t>(nd.left), n);
    error::check_index(static_cast<std::size_t>(nd.right), n);
    parents[static_cast<std::size_t>(nd.left)] = static_cast<std::int64_t>(i);
    parents[static_cast<std::size_t>(nd.right)] = static_cast<std::int64_t>(i);
  }

  std::uint64_t leaf_ordinal = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const tree::Node& nd = tree.nodes[i];
    const bool leaf = nd.is_leaf();
    sum_hessian.push_back(f32_entry(nd.sum_hess));
    split_type.push_back(json::Value(static_cast<std::uint64_t>(nd.is_categorical ? 1 : 0)));
    // In a vector-leaf tree only splits record a segment, while in a scalar-leaf tree a leaf
    // flagged categorical records one as well. split_type is 1 for a flagged node in either case.
    if (nd.is_categorical && !(vector_leaves && leaf)) {
      TARNVELDE_ASSERT(nd.cat_begin <= nd.cat_end && nd.cat_end <= tree.categories.size(),
                       "a categorical node's run lies outside the tree's categories");
      categories_nodes.push_back(json::Value(static_cast<std::uint64_t>(i)));
      // The start has to be taken before this node's categories are appended. Runs of 3 and then 2
      // categories get starts 0 and 3, wherever they lay in the tree's own array.
      categories_segments.push_back(json::Value(static_cast<std::uint64_t>(categories.size())));
      categories_sizes.push_back(json::Value(static_cast<std::uint64_t>(nd.cat_end - nd.cat_begin)));
      for (std::uint32_t c = nd.cat_begin; c < nd.cat_end; ++c)
        categories.push_back(json::Value(static_cast<std::uint64_t>(tree.categories[c])));
    }
    if (!leaf) {
      // The document sends listed categories right: a categorical split's
      // children trade places and its missing-value side flips.
      const bool cat = nd.is_categorical;
      left_children.push_back(json::Value(cat ? nd.right : nd.left));
      right_children.push_back(json::Value(cat ? nd.left : nd.right));
      split_indices.push_back(json::Value(static_cast<std::uint64_t>(nd.split_feature)));
      // The filler replaces the condition only for a categorical split of a vector-leaf tree; a
      // numerical split there keeps its threshold.
      split_conditions.push_back(f32_entry(cat && vector_leaves ? filler : nd.split_cond));
      // The inequality acts as an exclusive or: default_left true gives 1 on a numerical split and
      // 0 on a categorical one, whose left child is written on the right.
      default_left.push_back(json::Value(static_cast<std::uint64_t>((nd.default_left != cat) ? 1 : 0)));
      for (std::size_t j = 0; j < width; ++j) base_weights.push_back(json::Value(0.0));
      loss_changes.push_back(f32_entry(nd.split_gain));
    } else if (!vector_leaves) {
      left_children.push_back(json::Value(-1));
      right_children.push_back(json::Value(-1));
      split_indices.push_back(json::Value(std::uint64_t{0}));
      // A scalar leaf has no array of its own: its value travels in split_conditions, with a copy
      // in base_weights.
      split_conditions.push_back(f32_entry(nd.leaf_value));
      default_left.push_back(json::Value(std::uint64_t{1}));
      base_weights.push_back(f32_entry(nd.leaf_value));
      loss_changes.push_back(json::Value(0.0));
    } else {
      left_children.push_back(json::Value(-1));
      // The ordinal counts leaves, not nodes: a root with two leaves gives them 0 and 1. As it is
      // never negative, only the -1 in left_children marks the node as a leaf.
      right_children.push_back(json::Value(leaf_ordinal));
      split_indices.push_back(json::Value(std::uint64_t{0}));
      split_conditions.push_back(f32_entry(filler));
      default_left.push_back(json::Value(std::uint64_t{0}));
      const float* slot = tree.leaf_vectors.data() + i * k;
      for (std::size_t j = 0; j < k; ++j) {
        base_weights.push_back(f32_entry(slot[j]));
        // leaf_weights holds leaves only, so the vector with ordinal r starts at r * k, while in
        // base_weights the same vector starts at i * k.
        leaf_weights.push_back(f32_entry(slot[j]));
      }
      loss_changes.push_back(json::Value(0.0));
      ++leaf_ordinal;
    }
  }

  json::Array parent_entries = reserved(n);
  for (std::int64_t p : parents) parent_entries.push_back(json::Value(p));

  json::Object tree_param;
  // The tree_param values are written as decimal strings, not numbers. Any tree with a leaf-vector
  // size below 2 reports "0", even if its own field says 1.
  tree_param.emplace("num_deleted", "0");
  tree_param.emplace("num_feature", text::cat(num_feature));
  tree_param.emplace("num_nodes", text::cat(n));
  tree_param.emplace("size_leaf_vector", vector_leaves ? text::cat(k) : std::string("0"));

  json::Object out;
  out.emplace("base_weights", std::move(base_weights));
  out.emplace("categories", std::move(categories));
  out.emplace("categories_nodes", std::move(categories_nodes));
  out.emplace("categories_segments", std::move(categories_segments));
  out.emplace("categories_sizes", std::move(categories_sizes));
  out.emplace("default_left", std::move(default_left));
  out.emplace("id", json::Value(id));
  if (vector_leaves) out.emplace("leaf_weights", std::move(leaf_weights));
  out.emplace("left_children", std::move(left_children));
  out.emplace("loss_changes", std::move(loss_changes));
  out.emplace("parents", std::move(parent_entries));
  out.emplace("right_children", std::move(right_children));
  out.emplace("split_conditions", std::move(split_conditions));
  out.emplace("split_indices", std::move(split_indices));
  out.emplace("split_type", std::move(split_type));
  out.emplace("sum_hessian", std::move(sum_hessian));
  // xgboost_array_type looks for tree_param beside split_indices when it picks that array's
  // integer width, so both belong in this object.
  out.emplace("tree_param", std::move(tree_param));
  return json::Value(std::move(out));
}

}  // namespace

// XGBoost's predictor takes a split's right child to be its left child + 1;
// trees that break that (a categorical split's children trade places in the
// document) are written renumbered, every other tree as numbered.
json::Value write_xgboost_tree(std::uint64_t id, const tree::RegTree& tree, std::uint64_t num_feature) {
  if (siblings_adjacent(tree)) return write_tree_as_numbered(id, tree, num_feature);
  return write_tree_as_numbered(id, breadth_first(tree), num_feature);
}

json::Value write_xgboost_tree_list(std::span<const tree::RegTree> trees, std::uint64_t first_id,
                                    std::uint64_t num_feature) {
  json::Array out = reserved(trees.size());
  for (std::size_t k = 0; k < trees.size(); ++k) out.push_back(write_xgboost_tree(first_id + k, trees[k], num_feature));
  return json::Value(std::move(out));
}

std::vector<tree::RegTree> export_trees(std::span<const tree::RegTree> trees, std::uint64_t first_index,
                                        const BoostedModel& model) {
  std::vector<tree::RegTree> out;
  out.reserve(trees.size());
  for (std::size_t k = 0; k < trees.size(); ++k) {
    out.push_back(trees[k]);
    // Scaling touches the copy just appended, so the caller's trees keep their leaves; without a
    // weight list the copies stay unscaled.
    if (model.tree_weights) out.back().scale_leaves(model.tree_weight(static_cast<std::size_t>(first_index + k)));
  }
  return out;
}

}  // namespace tarnvelde::model::xgboost
