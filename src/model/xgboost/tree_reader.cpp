/*
 * Converts one tree of an XGBoost document into a tree::RegTree. The document stores a tree as
 * parallel arrays indexed by node; read_xgboost_tree takes the node count from `left_children`,
 * has the other per-node arrays checked and converted against it, and then merges them into node
 * records. Leaf vectors, when the width is 2 or more, are copied into storage indexed by node, and
 * the category lists are attached to the finished nodes at the end. No partial tree is returned:
 * the first failed check ends the reading with an error.
 */
#include "model/xgboost/tree_reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "model/xgboost/fields.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::model::xgboost {

namespace {

Error tree_format_error(std::string message) { return Error::model_format(std::move(message)); }

Error non_numeric(std::string_view key) { return tree_format_error(text::cat("`", key, "` contains a non-numeric entry")); }

Error invalid_entry(std::string_view key, double v) {
  return tree_format_error(text::cat("`", key, "` contains an invalid entry ", text::format_f64(v)));
}

// Whether `v` is a whole number in [lowest, highest].
bool whole_in(double v, double lowest, double highest) noexcept {
  return std::trunc(v) == v && v >= lowest && v <= highest;  // false for NaN and the infinities
}

// Checks that every entry of the array tree[key] of `expected` entries is
// numeric, keeping nothing.
Status check_f32_array(const json::Value& tree, std::string_view key, std::size_t expected) {
  auto items = read_required_array(tree, key, expected);
  if (!items) return fail(std::move(items.error()));
  if (!all_numeric(*items)) return fail(non_numeric(key));
  return {};
}

}  // namespace

// ---- entry conversions ----

Result<float> xgboost_f32_entry(const json::Value& entry, std::string_view key) {
  const std::optional<double> v = value_as_number(entry);
  if (!v) return fail(non_numeric(key));
  return f64_to_f32(*v);
}

// The range test has to precede the cast, because converting a double outside the range of the
// target type is undefined. 3.0 gives 3, while 3.5, NaN and values beyond the inclusive bounds are
// refused; the bounds themselves are exact as doubles.
Result<std::int32_t> xgboost_i32_entry(const json::Value& entry, std::string_view key, std::int32_t lowest,
                                       std::int32_t highest) {
  const std::optional<double> v = value_as_number(entry);
  if (!v) return fail(non_numeric(key));
  if (!whole_in(*v, lowest, highest)) return fail(invalid_entry(key, *v));
  return static_cast<std::int32_t>(*v);
}

Result<std::uint32_t> xgboost_u32_entry(const json::Value& entry, std::string_view key) {
  const std::optional<double> v = value_as_number(entry);
  if (!v) return fail(non_numeric(key));
  if (!whole_in(*v, 0.0, 4294967295.0)) return fail(invalid_entry(key, *v));
  return static_cast<std::uint32_t>(*v);
}

Result<std::uint8_t> xgboost_u8_entry(const json::Value& entry, std::string_view key, std::uint8_t lowest,
                                      std::uint8_t highest) {
  const std::optional<double> v = value_as_number(entry);
  if (!v) return fail(non_numeric(key));
  if (!whole_in(*v, lowest, highest)) return fail(invalid_entry(key, *v));
  return static_cast<std::uint8_t>(*v);
}

// ---- member readers ----

Result<std::vector<std::int32_t>> read_xgboost_i32_array(const json::Value& tree, std::string_view key,
                                                         std::size_t n, std::int32_t lowest, std::int32_t highest) {
  auto items = read_required_array(tree, key, n);
  if (!items) return fail(std::move(items.error()));
  std::vector<std::int32_t> out;
  out.reserve(items->size());
  for (const json::Value& item : *items) {
    auto v = xgboost_i32_entry(item, key, lowest, highest);
    if (!v) return fail(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

Result<std::vector<float>> read_xgboost_f32_array(const json::Value& tree, std::string_view key,
                                                  std::optional<std::size_t> expected) {
  auto items = read_required_array(tree, key, expected);
  if (!items) return fail(std::move(items.error()));
  std::vector<float> out;
  out.reserve(items->size());
  for (const json::Value& item : *items) {
    auto v = xgboost_f32_entry(item, key);
    if (!v) return fail(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

// Absence is fine and yields zeros, but an array that is present has to be numeric with n entries.
Result<std::vector<float>> read_xgboost_optional_f32_array(const json::Value& tree, std::string_view key,
                                                           std::size_t n) {
  if (tree.find(key) == nullptr) return std::vector<float>(n, 0.0f);
  return read_xgboost_f32_array(tree, key, n);
}

// ---- steps ----

Result<XgboostCategories> read_xgboost_categories(const json::Value& tree, std::size_t n) {
  // Entry j of the three parallel arrays says that node nodes[j] owns `size` categories from
  // `begin` on. With categories 1, 4, 2, nodes 0, 3, begins 0, 2 and sizes 2, 1, node 0 owns 1 and
  // 4, and node 3 owns 2. Nodes without a segment keep an empty optional.
  XgboostCategories out;
  auto categories = read_count_array(tree, "categories");
  if (!categories) return fail(std::move(categories.error()));
  auto nodes = read_count_array(tree, "categories_nodes");
  if (!nodes) return fail(std::move(nodes.error()));
  auto begins = read_count_array(tree, "categories_segments");
  if (!begins) return fail(std::move(begins.error()));
  auto sizes = read_count_array(tree, "categories_sizes");
  if (!sizes) return fail(std::move(sizes.error()));

  const std::size_t m = nodes->size();
  if (begins->size() != m || sizes->size() != m)
    return fail(tree_format_error("categorical node, segment, and size arrays have different lengths"));

  out.categories = std::move(*categories);
  out.segments.assign(n, std::nullopt);
  const std::uint64_t available = out.categories.size();
  // The sum of the segment sizes, held to the number of stored categories. With 4 categories,
  // segments [0, 3) and [1, 4) each pass the end test, but their total of 6 is refused. This also
  // bounds the work of the inner loop.
  std::uint64_t total = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint64_t begin = (*begins)[j];
    const std::uint64_t size = (*sizes)[j];
    const std::uint64_t node = (*nodes)[j];
    std::uint64_t end = 0;
    if (__builtin_add_overflow(begin, size, &end)) return fail(tree_format_error("categorical segment overflow"));
    // A sum that wraps is pinned to the maximum, which is above `available`, so the next test
    // refuses it.
    if (__builtin_add_overflow(total, size, &total)) total = std::numeric_limits<std::uint64_t>::max();
    // node >= n is tested first, as it guards the lookup in `segments`. A second segment for the
    // same node is refused, and so is an empty one; a stored segment thus holds at least one
    // category.
    if (node >= n || size == 0 || out.segments[node].has_value() || end > available || total > available)
      return fail(tree_format_error("invalid categorical arrays"));
    for (std::uint64_t c = begin; c < end; ++c) {
      // attach_xgboost_categories narrows these values to u32 without a further test.
      if (out.categories[c] > std::numeric_limits<std::uint32_t>::max())
        return fail(tree_format_error("category exceeds u32"));
    }
    out.segments[node] = CategorySegment{begin, end};
  }
  return out;
}

// Takes over the link and type arrays and adds the remaining members. Entries that belong to
// leaves are checked like the rest, even where build_xgboost_nodes ignores them.
Result<XgboostNodeArrays> read_xgboost_tree_arrays(const json::Value& tree, std::vector<std::int32_t> left,
                                                   std::vector<std::int32_t> right,
                                                   std::vector<std::uint64_t> split_types,
                                                   std::uint64_t size_leaf_vector) {
  const std::size_t n = left.size();
  std::uint64_t weights_len = 0;
  // Widths 0 and 1 both mean one weight per node; 5 nodes of width 3 need 15 entries.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(n), std::max<std::uint64_t>(size_leaf_vector, 1), &weights_len))
    return fail(tree_format_error("`base_weights` length overflows"));
  if (tree.find("base_weights") != nullptr) {
    // Its values are not used, but a malformed array is still refused. A
    // length that does not fit size_t cannot match any array.
    if (weights_len > std::numeric_limits<std::size_t>::max())
      return fail(tree_format_error("`base_weights` length overflows"));
    if (auto ok = check_f32_array(tree, "base_weights", static_cast<std::size_t>(weights_len)); !ok)
      return fail(std::move(ok.error()));
  }

  XgboostNodeArrays out;
  out.left_children = std::move(left);
  out.right_children = std::move(right);
  out.split_type = std::move(split_types);

  auto indices = read_required_array(tree, "split_indices", n);
  if (!indices) return fail(std::move(indices.error()));
  out.split_indices.reserve(n);
  for (const json::Value& item : *indices) {
    auto v = xgboost_u32_entry(item, "split_indices");
    if (!v) return fail(std::move(v.error()));
    out.split_indices.push_back(*v);
  }

  // Holds two things: the threshold of a split and, for a tree with scalar leaves, the value of a
  // leaf.
  auto conditions = read_xgboost_f32_array(tree, "split_conditions", n);
  if (!conditions) return fail(std::move(conditions.error()));
  out.split_conditions = std::move(*conditions);

  auto defaults = read_required_array(tree, "default_left", n);
  if (!defaults) return fail(std::move(defaults.error()));
  out.default_left.reserve(n);
  for (const json::Value& item : *defaults) {
    auto v = xgboost_u8_entry(item, "default_left", 0, 1);
    if (!v) return fail(std::move(v.error()));
    out.default_left.push_back(*v);
  }

  auto hess = read_xgboost_optional_f32_array(tree, "sum_hessian", n);
  if (!hess) return fail(std::move(hess.error()));
  out.sum_hessian = std::move(*hess);
  auto gains = read_xgboost_optional_f32_array(tree, "loss_changes", n);
  if (!gains) return fail(std::move(gains.error()));
  out.loss_changes = std::move(*gains);
  return out;
}

Result<std::vector<tree::Node>> build_xgboost_nodes(const XgboostNodeArrays& arrays,
                                                    const XgboostCategories& categories,
                                                    std::uint64_t size_leaf_vector) {
  const std::size_t n = arrays.left_children.size();
  const bool vector_leaves = size_leaf_vector >= 2;
  std::vector<tree::Node> nodes(n);
  for (std::size_t i = 0; i < n; ++i) {
    tree::Node& node = nodes[i];
    const std::int32_t l = arrays.left_children[i];
    // A left child of -1 marks a leaf. The right entry is not looked at here, since vector leaves
    // use it as the index of their vector. The split fields get fixed values, whatever the
    // document stores for them.
    if (l == -1) {
      node.split_feature = 0;
      node.split_cond = 0.0f;
      node.left = -1;
      node.right = -1;
      node.leaf_value = vector_leaves ? 0.0f : arrays.split_conditions[i];
      node.sum_hess = arrays.sum_hessian[i];
      node.split_gain = 0.0f;
      node.default_left = true;
      node.is_categorical = false;
      continue;
    }
    const std::int32_t r = arrays.right_children[i];
    // Both children have to exist: a right entry of -1 beside a real left child is refused.
    if (l < 0 || r < 0 || static_cast<std::size_t>(l) >= n || static_cast<std::size_t>(r) >= n)
      return fail(tree_format_error(text::cat("node ", i, " has an invalid child index")));
    const bool categorical = arrays.categorical(i);
    if (categorical && !categories.segments[i])
      return fail(tree_format_error(text::cat("categorical node ", i, " has no category segment")));
    node.split_feature = arrays.split_indices[i];
    node.split_cond = arrays.split_conditions[i];
    // A categorical split swaps its children, and default_left is flipped with them so that the
    // default path still reaches the same node. With l = 1, r = 2 and a stored default_left of 1,
    // left becomes 2, right 1 and default_left false, which again leads to node 1.
    node.left = categorical ? r : l;
    node.right = categorical ? l : r;
    node.leaf_value = 0.0f;
    node.sum_hess = arrays.sum_hessian[i];
    node.split_gain = arrays.loss_changes[i];
    node.default_left = (arrays.default_left[i] == 1) != categorical;
    node.is_categorical = categorical;
  }
  return nodes;
}

// Moves vectors from leaf numbering to node numbering: leaf i takes vector right[i], and its k
// values land at i x k. The slots of split nodes stay zero. k has to be at least 1 for the
// division below; read_xgboost_tree calls this for 2 or more.
Result<std::vector<float>> read_xgboost_leaf_weights(const json::Value& tree, std::span<const std::int32_t> left,
                                                     std::span<const std::int32_t> right, std::uint64_t k) {
  auto weights = read_xgboost_f32_array(tree, "leaf_weights", std::nullopt);
  if (!weights) return fail(std::move(weights.error()));
  const std::size_t n = left.size();
  std::uint64_t leaves = 0;
  for (std::int32_t l : left) leaves += l == -1 ? 1 : 0;
  // A tree whose splits all have two children has 2 x leaves - 1 nodes. 5 nodes with 3 leaves
  // pass, as 6 equals 6; 5 nodes with 2 leaves fail, as 4 does not.
  if (2 * leaves != static_cast<std::uint64_t>(n) + 1) {
    return fail(tree_format_error(text::cat("tree has ", n, " nodes, but a binary tree with ", leaves, " leaves has ",
                                       leaves == 0 ? 0 : 2 * leaves - 1)));
  }
  // A remainder does not count as a vector: 7 values of width 3 hold 2. Surplus vectors are
  // accepted.
  const std::uint64_t vectors = weights->size() / k;
  if (vectors < leaves) {
    return fail(tree_format_error(text::cat("`leaf_weights` holds ", weights->size(), " values, fewer than ", leaves,
                                       " leaf vectors of width ", k)));
  }
  // Here n < 2 x leaves <= 2 x vectors, so the storage is bounded by twice
  // the values the document holds.
  std::uint64_t slots = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(n), k, &slots) ||
      slots > std::numeric_limits<std::size_t>::max())
    return fail(tree_format_error("leaf vector storage overflows"));
  std::vector<float> storage;
  // The size comes from the document, so a failed allocation is turned into an error result and
  // does not leave as an exception.
  try {
    storage.assign(static_cast<std::size_t>(slots), 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(tree_format_error(text::cat("cannot allocate ", slots, " leaf vector values")));
  } catch (const std::length_error&) {
    return fail(tree_format_error(text::cat("cannot allocate ", slots, " leaf vector values")));
  }
  const std::size_t width = static_cast<std::size_t>(k);
  for (std::size_t i = 0; i < n; ++i) {
    if (left[i] != -1) continue;
    const std::int32_t o = right[i];
    // Keeps the copy below inside `leaf_weights`. With width 3, vector 1 of leaf node 4 is copied
    // from values 3 to 5 into slots 12 to 14.
    if (o < 0 || static_cast<std::uint64_t>(o) >= vectors)
      return fail(tree_format_error(text::cat("leaf ", i, " has an invalid leaf index ", o)));
    const float* from = weights->data() + static_cast<std::size_t>(o) * width;
    std::copy(from, from + width, storage.data() + i * width);
  }
  return storage;
}

// Flattens the segments into one list in node order and gives each owning node its half-open
// range. If node 0 owns two categories and node 3 one, they get [0, 2) and [2, 3), whichever came
// first in the document.
Result<std::vector<std::uint32_t>> attach_xgboost_categories(const XgboostCategories& categories,
                                                             std::vector<tree::Node>& nodes) {
  std::vector<std::uint32_t> list;
  constexpr std::uint64_t kMaxCategories = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t i = 0; i < nodes.size() && i < categories.segments.size(); ++i) {
    const std::optional<CategorySegment>& segment = categories.segments[i];
    if (!segment) continue;
    const std::uint64_t before = list.size();
    const std::uint64_t size = segment->end - segment->begin;
    // Written as a subtraction that cannot wrap: `before` stays at or below the limit because
    // earlier segments passed this test. It keeps both range ends within u32.
    if (size > kMaxCategories - before) return fail(tree_format_error("too many categories"));
    if (size == 0) return fail(tree_format_error("invalid categorical arrays"));
    for (std::uint64_t c = segment->begin; c < segment->end; ++c)
      list.push_back(static_cast<std::uint32_t>(categories.categories[c]));
    nodes[i].cat_begin = static_cast<std::uint32_t>(before);
    nodes[i].cat_end = static_cast<std::uint32_t>(list.size());
  }
  return list;
}

Result<tree::RegTree> read_xgboost_tree(const json::Value& tree, std::uint64_t n_outputs) {
  auto left_items = read_required_array(tree, "left_children", std::nullopt);
  if (!left_items) return fail(std::move(left_items.error()));
  const std::size_t n = left_items->size();
  if (n == 0) return fail(tree_format_error("tree contains no nodes"));

  auto left = read_xgboost_i32_array(tree, "left_children", n, -1, std::numeric_limits<std::int32_t>::max());
  if (!left) return fail(std::move(left.error()));
  auto right = read_xgboost_i32_array(tree, "right_children", n, -1, std::numeric_limits<std::int32_t>::max());
  if (!right) return fail(std::move(right.error()));

  auto split_type = read_count_array(tree, "split_type");
  if (!split_type) return fail(std::move(split_type.error()));
  if (!split_type->empty() && split_type->size() != n)
    return fail(tree_format_error("`split_type` length does not match the node count"));

  auto categories = read_xgboost_categories(tree, n);
  if (!categories) return fail(std::move(categories.error()));

  // Needed before the arrays, because the expected length of `base_weights` depends on it.
  auto size_leaf_vector = read_size_leaf_vector(tree, n_outputs);
  if (!size_leaf_vector) return fail(std::move(size_leaf_vector.error()));
  const std::uint64_t s = *size_leaf_vector;

  // `left`, `right` and `split_type` are moved from here, so later steps read them through
  // `arrays`.
  auto arrays = read_xgboost_tree_arrays(tree, std::move(*left), std::move(*right), std::move(*split_type), s);
  if (!arrays) return fail(std::move(arrays.error()));

  auto nodes = build_xgboost_nodes(*arrays, *categories, s);
  if (!nodes) return fail(std::move(nodes.error()));

  tree::RegTree out;
  // For widths 0 and 1 the leaf values already sit in the nodes, and the leaf vector members keep
  // their defaults.
  if (s >= 2) {
    auto storage = read_xgboost_leaf_weights(tree, arrays->left_children, arrays->right_children, s);
    if (!storage) return fail(std::move(storage.error()));
    out.leaf_vectors = std::move(*storage);
    out.size_leaf_vector = static_cast<std::size_t>(s);
  }

  // Has to run before the nodes move into `out`, since it writes the category ranges into them.
  auto list = attach_xgboost_categories(*categories, *nodes);
  if (!list) return fail(std::move(list.error()));
  out.nodes = std::move(*nodes);
  out.categories = std::move(*list);
  return out;
}

}  // namespace tarnvelde::model::xgboost
