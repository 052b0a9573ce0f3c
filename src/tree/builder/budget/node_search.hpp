#pragma once
// The search of one budget-tree node: its fold histogram, every feature's
// best candidate and the choice among them (features in index order, a later
// candidate replacing the first only with a strictly greater score). Its
// buffers (the histogram and the bin occupancy bits) live as long as the
// object and are all zeros between runs, so a tree reuses them for every
// node.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/ghist.hpp"
#include "objective/gradient.hpp"
#include "tree/builder/budget/fold_stats.hpp"
#include "tree/builder/budget/split_search.hpp"

namespace tarnvelde::tree::builder::budget {

class BudgetNodeSearch {
 public:
  explicit BudgetNodeSearch(const data::BinnedIndex& binned);

  // The node's chosen split, or none. Parallel (per feature) when the node
  // has at least kParallelNodeRows rows and the pool more than one worker.
  std::optional<BudgetSplit> run(std::span<const objective::GradientPair> gradients,
                                 std::span<const std::uint32_t> rows, const BudgetNodeContext& ctx);

 private:
  const data::BinnedIndex& binned_;
  std::vector<FoldStats> histogram_;
  std::vector<std::uint64_t> occupied_;
};

}  // namespace tarnvelde::tree::builder::budget
