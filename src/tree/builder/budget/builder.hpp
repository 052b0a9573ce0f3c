#pragma once
// The budget tree builder: one tree grown best first over the binned
// training matrix. The open node with the largest second-order score is
// expanded next with the cross-fitted split search (split_search.hpp);
// growth ends when no open node can be split, at kMaxNodes nodes, or once
// the mean loss reduction the tree realizes on the training rows exceeds the
// round's gain target.
//
// Besides the tree the builder hands back the final row order with every
// leaf's range in it, so that the caller adds leaf values to its margins
// without walking the tree, and one fold record per created child.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "data/ghist.hpp"
#include "error/error.hpp"
#include "objective/gradient.hpp"
#include "tree/builder/budget/fold_stats.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::tree::builder::budget {

inline constexpr std::uint64_t kMaxNodes = 9999;
// Nodes of at least this many rows build their histogram per feature and
// search their features in parallel; children of at least this many rows
// compute their realized gains in chunks of this many rows.
inline constexpr std::uint64_t kParallelNodeRows = 4096;

// The loss reduction of row `row` if its margin moved by `delta`.
using RowGain = std::function<double(std::uint32_t row, float delta)>;

struct BudgetTreeSettings {
  std::optional<double> gain_target;  // absent: grow until exhausted or full
  RowGain row_gain;                   // read only while a gain target is present
  double max_delta_step = 0.0;        // > 0: leaf weights clamped to +-max_delta_step
  float learning_rate = 1.0f;         // multiplies every leaf weight
};

struct ChildFoldRecord {
  double fold_ratio = 0.0;  // J of the split that created the child
  std::array<double, kFolds> fold_weights{};
  std::uint64_t rows = 0;
};

struct LeafRange {
  std::uint64_t node = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  friend bool operator==(const LeafRange&, const LeafRange&) = default;
};

enum class BudgetTreeStop : std::uint8_t { Exhausted = 0, GainTarget = 1, NodeLimit = 2 };

struct BudgetTree {
  RegTree tree;
  std::vector<ChildFoldRecord> children;  // creation order, left before right
  std::vector<std::uint32_t> row_order;   // every leaf's rows contiguous
  std::vector<LeafRange> leaves;          // finished leaves, then the open ones
  BudgetTreeStop stop = BudgetTreeStop::Exhausted;
  double realized_gain = 0.0;             // A at the end (0 without a gain target)

  // Adds every leaf's value to the margins of its rows (f32).
  void add_leaf_outputs(std::span<float> margins) const;
};

// The root's statistics over all rows, their totals and its leaf value.
struct RootTotals {
  FoldStats stats;
  double grad = 0.0;
  double hess = 0.0;
  float value = 0.0f;
  // The condition `build_budget_tree` checks before any split.
  bool finite() const noexcept;
};
RootTotals root_totals(std::span<const objective::GradientPair> gradients, const BudgetTreeSettings& settings);

// Grows one tree from one gradient pair per row of `binned`. ModelFormat
// when the root's hessian sum or leaf value is not a finite f32.
Result<BudgetTree> build_budget_tree(const data::BinnedIndex& binned,
                                     std::span<const objective::GradientPair> gradients,
                                     const BudgetTreeSettings& settings);

// Adds the rows to `histogram` (one FoldStats per global bin), which the
// caller hands over all zeros. Parallel per feature when `parallel` holds
// and the index has its feature-major copy. When `occupied` (one bit per
// bin, 64 to a word, handed over all zeros) is not empty, every bin that
// may hold rows gets its bit set.
void build_fold_histogram(const data::BinnedIndex& binned, std::span<const objective::GradientPair> gradients,
                          std::span<const std::uint32_t> rows, std::span<FoldStats> histogram, bool parallel,
                          std::span<std::uint64_t> occupied = {});

}  // namespace tarnvelde::tree::builder::budget
