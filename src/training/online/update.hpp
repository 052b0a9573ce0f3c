#pragma once
// The approximate in-place update: every tree of the model is walked once,
// from the root down, carrying the rows whose contribution to it changes;
// their gradient changes are folded into the cached statistics, splits that
// are still good enough are kept, the subtrees under the others are grown
// anew, and leaves are re-fitted. Added rows, and rows that pass through a
// regrown subtree, get fresh gradients for every later tree.

#include <cstdint>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "training/eval.hpp"
#include "training/online/cache.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::training::online {

struct ApproximateUpdate {
  std::vector<tree::RegTree> trees;
  std::uint64_t kept_nodes = 0;
  std::uint64_t regrown_subtrees = 0;
  std::uint64_t refreshed_rows = 0;
};

// Rows of the updated data are split into blocks of this many for the fresh
// gradients (the last block runs to the end).
inline constexpr std::size_t kGradientBlock = 16;

// The row ranges [lo, hi) handed to the objective for the flagged rows
// `flagged` (ascending) of n rows: one per maximal run of blocks holding a
// flagged row.
std::vector<std::pair<std::size_t, std::size_t>> gradient_ranges(std::span<const std::uint32_t> flagged,
                                                                 std::size_t n);

// Changes `cache` (the caller's copy) in place; `mask` has one byte per old
// row. The hook is called after every tree with its index and no scores.
Result<ApproximateUpdate> update_approximate(const config::TrainingParams& params, const data::DMatrix& old_data,
                                             const data::DMatrix& updated, std::span<const std::uint8_t> mask,
                                             const model::BoostedModel& model, OnlineCache& cache,
                                             const RoundHook& hook);

}  // namespace tarnvelde::training::online
