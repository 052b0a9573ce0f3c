#pragma once
// Trees of an XGBoost model document, written from RegTrees: one tree object
// per tree, the `trees` array, and the weight-folded copies a document holds
// when the model's trees carry weights XGBoost cannot apply.

#include <cstdint>
#include <span>
#include <vector>

#include "json/value.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::model {
class BoostedModel;
}

namespace tarnvelde::model::xgboost {

// The split condition written for split nodes of vector-leaf trees and for
// their leaves: the smallest positive subnormal f32 (bits 0x00000001).
inline constexpr std::uint32_t kFillerConditionBits = 0x00000001u;
// The parent entry of a scalar-leaf tree's root (-1 in a vector-leaf tree).
inline constexpr std::int64_t kScalarRootParent = 2147483647;

// The tree object of `tree` (taken as valid) with `id` and `num_feature` in
// its tree_param. Every split's right child is its left child + 1 in the
// object: a tree whose categorical splits break that is written with its
// nodes renumbered breadth-first (left child before right), any other tree
// in its own node order.
json::Value write_xgboost_tree(std::uint64_t id, const tree::RegTree& tree, std::uint64_t num_feature);

// Tree k of `trees` written with id first_id + k.
json::Value write_xgboost_tree_list(std::span<const tree::RegTree> trees, std::uint64_t first_id,
                                    std::uint64_t num_feature);

// Copies of `trees` with the model's weight of tree first_index + k (1
// without a weight list) multiplied into tree k's leaves, in f32 as
// prediction applies it.
std::vector<tree::RegTree> export_trees(std::span<const tree::RegTree> trees, std::uint64_t first_index,
                                        const BoostedModel& model);

}  // namespace tarnvelde::model::xgboost
