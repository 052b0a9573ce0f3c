#pragma once
// The best split of one node on one categorical feature: which categories go
// left and on which side the missing values go. One-vs-rest for 1 to 3
// categories; for 4 and more, a prefix search over the categories ordered by
// weight, in two passes (missing right, then missing left) of at most 63
// sets each. The category set is the upper side for monotone constraints:
// a committed split has `monotone_flipped` 1.

#include <cstdint>
#include <span>
#include <vector>

#include "tree/builder/reuse.hpp"
#include "tree/builder/split.hpp"

namespace tarnvelde::tree::builder {

// One category of the feature with its sums in the node.
struct CategoryEntry {
  std::uint32_t category = 0;
  double grad = 0.0;
  double hess = 0.0;
};

// Entry counts up to this use one-vs-rest.
inline constexpr std::size_t kOneVsRestMaxCategories = 3;
// A prefix-search pass looks at min(n, 64) - 1 sets.
inline constexpr std::size_t kPrefixPassLimit = 64;

// The category penalty of feature-reuse records (histogram or value space).
class CategoryPenalty {
 public:
  explicit CategoryPenalty(const BinReuseState& state) noexcept : bin_(&state) {}
  explicit CategoryPenalty(const ReuseState& state) noexcept : value_(&state) {}
  double operator()(std::uint32_t feature, std::span<const std::uint32_t> categories) const {
    return bin_ ? bin_->category_penalty(feature, categories)
                : value_->category_penalty(feature, categories);
  }

 private:
  const BinReuseState* bin_ = nullptr;
  const ReuseState* value_ = nullptr;
};

// Which side a candidate sends the node's missing values to; None marks a
// record no candidate was accepted into.
enum class CategoricalMissing : std::uint8_t { None, Right, Left };

// The running best candidate of one one-vs-rest search or one prefix pass.
struct CategoricalCandidate {
  CategoricalMissing missing = CategoricalMissing::None;
  float gain = 0.0f;
  double set_grad = 0.0;  // the category set, with the missing values when they go left
  double set_hess = 0.0;
  double rest_grad = 0.0;  // the other categories, with the missing values when they go right
  double rest_hess = 0.0;
  float set_weight = 0.0f;
  float rest_weight = 0.0f;
  std::uint32_t category = 0;  // one-vs-rest: the set's only category
  std::size_t set_size = 0;    // prefix search: the set is this many first entries of the order

  bool accepted() const noexcept { return missing != CategoricalMissing::None; }
};

// Scores the one-vs-rest candidate whose set {category} is on the evaluation's
// right side (`sums` right) and the rest on its left, charges `penalty` when
// given, and keeps it in `candidate` when its gain is finite and strictly
// above the record's (0 before the first). Returns whether it was kept.
bool categorical_one_vs_rest_gain(const EvaluationContext& context, const CategoryPenalty* penalty,
                                  std::uint32_t feature, CategoricalCandidate& candidate,
                                  const ChildSums& sums, CategoricalMissing missing,
                                  std::uint32_t category);

// Writes `candidate` with the category list `set` into `best` when it was
// accepted, its gain is finite and it wins under the replacement rule. The
// committed list is ascending, the set goes left and `monotone_flipped` is 1.
void commit_categorical_split(std::uint32_t feature, NodeSplit& best,
                              const CategoricalCandidate& candidate, std::vector<std::uint32_t> set);

// The prefix search's order of entries with these weights: indices in
// ascending weight, equal weights in list order. A NaN weight is neither
// below nor above any other, so its entry keeps its place and no entry
// moves across it.
std::vector<std::size_t> categorical_weight_order(std::span<const float> weights);

// Replaces `best` with the feature's best categorical split when it wins
// under the replacement rule; `penalty` may be null.
void categorical_split(NodeSplit& best, std::span<const CategoryEntry> entries, double node_grad,
                       double node_hess, const EvaluationContext& context, std::uint32_t feature,
                       const CategoryPenalty* penalty);

}  // namespace tarnvelde::tree::builder
