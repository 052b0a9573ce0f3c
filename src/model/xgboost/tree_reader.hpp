#pragma once
// Reading one tree object of an XGBoost model document into a RegTree.
//
// Position i of every per-node array is node i (nothing is renumbered). A
// node is a leaf when its `left_children` entry is -1. The document sends a
// category listed in a node's segment to `right_children`, the opposite of
// RegTree, so categorical splits get their children exchanged and their
// default direction inverted. A vector-leaf tree (size_leaf_vector K >= 2)
// keeps its leaves' vectors in `leaf_weights`, each leaf naming its vector's
// ordinal in `right_children`.
//
// The reader checks what it needs to build the nodes; the structural checks
// of a tree (finite values, features in range, one connected tree) are left
// to RegTree::validate when the model is validated. Every failure is
// Error::ModelFormat.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "json/value.hpp"
#include "tree/node.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::model::xgboost {

// A node's run [begin, end) in the categories as read.
struct CategorySegment {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// The categorical arrays of a tree object: the category list as read and, per
// node, the segment recorded for it.
struct XgboostCategories {
  std::vector<std::uint64_t> categories;
  std::vector<std::optional<CategorySegment>> segments;  // one per node
};

// The per-node arrays of a tree object, n entries each (split_type may be
// empty: no node is categorical).
struct XgboostNodeArrays {
  std::vector<std::int32_t> left_children;
  std::vector<std::int32_t> right_children;
  std::vector<std::uint64_t> split_type;
  std::vector<std::uint32_t> split_indices;
  std::vector<float> split_conditions;
  std::vector<std::uint8_t> default_left;
  std::vector<float> sum_hessian;
  std::vector<float> loss_changes;

  bool categorical(std::size_t i) const noexcept { return i < split_type.size() && split_type[i] != 0; }
};

// One tree object; `n_outputs` is the model's output count (a vector-leaf
// tree's width must equal it).
Result<tree::RegTree> read_xgboost_tree(const json::Value& tree, std::uint64_t n_outputs);

// `categories`, `categories_nodes`, `categories_segments` and
// `categories_sizes` of a tree of n nodes, checked against each other.
Result<XgboostCategories> read_xgboost_categories(const json::Value& tree, std::size_t n);

// The remaining per-node arrays, carried with the three handed in;
// `base_weights` is checked (n x max(S, 1) numbers) and dropped.
Result<XgboostNodeArrays> read_xgboost_tree_arrays(const json::Value& tree, std::vector<std::int32_t> left,
                                                   std::vector<std::int32_t> right,
                                                   std::vector<std::uint64_t> split_types,
                                                   std::uint64_t size_leaf_vector);

// The RegTree nodes of the arrays (categorical children exchanged back).
Result<std::vector<tree::Node>> build_xgboost_nodes(const XgboostNodeArrays& arrays,
                                                    const XgboostCategories& categories,
                                                    std::uint64_t size_leaf_vector);

// n x K leaf-vector storage filled from `leaf_weights`: every leaf's slot
// gets the vector its `right_children` entry names; split slots stay zero.
Result<std::vector<float>> read_xgboost_leaf_weights(const json::Value& tree, std::span<const std::int32_t> left,
                                                     std::span<const std::int32_t> right, std::uint64_t k);

// The tree's category list: the segments' categories appended in node
// order, with cat_begin / cat_end set on the nodes that have a segment.
Result<std::vector<std::uint32_t>> attach_xgboost_categories(const XgboostCategories& categories,
                                                             std::vector<tree::Node>& nodes);

// Member readers: the array tree[key] with n entries whole in
// [lowest, highest]; of f32 values (any length when `expected` is none); or
// of n f32 values, n zeros when the key is absent.
Result<std::vector<std::int32_t>> read_xgboost_i32_array(const json::Value& tree, std::string_view key,
                                                         std::size_t n, std::int32_t lowest, std::int32_t highest);
Result<std::vector<float>> read_xgboost_f32_array(const json::Value& tree, std::string_view key,
                                                  std::optional<std::size_t> expected);
Result<std::vector<float>> read_xgboost_optional_f32_array(const json::Value& tree, std::string_view key,
                                                           std::size_t n);

// Entry conversions: the entry is taken as a number (value_as_number), else
// "`{key}` contains a non-numeric entry"; the integer conversions refuse a
// fraction, NaN or a number out of range with "`{key}` contains an invalid
// entry {number}".
Result<float> xgboost_f32_entry(const json::Value& entry, std::string_view key);
Result<std::int32_t> xgboost_i32_entry(const json::Value& entry, std::string_view key, std::int32_t lowest,
                                       std::int32_t highest);
Result<std::uint32_t> xgboost_u32_entry(const json::Value& entry, std::string_view key);
Result<std::uint8_t> xgboost_u8_entry(const json::Value& entry, std::string_view key, std::uint8_t lowest,
                                      std::uint8_t highest);

}  // namespace tarnvelde::model::xgboost
