/*
 * Measures how well budget-mode training is doing, by row, by data set and by tree. The row losses
 * are weighted first; mean_loss then averages them, and RowLossGain compares them with the loss at
 * a moved margin. Both therefore depend on losses computed from the same weights, labels and
 * margins. budget_tree_quality is independent of the rows and reduces a tree's fold records to one
 * number.
 */
#include "training/budget/losses.hpp"

#include <algorithm>
#include <cmath>

#include "error/internal.hpp"
#include "pool/pool.hpp"

namespace tarnvelde::training::budget {

using tree::builder::budget::ChildFoldRecord;
using tree::builder::budget::kFolds;

void weighted_row_losses_into(std::optional<std::span<const float>> weights, std::span<const float> labels,
                              std::span<const float> margins, const objective::PointwiseLoss& loss,
                              std::span<double> out) {
  // `out` sets the row count; the inputs may be longer but not shorter.
  const std::size_t n = out.size();
  TARNVELDE_ASSERT(labels.size() >= n && margins.size() >= n, "budget losses: one label and margin per row");
  TARNVELDE_ASSERT(!weights || weights->size() >= n, "budget losses: one weight per row");
  auto pass = [&](std::size_t lo, std::size_t hi) {
    if (weights) {
      for (std::size_t i = lo; i < hi; ++i) out[i] = static_cast<double>((*weights)[i]) * loss(margins[i], labels[i]);
    } else {
      for (std::size_t i = lo; i < hi; ++i) out[i] = 1.0 * loss(margins[i], labels[i]);
    }
  };
  // Each row writes only its own entry, so both paths give equal results. 65,535 rows still run
  // serially, while 65,536 are split into 4 chunks if there is more than one thread.
  if (n > kParallelLossRows && pool::current_num_threads() > 1) {
    pool::for_each_chunk(0, n, kLossChunkRows, pass);
  } else {
    pass(0, n);
  }
}

std::vector<double> weighted_row_losses(std::optional<std::span<const float>> weights,
                                        std::span<const float> labels, std::span<const float> margins,
                                        const objective::PointwiseLoss& loss) {
  std::vector<double> out(margins.size());
  weighted_row_losses_into(weights, labels, margins, loss, out);
  return out;
}

// The sum is serial, so it does not vary with the thread count. The divisor is the number of rows,
// not the sum of weights, and a NaN or infinite loss carries through to the result.
double mean_loss(std::span<const double> losses) noexcept {
  double sum = -0.0;
  for (const double v : losses) sum += v;
  return sum / static_cast<double>(std::max<std::size_t>(losses.size(), 1));
}

// Positive when the move lowers the loss: a current loss of 2.0 and a weighted loss of 1.5 after
// the move give 0.5. `loss` must be set and the viewed buffers must outlive the call.
double RowLossGain::operator()(std::uint32_t row, float delta) const {
  const float moved = margins[row] + delta;
  const double w = weights ? static_cast<double>((*weights)[row]) : 1.0;
  return losses[row] - w * (*loss)(moved, labels[row]);
}

double budget_tree_quality(std::span<const ChildFoldRecord> children, bool averaged) {
  constexpr double kTiny = 0x1p-23;
  double peak = 0.0;
  double sum = 0.0;
  double total = 0.0;
  for (const ChildFoldRecord& rec : children) {
    // The fixed indices and divisions by 5.0 rely on kFolds being five.
    const auto& a = rec.fold_weights;
    const double s = ((((std::fabs(a[1]) + std::fabs(a[0])) + std::fabs(a[2])) + std::fabs(a[3])) +
                      std::fabs(a[4])) /
                     5.0;
    double c = 1.0;
    // Near-zero weights keep c = 1 and avoid a division by zero. The negated test sends NaN into
    // the branch, where the argument order of std::max turns it into 0.5.
    if (!(s <= kTiny)) {
      const double mean = ((((a[0] + a[1]) + a[2]) + a[3]) + a[4]) / 5.0;
      double ss = 0.0;
      for (std::size_t j = 0; j < kFolds; ++j) ss += (a[j] - mean) * (a[j] - mean);
      const double sd = std::sqrt(ss / 5.0);
      std::size_t non_negative = 0;
      for (const double x : a) non_negative += x >= 0.0 ? 1 : 0;
      const double r = static_cast<double>(non_negative) / 5.0;
      const double agree = std::max(r, 1.0 - r);
      // Agreement falls with mixed signs and with spread. Weights 1, 1, 1, 1, -1 give s = 1, sd =
      // 0.8 and agree = 0.8, so 0.8 / 1.8 = 0.44 is raised to 0.5; five equal positive weights
      // give 1.
      c = std::min(1.0, std::max(0.5, agree / (sd / s + 1.0)));
    }
    // c lies in [0.5, 1], so it lowers the fold ratio by at most 0.5 percent.
    const double o = (0.01 * c + 0.99) * rec.fold_ratio;
    const double v = std::sqrt(static_cast<double>(std::max<std::uint64_t>(rec.rows, 1))) * c;
    if (o > peak) peak = o;
    // Clamping limits the pull of one child: a ratio of 2.0 counts as 1.05 at most. The peak above
    // uses the unclamped value.
    sum = sum + std::min(1.05, std::max(0.95, o)) * v;
    total = total + v;
  }
  if (!averaged) return peak;
  return total > 0.0 ? sum / total : 0.0;
}

}  // namespace tarnvelde::training::budget
