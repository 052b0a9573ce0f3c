#pragma once
// One node of a regression tree and the decision taken at a split.
//
// A tree is an array of nodes with node 0 as the root; a node is a leaf when
// `left` is -1. A categorical split owns the run [cat_begin, cat_end) of the
// tree's category array: the categories that go left.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "error/internal.hpp"

namespace tarnvelde::tree {

struct Node {
  std::uint32_t split_feature = 0;  // feature tested by a split
  float split_cond = 0.0f;          // numeric split: a present value below it goes left
  bool default_left = true;         // side taken by a missing value
  std::int32_t left = -1;           // left child, -1 in a leaf
  std::int32_t right = -1;          // right child, -1 in a leaf
  float leaf_value = 0.0f;          // output of a scalar leaf
  float sum_hess = 0.0f;            // hessian sum of the training rows that reached the node
  float split_gain = 0.0f;          // gain of the split, 0 in leaves
  bool is_categorical = false;      // the split tests membership in the category run
  std::uint32_t cat_begin = 0;      // first index of the run in the tree's categories
  std::uint32_t cat_end = 0;        // one past the last index of the run

  bool is_leaf() const noexcept { return left == -1; }

  // Saturating conversion of a feature value to a category: truncation toward
  // zero; negative values and NaN give 0; 2^32 and above give 4294967295.
  static std::uint32_t category_of(float value) noexcept {
    if (!(value > 0.0f)) return 0;
    if (value >= 4294967296.0f) return 0xffffffffu;
    return static_cast<std::uint32_t>(value);
  }

  // Whether a row goes left at split `node`: `value` is absent when the row's
  // value is missing. A categorical split sends a present value left when its
  // category lies in the node's run; a numeric split when it is below
  // `split_cond` (so a present NaN goes right); a missing value follows
  // `default_left`.
  static bool goes_left(std::span<const std::uint32_t> categories, const Node& node,
                        std::optional<float> value) {
    if (!value) return node.default_left;
    if (!node.is_categorical) return node.split_cond > *value;
    if (node.cat_begin > node.cat_end || node.cat_end > categories.size()) [[unlikely]]
      error::index_out_of_bounds(node.cat_end, categories.size());
    const std::uint32_t cat = category_of(*value);
    const std::uint32_t* run = categories.data() + node.cat_begin;
    const std::size_t n = node.cat_end - node.cat_begin;
    // Branch-free membership test over the run; vectorises.
    unsigned found = 0;
    for (std::size_t i = 0; i < n; ++i) found |= static_cast<unsigned>(run[i] == cat);
    return found != 0;
  }
};

}  // namespace tarnvelde::tree
