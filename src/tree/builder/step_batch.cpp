#include "tree/builder/step_batch.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <vector>

#include "error/internal.hpp"
#include "pool/pool.hpp"

namespace tarnvelde::tree::builder {

std::uint64_t split_step_work(const data::BinnedIndex& binned, const PendingSplit& step) noexcept {
  const std::uint64_t rows = step.node.row_list().size();
  if (step.children_final != 0) return rows;
  // The partition reads each row once; the smaller child adds one bin per
  // feature for each of its rows, taken as the rows' share of the smaller
  // side's hessian sum (half of them when the sums say nothing); the
  // subtraction and the two searches walk every bin, a search costing about
  // twice a histogram add.
  const double lh = step.node.split.left_hess;
  const double rh = step.node.split.right_hess;
  std::uint64_t smaller = rows / 2;
  if (lh > 0.0 && rh > 0.0 && lh + rh < std::numeric_limits<double>::infinity()) {
    const double part = std::min(lh, rh) / (lh + rh);
    smaller = std::min<std::uint64_t>(rows / 2, static_cast<std::uint64_t>(part * static_cast<double>(rows)));
  }
  return rows + smaller * binned.n_features + 5 * binned.total_bins();
}

namespace {

// Split steps running on this thread, one inside another when a worker
// waiting in a step's inner loop runs another step.
thread_local std::uint32_t t_steps_running = 0;

struct RunningStep {
  RunningStep() noexcept { ++t_steps_running; }
  ~RunningStep() { --t_steps_running; }
  RunningStep(const RunningStep&) = delete;
  RunningStep& operator=(const RunningStep&) = delete;
};

}  // namespace

void run_split_steps(const HistTreeBuilder& builder, const data::BinnedIndex& binned,
                     std::span<const objective::GradientPair> gradients,
                     std::span<PendingSplit> steps, std::span<std::pair<OpenNode, OpenNode>> out) {
  TARNVELDE_ASSERT(out.size() == steps.size(), "one result slot per split step");
  const std::size_t n = steps.size();
  auto step = [&](std::size_t i) {
    out[i] = builder.split_node(binned, gradients, std::move(steps[i]));
  };
  const std::size_t threads = pool::current_num_threads();
  if (n == 0) return;

  std::vector<std::uint64_t> work(n);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    work[i] = split_step_work(binned, steps[i]);
    total += work[i];
  }
  if (threads < 2 || total < kParallelStepWork) {
    // Too little to share: every step and its inner loops on this worker.
    const pool::SerialScope serial;
    for (std::size_t i = 0; i < n; ++i) step(i);
    return;
  }
  if (n == 1) {
    step(0);
    return;
  }

  // A step is serial when it is small in itself or at most half a worker's
  // share of the batch (the other steps keep the workers busy); the others
  // run their inner loops on the pool. The steps are taken largest first
  // from one shared cursor by one lane per worker, so that a large step
  // does not start last and leave the other workers idle at the end of the
  // batch (longest-first list scheduling).
  const std::uint64_t share = total / (2 * threads);
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return work[a] > work[b]; });
  std::atomic<std::size_t> cursor{0};
  pool::for_each_index(0, std::min(threads, n), [&](std::size_t) {
    // A lane started by a worker waiting inside a step (it stole the lane
    // from an inner join) takes one step only: the waiting step resumes
    // when the lane returns.
    const bool nested = t_steps_running != 0;
    for (;;) {
      const std::size_t k = cursor.fetch_add(1, std::memory_order_relaxed);
      if (k >= n) return;
      const std::size_t i = order[k];
      {
        const RunningStep running;
        if (work[i] < kSerialStepWork || work[i] <= share) {
          const pool::SerialScope serial;
          step(i);
        } else {
          step(i);
        }
      }
      if (nested) return;
    }
  });
}

}  // namespace tarnvelde::tree::builder
