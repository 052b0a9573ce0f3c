#include "tree/builder/step_batch.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "error/internal.hpp"
#include "pool/pool.hpp"

namespace tarnvelde::tree::builder {

std::uint64_t split_step_work(const data::BinnedIndex& binned, const PendingSplit& step) noexcept {
  const std::uint64_t rows = step.node.rows.size();
  if (step.children_final != 0) return rows;
  // The partition reads each row once; the smaller child (at most half the
  // rows) adds one bin per feature; the subtraction and the two searches
  // walk every bin, a search costing about twice a histogram add.
  return rows + rows / 2 * binned.n_features + 5 * binned.total_bins();
}

namespace {

// Consecutive steps [begin, end), run in one task.
struct StepGroup {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool serial = false;  // the steps keep off the pool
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
  // share of the batch (the other steps keep the workers busy); serial steps
  // are grouped up to a target share, the others run one per task with their
  // inner loops on the pool.
  const std::uint64_t share = total / (2 * threads);
  // Groups of serial steps: about two per worker, within the task bounds.
  const std::uint64_t target = std::clamp<std::uint64_t>(total / (2 * threads), kMinStepTaskWork,
                                                         kMaxStepTaskWork);
  std::vector<StepGroup> groups;
  groups.reserve(n);
  std::uint64_t group_work = 0;  // of the last group
  for (std::size_t i = 0; i < n; ++i) {
    const bool serial = work[i] < kSerialStepWork || work[i] <= share;
    if (serial && !groups.empty() && groups.back().serial && group_work < target) {
      groups.back().end = i + 1;
      group_work += work[i];
      continue;
    }
    groups.push_back(StepGroup{i, i + 1, serial});
    group_work = work[i];
  }
  pool::for_each_index(0, groups.size(), [&](std::size_t k) {
    const StepGroup& g = groups[k];
    if (g.serial) {
      const pool::SerialScope serial;
      for (std::size_t i = g.begin; i < g.end; ++i) step(i);
    } else {
      for (std::size_t i = g.begin; i < g.end; ++i) step(i);
    }
  });
}

}  // namespace tarnvelde::tree::builder
