/*
 * Tracks which features, thresholds and category sets earlier splits have used, and turns that
 * record into a penalty subtracted from a candidate split's gain. from_trees replays the model's
 * finished trees into a ReuseState keyed by threshold bits and category lists, and the
 * BinReuseState constructor copies that record and translates its thresholds into flags per bin.
 * Splits added to a BinReuseState change only its own copy, not the ReuseState it was made from.
 * Both states price candidates through reuse_penalty, so they agree on the amounts, and
 * evaluate_split_with_reuse applies the result to numeric candidates.
 */
#include "tree/builder/reuse.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>

#include "error/internal.hpp"
#include "tree/builder/feature_list.hpp"

namespace tarnvelde::tree::builder {

namespace {

// The penalty table shared by both states, in f32.
float reuse_penalty(bool feature_used, bool value_used, float penalty_feature,
                    float penalty_threshold) noexcept {
  // With penalty_feature 1.0 and penalty_threshold 0.5, an unused feature costs 1.5, a used
  // feature with a new threshold 0.5, and a repeated threshold 0. value_used is ignored while the
  // feature is unused.
  if (!feature_used) return penalty_threshold + penalty_feature;
  return value_used ? 0.0f : penalty_threshold;
}

// The per-feature flags of a BinReuseState are read by concurrent category
// queries while a categorical split may be recorded; relaxed atomic access
// keeps that well-defined at the cost of a plain byte load or store.
bool load_flag(const std::uint8_t& flag) noexcept {
  // The flags live in non-const vectors; the const view is only the caller's.
  return std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(flag))
             .load(std::memory_order_relaxed) != 0;
}
void set_flag(std::uint8_t& flag) noexcept {
  std::atomic_ref<std::uint8_t>(flag).store(1, std::memory_order_relaxed);
}

}  // namespace

std::optional<ReuseState> ReuseState::from_trees(double penalty_feature, double penalty_threshold,
                                                 std::uint64_t n_features,
                                                 std::span<const RegTree> trees) {
  // Tested on the f64 values, before they are narrowed: a penalty of 1e-60 still yields a state,
  // although it becomes 0 in f32.
  if (penalty_feature == 0.0 && penalty_threshold == 0.0) return std::nullopt;
  ReuseState state;
  // The three tables must have one entry per feature before any tree is added, because the add
  // methods check the feature index against their sizes and never grow them.
  state.used.assign(n_features, 0);
  state.thresholds.resize(n_features);
  state.category_sets.resize(n_features);
  state.penalty_feature = static_cast<float>(penalty_feature);
  state.penalty_threshold = static_cast<float>(penalty_threshold);
  for (const RegTree& tree : trees) state.add_tree(tree);
  return state;
}

void ReuseState::add_tree(const RegTree& tree) {
  for (const Node& node : tree.nodes) {
    if (node.is_leaf()) continue;
    if (node.is_categorical) {
      // Checked before the subspan below, whose offset and length must lie inside the array; begin
      // <= end also keeps the unsigned length from wrapping.
      TARNVELDE_ASSERT(node.cat_begin <= node.cat_end && node.cat_end <= tree.categories.size(),
                       "categorical split run lies outside the tree's category array");
      add_categorical_split(node.split_feature,
                            std::span<const std::uint32_t>(tree.categories)
                                .subspan(node.cat_begin, node.cat_end - node.cat_begin));
    } else {
      add_numeric_split(node.split_feature, node.split_cond);
    }
  }
}

void ReuseState::add_numeric_split(std::uint32_t feature, float threshold) {
  error::check_index(feature, used.size());
  error::check_index(feature, thresholds.size());
  used[feature] = 1;
  // Keyed by bits rather than by value, so a threshold counts as reused only when it is
  // bit-identical; 0.0 and -0.0 are separate entries.
  thresholds[feature].insert(std::bit_cast<std::uint32_t>(threshold));
}

void ReuseState::add_categorical_split(std::uint32_t feature,
                                       std::span<const std::uint32_t> categories) {
  error::check_index(feature, used.size());
  error::check_index(feature, category_sets.size());
  used[feature] = 1;
  // Stored in sorted form so that order does not matter: {5, 2} and {2, 5} are one entry. Lookups
  // must normalise their list the same way.
  category_sets[feature].insert(sorted_feature_list(categories));
}

// An unused feature is priced without a set lookup; only a used one needs its threshold searched
// for.
float ReuseState::threshold_penalty(std::uint32_t feature, float threshold) const {
  error::check_index(feature, used.size());
  if (!used[feature]) return reuse_penalty(false, false, penalty_feature, penalty_threshold);
  error::check_index(feature, thresholds.size());
  const bool seen = thresholds[feature].contains(std::bit_cast<std::uint32_t>(threshold));
  return reuse_penalty(true, seen, penalty_feature, penalty_threshold);
}

double ReuseState::category_penalty(std::uint32_t feature,
                                    std::span<const std::uint32_t> categories) const {
  return static_cast<double>(categorical_reuse_penalty(*this, feature, categories));
}

float categorical_reuse_penalty(const ReuseState& state, std::uint32_t feature,
                                std::span<const std::uint32_t> categories) {
  error::check_index(feature, state.used.size());
  if (!state.used[feature])
    return reuse_penalty(false, false, state.penalty_feature, state.penalty_threshold);
  error::check_index(feature, state.category_sets.size());
  const bool seen = state.category_sets[feature].contains(sorted_feature_list(categories));
  return reuse_penalty(true, seen, state.penalty_feature, state.penalty_threshold);
}

BinReuseState::BinReuseState(const ReuseState& state, const data::QuantileCuts& cuts)
    : used(state.used),
      bin_used(cuts.total_bins(), 0),
      missing_only_used(cuts.n_features, 0),
      category_sets(state.category_sets),
      penalty_feature(state.penalty_feature),
      penalty_threshold(state.penalty_threshold) {
  TARNVELDE_ASSERT(cuts.feature_offsets.size() == cuts.n_features + 1 &&
                       cuts.categorical.size() == cuts.n_features,
                   "quantile cuts disagree with their feature count");
  for (std::uint64_t f = 0; f < cuts.n_features; ++f) {
    error::check_index(f, state.thresholds.size());
    const ThresholdSet& seen = state.thresholds[f];
    if (!cuts.categorical[f]) {
      // Bins are numbered across all features: with offsets {0, 3, 5}, feature 1 owns bins 3 and
      // 4. A cut is compared only with its own feature's thresholds, so an equal value used on
      // another feature marks nothing here.
      const std::uint32_t begin = cuts.feature_offsets[f];
      const std::uint32_t end = cuts.feature_offsets[f + 1];
      TARNVELDE_ASSERT(begin <= end && end <= cuts.cut_values.size(),
                       "quantile cut offsets out of order");
      for (std::uint32_t b = begin; b < end; ++b)
        if (seen.contains(std::bit_cast<std::uint32_t>(cuts.cut_values[b]))) bin_used[b] = 1;
    }
    // Kept per feature because a missing-only split belongs to no bin's cut.
    if (seen.contains(kMissingOnlyThresholdBits)) missing_only_used[f] = 1;
  }
}

void BinReuseState::add_bin_split(std::uint32_t feature, std::uint64_t bin) {
  error::check_index(feature, used.size());
  error::check_index(bin, bin_used.size());
  set_flag(used[feature]);
  bin_used[bin] = 1;
}

void BinReuseState::add_missing_only_split(std::uint32_t feature) {
  error::check_index(feature, used.size());
  error::check_index(feature, missing_only_used.size());
  set_flag(used[feature]);
  missing_only_used[feature] = 1;
}

void BinReuseState::add_categorical_split(std::uint32_t feature,
                                          std::span<const std::uint32_t> categories) {
  error::check_index(feature, used.size());
  // Sorted before the lock is taken, so other threads wait only for the insertion.
  std::vector<std::uint32_t> list = sorted_feature_list(categories);
  const std::lock_guard guard(lock);
  error::check_index(feature, category_sets.size());
  category_sets[feature].insert(std::move(list));
  // Flagged after the insertion, so a query that sees the flag finds the list.
  set_flag(used[feature]);
}

float BinReuseState::threshold_penalty(std::uint32_t feature, bool threshold_used) const {
  error::check_index(feature, used.size());
  return reuse_penalty(load_flag(used[feature]), threshold_used, penalty_feature,
                       penalty_threshold);
}

double BinReuseState::category_penalty(std::uint32_t feature,
                                       std::span<const std::uint32_t> categories) const {
  error::check_index(feature, used.size());
  // An unused feature has no list to find, so this path takes neither the lock nor the cost of
  // sorting.
  if (!load_flag(used[feature]))
    return static_cast<double>(reuse_penalty(false, false, penalty_feature, penalty_threshold));
  const std::vector<std::uint32_t> list = sorted_feature_list(categories);
  bool seen = false;
  {
    const std::lock_guard guard(lock);
    error::check_index(feature, category_sets.size());
    seen = category_sets[feature].contains(list);
  }
  return static_cast<double>(reuse_penalty(true, seen, penalty_feature, penalty_threshold));
}

void evaluate_split_with_reuse(const EvaluationContext& context, const BinReuseState& state,
                               std::uint32_t feature, NodeSplit& best, NumericRule rule,
                               const ChildSums& sums, std::uint8_t default_left) {
  const SplitEvaluation e = evaluate_split(context, sums);
  if (!e.valid) return;
  bool threshold_used = false;
  // For a bin threshold, rule.position is a global bin index into bin_used; the other kind is
  // looked up by feature instead.
  if (rule.kind == NumericKind::BinThreshold) {
    error::check_index(rule.position, state.bin_used.size());
    threshold_used = state.bin_used[rule.position] != 0;
  } else {
    error::check_index(feature, state.missing_only_used.size());
    threshold_used = state.missing_only_used[feature] != 0;
  }
  // With gain 5.0 and penalties 1.0 (feature) and 0.5 (threshold), the candidate competes at 3.5
  // on an unused feature and at 4.5 on a used one with a new threshold.
  const float gain = e.gain - state.threshold_penalty(feature, threshold_used);
  // A non-finite penalised gain is no candidate: a NaN would otherwise beat
  // every best of a higher feature.
  if (!std::isfinite(gain)) return;
  // best.gain holds the penalised gain stored by the call below, so candidates priced here are
  // compared after their penalties. It is narrowed to f32 to match the precision of gain.
  if (!replaces(gain, feature, static_cast<float>(best.gain), best.feature)) return;
  store_numeric_split(best, rule, sums, default_left, gain, e.left_weight, e.right_weight,
                      feature);
}

}  // namespace tarnvelde::tree::builder
