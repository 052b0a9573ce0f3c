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

// Replaces `best` with the feature's best categorical split when it wins
// under the replacement rule; `penalty` may be null.
void categorical_split(NodeSplit& best, std::span<const CategoryEntry> entries, double node_grad,
                       double node_hess, const EvaluationContext& context, std::uint32_t feature,
                       const CategoryPenalty* penalty);

}  // namespace tarnvelde::tree::builder
