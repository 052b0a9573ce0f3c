#pragma once
// The loss bookkeeping of budget-mode training: per-row weighted losses, the
// loss reduction of one row under a margin change (what the tree builder
// measures its realized gain with), and the quality of a grown tree from its
// children's fold records.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "objective/objective.hpp"
#include "tree/builder/budget/builder.hpp"

namespace tarnvelde::training::budget {

// Per-row passes run in parallel chunks above this many rows.
inline constexpr std::size_t kParallelLossRows = 65'535;
inline constexpr std::size_t kLossChunkRows = 16'384;

// out[i] = w_i x loss(margins[i], labels[i]), w_i the row's weight widened
// to f64 (1 without weights). `out` has one entry per row.
void weighted_row_losses_into(std::optional<std::span<const float>> weights, std::span<const float> labels,
                              std::span<const float> margins, const objective::PointwiseLoss& loss,
                              std::span<double> out);
std::vector<double> weighted_row_losses(std::optional<std::span<const float>> weights,
                                        std::span<const float> labels, std::span<const float> margins,
                                        const objective::PointwiseLoss& loss);

// The mean of the losses: their sum in row order from -0.0, over max(n, 1).
double mean_loss(std::span<const double> losses) noexcept;

// loss_row - w_row x loss(margin_row + delta, label_row), the sum in f32,
// over the current losses and margins (those from before the tree).
struct RowLossGain {
  std::span<const double> losses;
  std::optional<std::span<const float>> weights;
  std::span<const float> labels;
  std::span<const float> margins;
  const objective::PointwiseLoss* loss = nullptr;

  double operator()(std::uint32_t row, float delta) const;
};

// The tree's quality from its children's fold records: the peak of the
// records' agreement-weighted fold ratios, or (averaged) their clamped,
// weighted mean. 0 without records.
double budget_tree_quality(std::span<const tree::builder::budget::ChildFoldRecord> children, bool averaged);

}  // namespace tarnvelde::training::budget
