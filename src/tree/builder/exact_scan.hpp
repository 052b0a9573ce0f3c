#pragma once
// The inner scan of the exact tree builder: one pass over one numeric
// feature's present entries in value order serves every open node of a
// level. Each node keeps running sums in its ScanAccumulator; every boundary
// between two distinct consecutive values of a node is a candidate
// threshold, and after the walk each node tries the split that separates its
// rows without a value from all others.
//
// An ascending pass accumulates the left side, so missing values go right
// (default_left 0); a descending pass accumulates the right side, so missing
// values go left (default_left 1).
//
// Pruning: with no L1 term, no weight clamping and no monotone direction a
// candidate's gain is its children score G_L^2/(H_L + l) + G_R^2/(H_R + l)
// minus the node's parent gain, so a candidate whose children score lies
// below (best gain + parent gain), less a margin covering every rounding of
// the f32 evaluation, cannot win and is skipped before evaluate_split runs.

#include <cstdint>
#include <span>

#include "objective/gradient.hpp"
#include "tree/builder/reuse.hpp"
#include "tree/builder/split.hpp"

namespace tarnvelde::tree::builder {

// 2^-19: the relative margin of the pruning bound and its test factor.
inline constexpr double kPruneRelativeMargin = 1.9073486328125e-06;
// 1 + 2^-19, applied to the right side of the pruning test.
inline constexpr double kPruneTestFactor = 1.0000019073486328;
// 1 + 2^-20, the rounding allowance of the absolute margin.
inline constexpr double kPruneAbsoluteRounding = 1.0000009536743164;
// 2^-144, the absolute margin per unit of (2 lambda + H) + 1.
inline constexpr double kPruneAbsoluteMargin = 4.484155085839415e-44;

// The largest finite f32, the fallback of a missing-value threshold that
// would overflow.
inline constexpr float kLargestF32 = 3.4028235e38f;

// The scan state of one open node for one feature.
struct ScanAccumulator {
  bool pruning = false;        // the bound may be used for this node
  double lambda = 0.0;         // reg_lambda
  double parent_score = 0.0;   // the node's parent gain
  bool bound_valid = false;    // `bound` holds a usable value
  double bound_lambda = 0.0;   // reg_lambda, rewritten with `bound`
  double bound = 0.0;          // children scores below it cannot beat the best
  double scanned_grad = 0.0;   // sums of the node's entries met in this pass
  double scanned_hess = 0.0;
  double total_grad = 0.0;     // sums over all the node's rows
  double total_hess = 0.0;
  float last_value = 0.0f;     // value of the node's last entry met
  std::uint8_t active = 0;     // the node may split on the feature

  // Re-derives the bound from the node's best split after an evaluation on
  // `feature`: valid when pruning is allowed and the best's feature is not
  // above `feature`, cleared otherwise.
  void refresh_bound(const NodeSplit& best, std::uint32_t feature) noexcept;

  // Whether a candidate with these sides provably cannot beat the node's
  // best (only when the bound is valid).
  bool pruned(double left_grad, double left_hess, double right_grad,
              double right_hess) const noexcept;
};

// What one call reads, and the per-node best splits it updates. The spans
// of evaluation contexts, best splits and accumulators have one element per
// open node, in the same order.
struct ExactScanInputs {
  // Per training row: the index of the row's open node, or -1 when the row
  // takes no part.
  std::span<const std::int32_t> row_positions;
  double min_child_weight = 0.0;
  std::span<const objective::GradientPair> gradients;
  // The feature's present entries in ascending value order; their count is
  // the shorter of the two lists.
  std::span<const std::uint32_t> rows;
  std::span<const float> values;
  std::span<const EvaluationContext> contexts;
  std::span<NodeSplit> best;
  std::uint32_t feature = 0;
  const ReuseState* reuse = nullptr;  // null: no penalties
};

// Direction: +1 ascending (missing right), anything below 1 descending
// (missing left).
inline constexpr std::int8_t kScanAscending = 1;
inline constexpr std::int8_t kScanDescending = -1;

// The threshold between two distinct consecutive values: their midpoint,
// computed in f64 and rounded to f32 (halves added in f32 when that is not
// finite); when it rounds onto the smaller value the larger one is used.
float exact_midpoint_threshold(float previous, float value) noexcept;

// The threshold of a missing-value candidate beyond `last_value` on the
// scanned side, or nothing (false) when an ascending pass has no room left.
bool exact_missing_threshold(float last_value, std::int8_t direction, float& threshold) noexcept;

// One pass over the entries in `direction`, then the missing-value pass;
// updates `inputs.best` and the accumulators in place.
void exact_scan_with_reuse(const ExactScanInputs& inputs, std::int8_t direction,
                           std::span<ScanAccumulator> accumulators);

}  // namespace tarnvelde::tree::builder
