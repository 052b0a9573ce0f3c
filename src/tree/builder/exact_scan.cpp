/*
 * Finds, for one feature, the best split of several open nodes in a single walk over its sorted
 * entries. Each entry's row leads to a node's accumulator, whose running sums give one side of a
 * candidate, with the other obtained by subtraction from the node's totals. Candidates from the
 * walk and from the closing missing-value loop both go through try_candidate, which updates the
 * caller's best split and then the pruning bound that spares later candidates a full evaluation.
 */
#include "tree/builder/exact_scan.hpp"

#include <cmath>
#include <cstddef>

#include "error/internal.hpp"

namespace tarnvelde::tree::builder {

void ScanAccumulator::refresh_bound(const NodeSplit& best, std::uint32_t feature) noexcept {
  if (!pruning || best.feature > feature) {
    bound_valid = false;
    return;
  }
  const double b = best.gain;
  const double p = parent_score;
  // Taken from the magnitudes, not from b + p, so the margin survives cancellation: b = 5 and p =
  // -5 still give 10 * 2^-19. For b = 3 and p = 5 it is about 0.0000153, which puts the bound just
  // under 8.
  const double relative = (std::fabs(b) + std::fabs(p)) * kPruneRelativeMargin;
  const double absolute =
      (((2.0 * lambda + total_hess) * kPruneAbsoluteRounding + 1.0) * kPruneAbsoluteMargin) *
      kPruneAbsoluteRounding;
  // Both margins lower the bound, so rounding costs at most a needless evaluation, not a lost
  // split.
  bound = ((b + p) - relative) - absolute;
  bound_lambda = lambda;
  bound_valid = true;
}

bool ScanAccumulator::pruned(double left_grad, double left_hess, double right_grad,
                             double right_hess) const noexcept {
  if (!bound_valid) return false;
  const double hl = bound_lambda + left_hess;
  const double hr = bound_lambda + right_hess;
  // Multiplying the test through by hl * hr keeps its direction just for positive factors; zero,
  // negative or NaN denominators go to the full evaluation.
  if (!(hl > 0.0) || !(hr > 0.0)) return false;
  // Cross-multiplied to avoid two divisions. With hl = 2, hr = 4 and gradients 2 and -2, children
  // is 4 * 4 + 4 * 2 = 24, a score of 3 times hl * hr = 8; a bound near 8 gives 64 > 24 and
  // prunes.
  const double children = (left_grad * left_grad) * hr + (right_grad * right_grad) * hl;
  return (hl * hr) * bound > children * kPruneTestFactor;
}

float exact_midpoint_threshold(float previous, float value) noexcept {
  float m = static_cast<float>((static_cast<double>(previous) + static_cast<double>(value)) * 0.5);
  if (!std::isfinite(m)) m = 0.5f * previous + 0.5f * value;
  const bool previous_smaller = previous < value;
  const float smaller = previous_smaller ? previous : value;
  const float larger = previous_smaller ? value : previous;
  // Keeps the threshold above the smaller value: for 1 and the next float up, the midpoint rounds
  // back to 1, so the larger value is returned.
  return m == smaller ? larger : m;
}

bool exact_missing_threshold(float last_value, std::int8_t direction, float& threshold) noexcept {
  // The added constant keeps the step above zero when last_value is 0. Ascending from 3 gives
  // about 6.000001, descending from 3 about -0.000001.
  const float step = std::fabs(last_value) + 1e-6f;
  const bool ascending = direction == kScanAscending;
  float t = ascending ? last_value + step : last_value - step;
  if (!std::isfinite(t)) {
    if (!ascending) {
      t = -kLargestF32;
    } else if (last_value < kLargestF32) {
      t = kLargestF32;
    } else {
      return false;
    }
  }
  threshold = t;
  return true;
}

namespace {

// Evaluates one candidate of node `k` at `threshold` with the given sides,
// charges the reuse penalty and replaces the node's best when it wins; then
// re-derives the node's bound. The pruning test comes first.
inline void try_candidate(const ExactScanInputs& in, ScanAccumulator& acc, std::size_t k,
                          float threshold, double lg, double lh, double rg, double rh,
                          std::uint8_t default_left) {
  // Returning without a refresh is fine because the best split, and so the bound, has not changed.
  if (acc.pruned(lg, lh, rg, rh)) return;
  NodeSplit& best = in.best[k];
  const SplitEvaluation e = evaluate_split(in.contexts[k], lg, lh, rg, rh);
  if (e.valid) {
    float gain = e.gain;
    if (in.reuse != nullptr) gain = gain - in.reuse->threshold_penalty(in.feature, threshold);
    // A non-finite penalised gain is no candidate, as in every other scan.
    if (std::isfinite(gain) &&
        replaces(gain, in.feature, static_cast<float>(best.gain), best.feature)) {
      store_numeric_split(best, NumericRule::value_threshold(threshold), {lg, lh, rg, rh},
                          default_left, gain, e.left_weight, e.right_weight, in.feature);
    }
  }
  // Runs for losing candidates too, since the first evaluation may be what makes the bound usable.
  acc.refresh_bound(best, in.feature);
}

// The walk over the entries, in ascending or descending position order.
template <bool Ascending>
void main_pass(const ExactScanInputs& in, std::span<ScanAccumulator> accs, std::size_t n) {
  const std::int32_t* positions = in.row_positions.data();
  const std::size_t n_positions = in.row_positions.size();
  const objective::GradientPair* grads = in.gradients.data();
  const std::size_t n_accs = accs.size();
  const double mcw = in.min_child_weight;
  const std::uint8_t default_left = Ascending ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = Ascending ? i : n - 1 - i;
    const std::uint32_t r = in.rows[at];
    error::check_index(r, n_positions);
    const std::int32_t p = positions[r];
    if (p == -1) continue;
    TARNVELDE_ASSERT(p >= 0 && static_cast<std::size_t>(p) < n_accs,
                     "an exact scan row position names no open node");
    ScanAccumulator& acc = accs[static_cast<std::size_t>(p)];
    if (acc.active == 0) continue;
    const float v = in.values[at];
    // A zero sum means no boundary yet: last_value is not reset between passes and may still hold
    // an earlier pass's value.
    const double sh = acc.scanned_hess;
    // `v != last_value` also holds when either is NaN.
    if (sh != 0.0 && sh >= mcw && v != acc.last_value && (acc.total_hess - sh) >= mcw) {
      const double sg = acc.scanned_grad;
      // The totals include rows without a value, so these fall on the unscanned side. With values
      // 1, 1, 3, one missing row and unit hessians, reaching 3 gives sh = 2, oh = 2 and threshold
      // 2.
      const double og = acc.total_grad - sg;
      const double oh = acc.total_hess - sh;
      const float threshold = exact_midpoint_threshold(acc.last_value, v);
      if constexpr (Ascending) {
        try_candidate(in, acc, static_cast<std::size_t>(p), threshold, sg, sh, og, oh,
                      default_left);
      } else {
        try_candidate(in, acc, static_cast<std::size_t>(p), threshold, og, oh, sg, sh,
                      default_left);
      }
    }
    // Added after the test, so the current entry counts on the unscanned side of its own boundary.
    acc.scanned_grad += static_cast<double>(grads[r].grad);
    acc.scanned_hess += static_cast<double>(grads[r].hess);
    acc.last_value = v;
  }
}

}  // namespace

void exact_scan_with_reuse(const ExactScanInputs& in, std::int8_t direction,
                           std::span<ScanAccumulator> accs) {
  TARNVELDE_ASSERT(in.contexts.size() >= accs.size() && in.best.size() >= accs.size(),
                   "exact scan inputs do not cover every open node");
  // Every row with a position has a gradient pair: one bounds check per
  // entry covers both lookups.
  TARNVELDE_ASSERT(in.gradients.size() >= in.row_positions.size(),
                   "fewer gradient pairs than row positions");
  // Totals, active flags and any valid bound are kept as passed in, so a valid bound must match
  // the node's entry in in.best.
  for (ScanAccumulator& a : accs) {
    a.scanned_grad = 0.0;
    a.scanned_hess = 0.0;
  }
  const std::size_t n = in.rows.size() < in.values.size() ? in.rows.size() : in.values.size();
  const bool ascending = direction == kScanAscending;
  if (ascending) {
    main_pass<true>(in, accs, n);
  } else {
    main_pass<false>(in, accs, n);
  }

  // The split of every node's rows with a value from those without one.
  const double mcw = in.min_child_weight;
  const std::uint8_t default_left = ascending ? 0 : 1;
  for (std::size_t k = 0; k < accs.size(); ++k) {
    ScanAccumulator& acc = accs[k];
    const double sh = acc.scanned_hess;
    // The remainder is now the missing rows' hessian: with a total of 4, 3 scanned and a minimum
    // of 1, it just passes. The negated form also rejects NaN.
    if (!(sh >= mcw) || !((acc.total_hess - sh) >= mcw)) continue;
    float threshold = 0.0f;
    if (!exact_missing_threshold(acc.last_value, direction, threshold)) continue;
    const double sg = acc.scanned_grad;
    const double og = acc.total_grad - sg;
    const double oh = acc.total_hess - sh;
    // Scanned sums are the left side when ascending and the right side when descending.
    if (ascending) {
      try_candidate(in, acc, k, threshold, sg, sh, og, oh, default_left);
    } else {
      try_candidate(in, acc, k, threshold, og, oh, sg, sh, default_left);
    }
  }
}

}  // namespace tarnvelde::tree::builder
