#pragma once
// Split search of the budget tree builder: the best split of one feature at
// one node, every candidate cross-fitted over the five row folds. Each
// side's weight is fitted on four folds and judged on the fifth; the fold
// ratio J (improvement on the fitted folds over improvement on the held-out
// ones) must reach a threshold near 1 below the root, and the score favours
// large gains whose out-of-fold weights agree (and, for categorical
// features, are small). A root of fewer than 9 rows on which no candidate
// survives is searched again with plain second-order scoring.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "data/ghist.hpp"
#include "tree/builder/budget/fold_stats.hpp"

namespace tarnvelde::tree::builder::budget {

// Roots below this many rows fall back to plain scoring.
inline constexpr std::uint64_t kFallbackRootRows = 9;

// What the builder tells the search about the node.
struct BudgetNodeContext {
  double max_delta_step = 0.0;  // > 0: weights clamped to +-max_delta_step
  float learning_rate = 1.0f;
  std::uint64_t depth = 0;
  std::uint64_t rows = 0;
  double priority = 0.0;  // set_score of the node's rows
  FoldStats stats;
  bool is_root = false;
};

// One scored candidate.
struct SplitScore {
  double score = 0.0;
  double gain = 0.0;        // D
  double fold_ratio = 0.0;  // J
  std::array<double, kFolds> left_weights{};
  std::array<double, kFolds> right_weights{};
};

// A feature's best candidate.
struct BudgetSplit {
  std::vector<std::uint32_t> categories;  // global bins going left; empty for numeric splits
  double score = 0.0;
  double gain = 0.0;
  double fold_ratio = 0.0;
  std::array<double, kFolds> left_weights{};
  std::array<double, kFolds> right_weights{};
  FoldStats left;
  FoldStats right;
  std::uint64_t bin = 0;  // global bin of the cut
  std::uint32_t feature = 0;
  std::uint8_t default_left = 0;

  // Keeps `candidate` in `best` when there is none yet or its score is
  // strictly greater.
  static void offer(std::optional<BudgetSplit>& best, BudgetSplit&& candidate);
};

// The best split of `feature` given the node's histogram (one FoldStats per
// global bin), or none.
std::optional<BudgetSplit> budget_split_search(const data::BinnedIndex& binned,
                                               std::span<const FoldStats> histogram,
                                               const BudgetNodeContext& node, std::uint32_t feature);

// The same, told which bins may hold rows: bit b of `occupied` (64 bins per
// word) is set for every non-empty bin b, and bins whose bit is clear are
// empty. Empty bins add nothing to any sum and never yield a candidate, so
// the result equals the plain search's.
//
// `beaten` is a score some other feature's candidate of the node reaches
// (or -inf). A candidate's score is always strictly below prune_factor
// times its gain, so candidates with prune_factor x gain <= beaten cannot
// be the node's choice and are skipped; the feature may then yield a worse
// candidate than its own best, or none, but the node's choice among
// features stays the same. Roots below kFallbackRootRows rows ignore it
// (their fallback depends on the whole feature).
std::optional<BudgetSplit> budget_split_search(const data::BinnedIndex& binned,
                                               std::span<const FoldStats> histogram,
                                               std::span<const std::uint64_t> occupied,
                                               const BudgetNodeContext& node, std::uint32_t feature,
                                               double beaten = -std::numeric_limits<double>::infinity());

// Cross-fitted score of the split (left, right) of `node`; none when the
// candidate is refused. `best` is the feature's best score so far (or -inf).
std::optional<SplitScore> score_budget_split(const BudgetNodeContext& node, bool categorical,
                                             const FoldStats& left, const FoldStats& right, double best);

// The least fold ratio a split below the root needs.
double fold_ratio_threshold(double consistency, bool categorical, std::uint64_t depth, std::uint64_t rows);

// The walking order of a categorical feature's bins: ascending G / (H + 1e-8)
// of the bins' totals under the total order of f64, then ascending bin.
struct CategoricalBinKey {
  double ratio = 0.0;
  std::uint32_t bin = 0;
};
bool categorical_bin_order(const CategoricalBinKey& a, const CategoricalBinKey& b) noexcept;

// The agreement of one side's five out-of-fold weights, in [0.5, 1]; 1 when
// they are all near 0.
double weight_consistency(const std::array<double, kFolds>& a) noexcept;

}  // namespace tarnvelde::tree::builder::budget
