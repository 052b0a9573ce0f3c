#pragma once
// Conversion of one LightGBM tree block into a RegTree: node renumbering,
// thresholds moved from LightGBM's f64 "v <= t" rule to the f32 "v < c" rule,
// missing-value treatments as default directions, categorical bitsets as
// category runs, and linear leaves.

#include <cstdint>
#include <span>
#include <vector>

#include "model/lightgbm/block.hpp"
#include "model/lightgbm/values.hpp"
#include "tree/linear.hpp"
#include "tree/node.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::model::lightgbm {

// The tree of one block for a model of `n_features` features. Split i
// becomes node i, leaf j node S + j (S = num_leaves - 1).
Checked<tree::RegTree> read_lightgbm_tree(const TreeBlock& block, std::uint64_t n_features);

struct LightgbmSplitCondition {
  float split_cond = 0.0f;  // finite
  bool default_left = false;
  bool swap_children = false;
};

// LightGBM's missing types of a numeric split (bits 2-3 of decision_type).
enum class MissingType : std::uint8_t { None = 0, Zero = 1, NaN = 2 };

// The f32 condition sending exactly the f32 values LightGBM sends left
// (v <= threshold), with the default direction of `missing`.
Checked<LightgbmSplitCondition> lightgbm_threshold(double threshold, MissingType missing, bool default_left);

struct LightgbmCategoricalSplits {
  std::vector<std::uint64_t> boundaries;  // num_cat + 1, from 0, non-decreasing
  std::vector<std::uint32_t> words;       // bitset words of every set
  std::vector<bool> used;                 // one per set
};

Checked<LightgbmCategoricalSplits> read_lightgbm_categorical_splits(const TreeBlock& block);

// Appends the categories of the set that `threshold` names to `categories`,
// records the run in `node` and marks the set used.
Checked<void> lightgbm_category_set(LightgbmCategoricalSplits& splits, double threshold, tree::Node& node,
                                    std::vector<std::uint32_t>& categories);

Checked<tree::LinearLeaves> read_lightgbm_linear_leaves(const TreeBlock& block, std::uint64_t n_splits,
                                                        std::uint64_t n_leaves, std::uint64_t n_features);

// The node of child reference `ref` (split ref when >= 0, leaf ~ref otherwise).
Checked<std::int32_t> lightgbm_child_node(std::int64_t ref, std::uint64_t n_splits, std::uint64_t n_leaves);

}  // namespace tarnvelde::model::lightgbm
