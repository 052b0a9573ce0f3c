#pragma once
// The approximate in-place update: every tree of the model is walked once,
// from the root down, carrying the rows whose contribution to it changes;
// their gradient changes are folded into the cached statistics, splits that
// are still good enough are kept, the subtrees under the others are grown
// anew, and leaves are re-fitted. Added rows, and rows that pass through a
// regrown subtree, get fresh gradients for every later tree.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "data/quantile.hpp"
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

// The first row of `data` lacking a value (some cell missing), if any.
std::optional<std::uint32_t> first_row_lacking_a_value(const data::DMatrix& data);

// Rows `rows` (ascending) of `data` binned over `cuts` as an index of their
// own, row i of it being rows[i], laid out as an index of every row of
// `data`: such an index holds rows with fewer entries than features when
// some row lacks a value, so when none of `rows` does, `lacking` (a row of
// `data` lacking one, none when no row does) is binned after them.
data::BinnedIndex bin_rows_alone(const data::DMatrix& data, const data::QuantileCuts& cuts,
                                 std::span<const std::uint32_t> rows, std::optional<std::uint32_t> lacking);

// Changes `cache` (the caller's copy) in place; `mask` has one byte per old
// row. The hook is called after every tree with its index and no scores.
Result<ApproximateUpdate> update_approximate(const config::TrainingParams& params, const data::DMatrix& old_data,
                                             const data::DMatrix& updated, std::span<const std::uint8_t> mask,
                                             const model::BoostedModel& model, OnlineCache& cache,
                                             const RoundHook& hook);

}  // namespace tarnvelde::training::online
