/*
 * Finds the best categorical split of one node on one feature and stores it in the caller's
 * NodeSplit if it beats what is there. categorical_split picks a search by entry count; both build
 * candidate sums from running or per-entry totals, with the other side and the missing values
 * obtained by subtracting from the node's totals. A search keeps its leader in a
 * CategoricalCandidate, whose gain starts at 0, so a candidate needs a positive net gain. Leaders
 * reach the shared NodeSplit only through commit_categorical_split, which applies the replacement
 * rule across passes and features.
 */
#include "tree/builder/categorical.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "error/internal.hpp"

namespace tarnvelde::tree::builder {

namespace {

// The weight that orders an entry in the prefix search: the raw weight in
// f32, without the node's bounds; 0 for an entry too light to be a child.
float order_weight(const SplitParams& params, const CategoryEntry& e) noexcept {
  // The second test matters when min_child_weight is 0 or less. Light entries get 0, so they sit
  // between the negative and positive weights; they still take part in the prefix sums.
  if (e.hess < params.min_child_weight || e.hess <= 0.0) return 0.0f;
  return static_cast<float>(raw_weight(params, e.grad, e.hess));
}

// A side's weight in the prefix search: raw, rounded to f32, clamped to the
// node's f32 bounds.
float bounded_weight(const SplitParams& params, double grad, double hess, float lower,
                     float upper) noexcept {
  // Rounding comes before clamping, so the comparisons run in f32 like the bounds. A NaN weight
  // fails both and is returned unclamped.
  float w = static_cast<float>(raw_weight(params, grad, hess));
  if (w < lower) {
    w = lower;
  } else if (w > upper) {
    w = upper;
  }
  return w;
}

// One prefix-search pass's scoring of candidate sets, each given as a
// number of first entries of the weight order with the sums of both sides.
struct PrefixScorer {
  const EvaluationContext& context;
  const CategoryPenalty* penalty;
  std::uint32_t feature;
  float lower;
  float upper;
  // The category values in weight order; filled only when a penalty is given.
  std::span<const std::uint32_t> ordered_categories;

  void consider(CategoricalCandidate& best, CategoricalMissing missing, std::size_t set_size,
                double set_grad, double set_hess, double rest_grad, double rest_hess) const {
    const SplitParams& p = context.params;
    // Written as a negated conjunction so that a NaN hessian sum is refused too. The explicit > 0
    // tests keep out empty sides when min_child_weight is 0.
    if (!(set_hess >= p.min_child_weight && rest_hess >= p.min_child_weight && rest_hess > 0.0 &&
          set_hess > 0.0))
      return;
    const float set_w = bounded_weight(p, set_grad, set_hess, lower, upper);
    const float rest_w = bounded_weight(p, rest_grad, rest_hess, lower, upper);
    // The set is the upper side.
    if (context.monotone > 0 && !(set_w >= rest_w)) return;
    if (context.monotone < 0 && !(set_w <= rest_w)) return;
    // child_term is negated, so a lower term means a better side. The result is held in f32, and
    // the penalty is subtracted before the comparison, so a set that wins on raw gain can still
    // lose to a cheaper one.
    float gain = (-child_term(p, set_grad, set_hess, set_w) -
                  child_term(p, rest_grad, rest_hess, rest_w)) -
                 context.parent_gain;
    if (penalty != nullptr) {
      TARNVELDE_ASSERT(set_size <= ordered_categories.size(),
                       "categorical candidate set is longer than its entry list");
      gain -= static_cast<float>((*penalty)(feature, ordered_categories.first(set_size)));
    }
    // Strict comparison: on equal gains the earlier candidate of the pass stays. NaN and infinite
    // gains never enter the record.
    if (!std::isfinite(gain) || !(gain > best.gain)) return;
    best.missing = missing;
    best.gain = gain;
    best.set_grad = set_grad;
    best.set_hess = set_hess;
    best.rest_grad = rest_grad;
    best.rest_hess = rest_hess;
    best.set_weight = set_w;
    best.rest_weight = rest_w;
    best.set_size = set_size;
  }
};

// The category values of the first `set_size` entries of the order.
std::vector<std::uint32_t> prefix_categories(std::span<const CategoryEntry> entries,
                                             std::span<const std::size_t> order,
                                             std::size_t set_size) {
  // The result is in weight order; commit_categorical_split sorts it by category value.
  TARNVELDE_ASSERT(set_size <= order.size(),
                   "categorical candidate set is longer than its entry list");
  std::vector<std::uint32_t> set;
  set.reserve(set_size);
  for (std::size_t k = 0; k < set_size; ++k) {
    error::check_index(order[k], entries.size());
    set.push_back(entries[order[k]].category);
  }
  return set;
}

void one_vs_rest(NodeSplit& best, std::span<const CategoryEntry> entries, double node_grad,
                 double node_hess, const EvaluationContext& context, std::uint32_t feature,
                 const CategoryPenalty* penalty) {
  double entries_grad = 0.0;
  double entries_hess = 0.0;
  for (const CategoryEntry& e : entries) {
    entries_grad += e.grad;
    entries_hess += e.hess;
  }
  // The missing values' share of the node.
  const double missing_grad = node_grad - entries_grad;
  // Missing values have no entry of their own. With node gradient 10 and entries 3, 4 and 1, the
  // missing share is 2; for the first entry the set/rest gradients are then 3/7 with missing right
  // and 5/5 with missing left.
  const double missing_hess = node_hess - entries_hess;
  CategoricalCandidate candidate;
  for (const CategoryEntry& e : entries) {
    const double others_grad = node_grad - e.grad;
    const double others_hess = node_hess - e.hess;
    // Missing right is tried first, so it stays when both directions give the same gain. The set
    // is passed as the right pair of ChildSums, although the committed split sends it left.
    categorical_one_vs_rest_gain(context, penalty, feature, candidate,
                                 ChildSums{others_grad, others_hess, e.grad, e.hess},
                                 CategoricalMissing::Right, e.category);
    categorical_one_vs_rest_gain(
        context, penalty, feature, candidate,
        ChildSums{others_grad - missing_grad, others_hess - missing_hess, e.grad + missing_grad,
                  e.hess + missing_hess},
        CategoricalMissing::Left, e.category);
  }
  if (candidate.accepted())
    commit_categorical_split(feature, best, candidate, std::vector<std::uint32_t>{candidate.category});
}

void prefix_search(NodeSplit& best, std::span<const CategoryEntry> entries, double node_grad,
                   double node_hess, const EvaluationContext& context, std::uint32_t feature,
                   const CategoryPenalty* penalty) {
  const std::size_t n = entries.size();
  std::vector<float> weights(n);
  for (std::size_t i = 0; i < n; ++i) weights[i] = order_weight(context.params, entries[i]);
  const std::vector<std::size_t> order = categorical_weight_order(weights);
  std::vector<std::uint32_t> ordered_categories;
  if (penalty != nullptr) {
    ordered_categories.reserve(n);
    for (std::size_t i : order) ordered_categories.push_back(entries[i].category);
  }
  // The scorer keeps a reference to the context and a view of ordered_categories, so that vector
  // must be filled before this point and not resized afterwards.
  const PrefixScorer scorer{context,
                            penalty,
                            feature,
                            static_cast<float>(context.lower),
                            static_cast<float>(context.upper),
                            ordered_categories};
  // categorical_split only comes here with at least 4 entries, so the subtraction cannot wrap. 4
  // entries give 3 sets and 100 give 63, and neither pass tries a side with no entries.
  const std::size_t sets = std::min(n, kPrefixPassLimit) - 1;

  // Pass 1: the lowest-weight entries form the set; the missing values go
  // with the rest, to the right.
  CategoricalCandidate first;
  double set_grad = 0.0;
  double set_hess = 0.0;
  for (std::size_t k = 1; k <= sets; ++k) {
    const std::size_t i = order[k - 1];
    error::check_index(i, n);
    set_grad += entries[i].grad;
    set_hess += entries[i].hess;
    scorer.consider(first, CategoricalMissing::Right, k, set_grad, set_hess, node_grad - set_grad,
                    node_hess - set_hess);
  }
  if (first.accepted())
    commit_categorical_split(feature, best, first, prefix_categories(entries, order, first.set_size));

  // Pass 2: the highest-weight entries form the rest; the missing values go
  // with the set, to the left.
  CategoricalCandidate second;
  double rest_grad = 0.0;
  double rest_hess = 0.0;
  for (std::size_t k = 1; k <= sets; ++k) {
    // Walks from the heavy end: with 100 entries the rest grows from 1 to 63 entries while the set
    // shrinks from 99 to 37, reaching sets pass 1 does not. The record starts afresh, so this pass
    // meets the first one's result only at the commit.
    const std::size_t i = order[n - k];
    error::check_index(i, n);
    rest_grad += entries[i].grad;
    rest_hess += entries[i].hess;
    scorer.consider(second, CategoricalMissing::Left, n - k, node_grad - rest_grad,
                    node_hess - rest_hess, rest_grad, rest_hess);
  }
  if (second.accepted())
    commit_categorical_split(feature, best, second,
                             prefix_categories(entries, order, second.set_size));
}

}  // namespace

// Each run of entries between NaN weights is sorted on its own: the order
// that inserting the entries one by one with `<` gives, at the cost of a
// merge sort per run.
std::vector<std::size_t> categorical_weight_order(std::span<const float> weights) {
  const std::size_t n = weights.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  auto below = [&](std::size_t a, std::size_t b) { return weights[a] < weights[b]; };
  std::size_t run = 0;
  // Runs to n inclusive to sort the last run; i == n is tested first, so weights[n] is never read.
  // Sorting across a NaN would break the strict weak ordering std::stable_sort requires. Weights
  // 3, 1, NaN, 2, 0 give the order 1, 0, 2, 4, 3.
  for (std::size_t i = 0; i <= n; ++i) {
    if (i == n || std::isnan(weights[i])) {
      std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(run),
                       order.begin() + static_cast<std::ptrdiff_t>(i), below);
      run = i + 1;
    }
  }
  return order;
}

bool categorical_one_vs_rest_gain(const EvaluationContext& context, const CategoryPenalty* penalty,
                                  std::uint32_t feature, CategoricalCandidate& candidate,
                                  const ChildSums& sums, CategoricalMissing missing,
                                  std::uint32_t category) {
  const SplitEvaluation e = evaluate_split(context, sums);
  if (!e.valid) return false;
  float gain = e.gain;
  if (penalty != nullptr) {
    const std::uint32_t set[1] = {category};
    gain -= static_cast<float>((*penalty)(feature, set));
  }
  // The record is left untouched on refusal, so one candidate can be passed through a whole series
  // of calls.
  if (!std::isfinite(gain) || !(gain > candidate.gain)) return false;
  // The set is the evaluation's right side.
  candidate.missing = missing;
  candidate.gain = gain;
  candidate.set_grad = sums.right_grad;
  candidate.set_hess = sums.right_hess;
  candidate.rest_grad = sums.left_grad;
  candidate.rest_hess = sums.left_hess;
  candidate.set_weight = e.right_weight;
  candidate.rest_weight = e.left_weight;
  candidate.category = category;
  candidate.set_size = 1;
  return true;
}

void commit_categorical_split(std::uint32_t feature, NodeSplit& best,
                              const CategoricalCandidate& candidate, std::vector<std::uint32_t> set) {
  if (!candidate.accepted() || !std::isfinite(candidate.gain)) return;
  // The stored gain is narrowed to f32 so that both gains are compared at the same precision. This
  // must run before best.gain and best.feature are overwritten below.
  if (!replaces(candidate.gain, feature, static_cast<float>(best.gain), best.feature)) return;
  std::sort(set.begin(), set.end());
  best.rule = SplitRule::category_set(std::move(set));
  best.gain = static_cast<double>(candidate.gain);
  // The set's sums and weight become the left child's whichever search produced them; missing
  // values are already included on the side that default_left names.
  best.left_grad = candidate.set_grad;
  best.left_hess = candidate.set_hess;
  best.right_grad = candidate.rest_grad;
  best.right_hess = candidate.rest_hess;
  best.left_weight = static_cast<double>(candidate.set_weight);
  best.right_weight = static_cast<double>(candidate.rest_weight);
  best.feature = feature;
  best.default_left = candidate.missing == CategoricalMissing::Left ? 1 : 0;
  best.monotone_flipped = 1;
}

void categorical_split(NodeSplit& best, std::span<const CategoryEntry> entries, double node_grad,
                       double node_hess, const EvaluationContext& context, std::uint32_t feature,
                       const CategoryPenalty* penalty) {
  if (entries.empty()) return;
  // This bound also guarantees prefix_search the minimum entry count its pass length relies on.
  if (entries.size() <= kOneVsRestMaxCategories) {
    one_vs_rest(best, entries, node_grad, node_hess, context, feature, penalty);
  } else {
    prefix_search(best, entries, node_grad, node_hess, context, feature, penalty);
  }
}

}  // namespace tarnvelde::tree::builder
