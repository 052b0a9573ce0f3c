#pragma once
// Feature-reuse penalties: the gain of a candidate split is lowered by
// penalty_threshold when its threshold (or category set) has not been used on
// its feature yet, and further by penalty_feature when its feature has not
// been used at all. "Used" means used by an earlier tree of the model or an
// earlier split of the tree being grown.
//
// ReuseState is the model-wide record in value space; BinReuseState is the
// same record translated into the bin space of one histogram tree's cuts,
// updated by the builder as it applies splits.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "data/quantile.hpp"
#include "tree/builder/split.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::tree::builder {

// Bit pattern of the f32 threshold the histogram builder gives a split that
// only separates missing values (-3.4028235e38).
inline constexpr std::uint32_t kMissingOnlyThresholdBits = 0xff7fffffu;

using ThresholdSet = std::set<std::uint32_t>;                  // f32 bit patterns
using CategorySetList = std::set<std::vector<std::uint32_t>>;  // sorted_feature_list form

struct ReuseState {
  std::vector<std::uint8_t> used;             // per feature: 1 once a split used it
  std::vector<ThresholdSet> thresholds;       // per feature: numeric split thresholds
  std::vector<CategorySetList> category_sets; // per feature: categorical split lists
  float penalty_feature = 0.0f;
  float penalty_threshold = 0.0f;

  // The record of `trees` for a model of `n_features` features; none when
  // both penalties are exactly 0 (a NaN penalty is not 0).
  static std::optional<ReuseState> from_trees(double penalty_feature, double penalty_threshold,
                                              std::uint64_t n_features,
                                              std::span<const RegTree> trees);

  // Records every split of `tree`, in node order; leaves leave no trace.
  void add_tree(const RegTree& tree);

  // Records a numeric split of `feature` at `threshold`.
  void add_numeric_split(std::uint32_t feature, float threshold);
  // Records a categorical split of `feature` sending `categories` left (any
  // order, repeats allowed).
  void add_categorical_split(std::uint32_t feature, std::span<const std::uint32_t> categories);

  // Penalty of a numeric candidate of `feature` at `threshold`.
  float threshold_penalty(std::uint32_t feature, float threshold) const;

  // categorical_reuse_penalty widened to f64.
  double category_penalty(std::uint32_t feature, std::span<const std::uint32_t> categories) const;

  friend bool operator==(const ReuseState&, const ReuseState&) = default;
};

// Penalty of a categorical candidate of `feature` sending `categories` left:
// penalty_feature + penalty_threshold on an unused feature, 0 when the same
// category set was used on the feature, penalty_threshold otherwise.
float categorical_reuse_penalty(const ReuseState& state, std::uint32_t feature,
                                std::span<const std::uint32_t> categories);

// The reuse record of one histogram tree. Lives for one tree; the category
// sets may be read and extended from several threads at once.
struct BinReuseState {
  std::vector<std::uint8_t> used;               // per feature, as in ReuseState
  std::vector<std::uint8_t> bin_used;           // per global bin: its cut was a used threshold
  std::vector<std::uint8_t> missing_only_used;  // per feature: a missing-only split was made
  mutable std::mutex lock;                      // guards category_sets
  std::vector<CategorySetList> category_sets;
  float penalty_feature = 0.0f;
  float penalty_threshold = 0.0f;

  // `state` translated into the bins of `cuts`. Bins of categorical
  // features are never marked.
  BinReuseState(const ReuseState& state, const data::QuantileCuts& cuts);
  static BinReuseState from_state(const ReuseState& state, const data::QuantileCuts& cuts) {
    return BinReuseState(state, cuts);
  }

  BinReuseState(const BinReuseState&) = delete;
  BinReuseState& operator=(const BinReuseState&) = delete;

  // Updates after a split is applied.
  // A numeric split of `feature` at the cut of global bin `bin`.
  void add_bin_split(std::uint32_t feature, std::uint64_t bin);
  // A numeric split of `feature` that is not at a bin's cut (missing-only).
  void add_missing_only_split(std::uint32_t feature);
  // A categorical split of `feature` sending `categories` left.
  void add_categorical_split(std::uint32_t feature, std::span<const std::uint32_t> categories);

  // Penalty of a numeric candidate of `feature` whose threshold was
  // (`threshold_used`) or was not used on the feature.
  float threshold_penalty(std::uint32_t feature, bool threshold_used) const;

  // Penalty of a categorical candidate, as categorical_reuse_penalty,
  // widened to f64. Safe to call from several threads at once.
  double category_penalty(std::uint32_t feature, std::span<const std::uint32_t> categories) const;
};

// Evaluates a numeric candidate of `feature` (a bin threshold or the
// missing-only rule), subtracts its reuse penalty and replaces `best` when
// the penalised gain is finite and wins under the replacement rule.
void evaluate_split_with_reuse(const EvaluationContext& context, const BinReuseState& state,
                               std::uint32_t feature, NodeSplit& best, NumericRule rule,
                               const ChildSums& sums, std::uint8_t default_left);

inline double category_penalty(const ReuseState& state, std::uint32_t feature,
                               std::span<const std::uint32_t> categories) {
  return state.category_penalty(feature, categories);
}
inline double category_penalty(const BinReuseState& state, std::uint32_t feature,
                               std::span<const std::uint32_t> categories) {
  return state.category_penalty(feature, categories);
}

}  // namespace tarnvelde::tree::builder
