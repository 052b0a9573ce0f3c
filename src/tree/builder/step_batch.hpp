#pragma once
// The split steps of a depth-wise level or a loss-guided look-ahead batch,
// run together on the pool. A step's cost is estimated from its rows (the
// partition and the smaller child's histogram) and its bins (the sibling
// subtraction and the children's split searches); a batch too small to
// share runs on the calling worker, and steps that are a small share of a
// large batch run serially (no nested pool calls). One lane per worker takes
// the steps largest first from a shared cursor, so that many small nodes do
// not pay one pool dispatch each and no large step starts last. The children
// come back in step order; how the steps are scheduled never changes them.

#include <cstdint>
#include <span>
#include <utility>

#include "data/ghist.hpp"
#include "objective/gradient.hpp"
#include "tree/builder/records.hpp"
#include "tree/builder/settings.hpp"

namespace tarnvelde::tree::builder {

// Estimated work, below which a batch of steps runs on the calling worker
// (a unit is a quarter to one nanosecond). Set low: a batch of a few tens of
// microseconds already gains from the pool, and levels shared with the
// workers keep them awake for the larger levels that follow.
inline constexpr std::uint64_t kParallelStepWork = std::uint64_t{1} << 15;
// Estimated work of a step, below which it never offers work to the pool
// from inside a shared batch (a level of a few steps leaves workers free for
// their inner loops).
inline constexpr std::uint64_t kSerialStepWork = std::uint64_t{1} << 15;
// The estimated work of one split step.
std::uint64_t split_step_work(const data::BinnedIndex& binned, const PendingSplit& step) noexcept;

// out[i] = builder.split_node(binned, gradients, std::move(steps[i])).
void run_split_steps(const HistTreeBuilder& builder, const data::BinnedIndex& binned,
                     std::span<const objective::GradientPair> gradients,
                     std::span<PendingSplit> steps, std::span<std::pair<OpenNode, OpenNode>> out);

}  // namespace tarnvelde::tree::builder
